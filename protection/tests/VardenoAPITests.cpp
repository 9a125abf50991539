// The driver API wrapper and the session over the real library, talking to the driver stand-in.

#include "protection/driver/VardenoAPI.h"
#include "protection/session/Session.h"
#include "protection/session/SessionId.h"
#include "protection/tests/DriverStandIn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>

using namespace Morvane::Dravik::Tervalis::Protection;

namespace {

class VardenoAPITest : public Morvane::Dravik::Tervalis::Protection::Testing::DriverStandIn {};

}  // namespace

TEST_F(VardenoAPITest, ForwardsEachCallWithItsTextsAsUtf16AndReturnsTheLibrarysStatus)
{
    RegisterLibrary(VARDENO_DRIVER_API_LIBRARY);
    Serve();
    Windows::VardenoAPI api(library_);
    EXPECT_EQ(api.VardenoInit(0), 21u) << "the library refuses version 0";
    ASSERT_EQ(api.VardenoInit(18), 0u);

    auto parameters = std::make_unique<VardenoSessionParameters>();
    std::memset(parameters.get(), 0, sizeof(VardenoSessionParameters));
    std::memcpy(parameters->storageVolume, u"C:\\", 8);
    parameters->storageSize = 512;
    VardenoGuid session{};
    ASSERT_EQ(api.VardenoCreateSession(session, *parameters), 0u);
    const std::uint32_t maskType = 0;
    EXPECT_EQ(api.VardenoAddFileMask(session, L"C:\\Dätä\\*.docx", maskType, VardenoFileRange{16, 32}), 0u);
    EXPECT_EQ(api.VardenoSelfDefenseAddFileItem(session, L"C:\\Program Files\\Tervalis\\*", 2), 0u);
    EXPECT_EQ(api.VardenoStartSession(session, 9), 0u);
    EXPECT_EQ(api.VardenoStartSession(session, 9), 1359u) << "a second start is the library's refusal, unchanged";

    nlohmann::json status = Status();
    ASSERT_EQ(status["sessions"].size(), 1u);
    const auto& entry = status["sessions"][0];
    EXPECT_EQ(entry["id"], SessionIdText(session));
    EXPECT_EQ(entry["state"], "started");
    EXPECT_EQ(entry["features"], 9);
    EXPECT_EQ(entry["parameters"]["storageSize"], 512);
    EXPECT_EQ(entry["parameters"]["storageVolume"], "C:\\");
    ASSERT_EQ(entry["fileMasks"].size(), 1u);
    EXPECT_EQ(entry["fileMasks"][0]["mask"], "C:\\Dätä\\*.docx");
    EXPECT_EQ(entry["fileMasks"][0]["rangeStart"], 16);
    EXPECT_EQ(entry["fileMasks"][0]["rangeSize"], 32);
    ASSERT_EQ(entry["selfDefense"]["files"].size(), 1u);
    EXPECT_EQ(entry["selfDefense"]["files"][0]["mask"], "C:\\Program Files\\Tervalis\\*");

    EXPECT_EQ(api.VardenoStopSession(session), 0u);
    EXPECT_EQ(api.VardenoDeleteSession(session), 0u);
    EXPECT_EQ(api.VardenoDeleteSession(session), 2u);
    EXPECT_TRUE(Status()["sessions"].empty());
    EXPECT_EQ(api.VardenoDone(), 0u);
    EXPECT_EQ(api.VardenoStopSession(session), 21u);
}

TEST_F(VardenoAPITest, TheSessionReachesTheStandInWithItsParametersAndStartMask)
{
    RegisterLibrary(VARDENO_DRIVER_API_LIBRARY);
    Serve();
    auto api = std::make_shared<Windows::VardenoAPI>(library_);
    auto session = std::make_unique<Windows::Session>(api);

    VardenoSessionParameters parameters;
    std::memset(&parameters, 0, sizeof parameters);
    std::memcpy(parameters.storageVolume, u"C:\\", 8);
    parameters.maxFiles = 10240;
    session->SetSessionParameters(parameters);
    ASSERT_TRUE(session->SetRecoveredFilesFolder(L"C:\\ProgramData\\Morvane\\Restored Network Files"));
    ASSERT_TRUE(session->SetStorageSize(2048));
    session->SetFileProtectionEnabled(true);
    session->SetNetworkFileProtectionEnabled(true);
    ASSERT_TRUE(session->StartSession());

    nlohmann::json status = Status();
    ASSERT_EQ(status["sessions"].size(), 1u);
    const auto& entry = status["sessions"][0];
    EXPECT_EQ(entry["id"], SessionIdText(session->GetSessionId()));
    EXPECT_EQ(entry["state"], "started");
    EXPECT_EQ(entry["features"], 9);
    EXPECT_EQ(entry["parameters"]["storageVolume"], "C:\\");
    EXPECT_EQ(entry["parameters"]["recoveredFilesFolder"], "C:\\ProgramData\\Morvane\\Restored Network Files");
    EXPECT_EQ(entry["parameters"]["storageSize"], 2048);
    EXPECT_EQ(entry["parameters"]["maxFiles"], 10240);

    ASSERT_TRUE(session->StopSession());
    EXPECT_EQ(Status()["sessions"][0]["state"], "stopped");
    ASSERT_TRUE(session->DeleteSession());
    EXPECT_TRUE(Status()["sessions"].empty());

    const VardenoGuid last = session->GetSessionId();
    session.reset();
    EXPECT_EQ(api->VardenoStopSession(last), 21u) << "the session's destruction released the library";
}

namespace {

// The stand-in's fixture around one call, without a test: made and ended within a death test's
// statement, so that the process the statement runs in leaves nothing behind.
class StandInAroundOneCall : public Morvane::Dravik::Tervalis::Protection::Testing::DriverStandIn {
public:
    StandInAroundOneCall() { SetUp(); }
    ~StandInAroundOneCall() override { TearDown(); }
    void TestBody() override {}
    using DriverStandIn::RegisterLibrary;
    using DriverStandIn::RegisterPath;
};

// The first call's failure through the registration, or "no failure".
std::string FirstCallFailure(const std::function<void(StandInAroundOneCall&)>& registration)
{
    StandInAroundOneCall standIn;
    registration(standIn);
    Morvane::Platform::DynLib::DelayLoadedLibrary library{"libvardeno_driver_api.so"};
    try {
        Windows::Session session(std::make_shared<Windows::VardenoAPI>(library));
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no failure";
}

}  // namespace

// Each case runs in a process of its own: a library registered at a path that names no file is
// loaded by its plain name, and the loader answers that name with the driver API library when an
// earlier test of the program has loaded it (it keeps it for the process's life).
TEST(VardenoAPILoading, AMissingLibraryOrFunctionFailsTheFirstCallWithTheHooksMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        std::function<void(StandInAroundOneCall&)> registration;
        std::string message;
    };
    const Case cases[] = {
        {"a path that names no file",
         [](StandInAroundOneCall& standIn) { standIn.RegisterPath(L"/nonexistent/libvardeno_driver_api.so"); },
         "Failed to load \"libvardeno_driver_api.so\": The specified module could not be found. (Win32 error code = "
         "126)"},
        {"a library without the functions",
         [](StandInAroundOneCall& standIn) { standIn.RegisterLibrary(SERVICE_HOST_TEST_LIBRARY); },
         "Failed to load \"libvardeno_driver_api.so\" with due to procedure name 'VardenoInit': "},
    };
    for (const auto& item : cases) {
        // The failure goes to the standard error, which the test shows when the case fails.
        EXPECT_EXIT(
            {
                const std::string failure = FirstCallFailure(item.registration);
                std::cerr << failure;
                std::exit(failure.rfind(item.message, 0) == 0 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << item.what;
    }
}
