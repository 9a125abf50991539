/*
 * Drives the simulated control devices through DriverApiClient and checks the returned status
 * numbers, which are Win32 codes: 2 for not found, 5 for access denied, 21 for not ready, 87 for
 * an invalid parameter. The fixture runs ControlDevices inside the test process, so a test can
 * send a request and then compare the driver's State directly. The last test instead starts the
 * built program as a child process, talks to it through the same client and ends it with a signal.
 */
#include "kernel/win/vardeno/sim/ControlDevices.h"

#include "common/testing/ScopedMachineRoot.h"
#include "kernel/win/framework/usermode/device/DriverApiClient.h"
#include "platform/device/ControlEndpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Morvane::Platform::DriverSim;
using Morvane::Kernel::UserMode::DriverApiClient;
using Morvane::Kernel::UserMode::kDeviceAlreadyOpen;
using Morvane::Kernel::UserMode::kDeviceNotOpen;
namespace Device = Morvane::Platform::Device;

namespace {

constexpr const wchar_t* kDriverLogs = L"C:\\ProgramData\\Morvane\\DriverLogs\\";

class DriverStandIn : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(driver.Start(), 0u); }

    // An open client of the library's device, \\.\Global\VardenoControl10061.
    std::unique_ptr<DriverApiClient> Client(std::uint32_t suffix = 10061)
    {
        // Suffix 0 stands for the endpoint whose name has no number. A failed Init is reported but
        // does not end the test, so the caller still gets a client, though one that is not open.
        auto client = std::make_unique<DriverApiClient>(L"VardenoControl", suffix, true);
        EXPECT_EQ(client->Init(), 0u);
        return client;
    }

    // root is declared before driver, so it is in place when the driver is built and is destroyed
    // after it.
    Morvane::Testing::ScopedMachineRoot root;
    ControlDevices driver;
};

TEST_F(DriverStandIn, BothEndpointsAnswerTheBuildNumber)
{
    for (std::uint32_t suffix : {10061u, 0u}) {
        auto client = Client(suffix);
        std::uint32_t build = 0;
        EXPECT_EQ(client->GetBuildNumber(build), 0u);
        EXPECT_EQ(build, 10061u);
    }
}

TEST_F(DriverStandIn, ClientErrorsWhenAbsentUsedTwiceOrClosed)
{
    // No endpoint carries the number 10062, so opening it gives 2, the same status as for a driver
    // that has stopped.
    DriverApiClient other(L"VardenoControl", 10062, true);
    EXPECT_EQ(other.Init(), 2u);  // no driver of that build

    auto client = Client();
    // The refused second Init leaves the first opening intact: the Done that follows still
    // succeeds, and only the one after it finds nothing open.
    EXPECT_EQ(client->Init(), kDeviceAlreadyOpen);
    EXPECT_EQ(client->Done(), 0u);
    EXPECT_EQ(client->Done(), kDeviceNotOpen);
    // The 5 is a marker: a call that fails before it reaches the driver must leave the caller's
    // variable alone.
    std::uint32_t build = 5;
    EXPECT_EQ(client->GetBuildNumber(build), kDeviceNotOpen);
    EXPECT_EQ(build, 5u);

    driver.Stop();
    DriverApiClient late(L"VardenoControl", 10061, true);
    EXPECT_EQ(late.Init(), 2u);
}

// The steps build on one another, so their order matters. Each changes the driver through the
// client and a local model through expect; comparing the whole state also catches a switch that
// disturbs another field.
TEST_F(DriverStandIn, TraceSwitchesChangeTheDriversState)
{
    auto client = Client();
    struct Step {
        const char* name;
        std::uint32_t (*send)(DriverApiClient&);
        void (*expect)(FrameworkState&);
    };
    // Levels are bits that are added and taken away. Enabling 0x8 is expected to give 0xF, so 0x7
    // was set from the start; disabling 0x3 then leaves 0xC.
    const Step steps[] = {
        {"enable trace", [](DriverApiClient& c) { return c.EnableTrace(); }, [](FrameworkState& s) { s.traceEnabled = true; }},
        {"enable levels", [](DriverApiClient& c) { return c.EnableTraceLevels(0x8); }, [](FrameworkState& s) { s.traceLevels = 0xF; }},
        {"disable levels", [](DriverApiClient& c) { return c.DisableTraceLevels(0x3); }, [](FrameworkState& s) { s.traceLevels = 0xC; }},
        {"debugger on", [](DriverApiClient& c) { return c.EnableTraceDebugger(); }, [](FrameworkState& s) { s.traceDebugger = true; }},
        {"debugger off", [](DriverApiClient& c) { return c.DisableTraceDebugger(); }, [](FrameworkState& s) { s.traceDebugger = false; }},
        {"seh off", [](DriverApiClient& c) { return c.DisableIoControlSeh(); }, [](FrameworkState& s) { s.ioControlSeh = false; }},
        {"seh on", [](DriverApiClient& c) { return c.EnableIoControlSeh(); }, [](FrameworkState& s) { s.ioControlSeh = true; }},
        {"disable trace", [](DriverApiClient& c) { return c.DisableTrace(); }, [](FrameworkState& s) { s.traceEnabled = false; }},
    };
    // The model starts from the default FrameworkState, which therefore has to match the state of
    // a freshly started driver.
    FrameworkState expected;
    for (const Step& step : steps) {
        EXPECT_EQ(step.send(*client), 0u) << step.name;
        step.expect(expected);
        EXPECT_EQ(driver.State(), expected) << step.name;
    }
}

// Echoes the request code as status, to see that product requests reach it.
class EchoProducts : public ProductRequestHandlerInterface {
public:
    Device::ControlAnswer HandleProductRequest(std::uint32_t requestCode, std::span<const std::byte>, std::uint32_t,
                                               const Device::PeerCredentials&) override
    {
        return Device::ControlAnswer{requestCode, 0, {}};
    }
};

// Follows one request, code 42, through four situations: 1 without a handler, 42 once the handler
// echoes it, 21 while the API control is given back, and 42 again after it is retaken.
TEST_F(DriverStandIn, ProductRequestsNeedTheApiControl)
{
    EchoProducts products;
    auto client = Client();
    EXPECT_EQ(client->SendRequest(42, 0, nullptr, 0, nullptr, nullptr), 1u);  // no minifilter yet
    driver.SetProductRequestHandler(&products);
    EXPECT_EQ(client->SendRequest(42, 0, nullptr, 0, nullptr, nullptr), 42u);

    // The control is given back through the other endpoint, yet it is the first client's requests
    // that are refused: the switch belongs to the driver and not to a connection.
    auto utility = Client(0);
    EXPECT_EQ(utility->ReturnApiControl(), 0u);
    EXPECT_FALSE(driver.State().holdsApiControl);
    EXPECT_EQ(client->SendRequest(42, 0, nullptr, 0, nullptr, nullptr), 21u);
    EXPECT_EQ(utility->TakeApiControl(), 0u);
    EXPECT_EQ(client->SendRequest(42, 0, nullptr, 0, nullptr, nullptr), 42u);
    // products is local to the test while driver lives in the fixture and is destroyed later, so
    // the pointer is taken back before it would dangle.
    driver.SetProductRequestHandler(nullptr);
}

TEST_F(DriverStandIn, TheTraceFileStaysInTheDriversLogFolder)
{
    auto client = Client(0);
    // The second path begins with the log folder but climbs three levels to C:\Temp, so comparing
    // the beginning of the text would not be enough. A subfolder and a device path that ends in
    // the same folders are refused as well.
    const std::wstring refused[] = {
        L"C:\\Temp\\",
        L"C:\\ProgramData\\Morvane\\DriverLogs\\..\\..\\..\\Temp",
        L"C:\\ProgramData\\Morvane\\DriverLogs\\sub",
        L"\\Device\\HarddiskVolume2\\ProgramData\\Morvane\\DriverLogs",
    };
    // The length identifies the failing case, because a narrow stream cannot print a wide string;
    // "C:\Temp\" shows as 8.
    for (const std::wstring& folder : refused) {
        EXPECT_EQ(client->EnableTraceFile(folder), 5u) << folder.size();
    }
    EXPECT_FALSE(driver.State().traceFileEnabled);

    // A field without the "\??\" form is not a request to trace into a folder at all.
    char16_t field[256] = u"C:\\ProgramData\\Morvane\\DriverLogs";
    // The field is 256 UTF-16 units, so 512 bytes are sent, with zeros after the text. The status
    // is 87 and not the 5 of a refused folder, although the folder named is the permitted one.
    EXPECT_EQ(client->SendFrameworkRequest(25, sizeof(field), field), 87u);

    // The folder is given in lower case and still accepted. The file is looked for below under the
    // usual spelling, which is a different name on a case-sensitive file system.
    ASSERT_EQ(client->EnableTraceFile(L"c:\\programdata\\morvane\\driverlogs"), 0u);
    ASSERT_EQ(client->EnableTrace(), 0u);
    std::uint32_t build = 0;
    // This request gives the trace something to record; the file is then switched off before it is
    // read.
    ASSERT_EQ(client->GetBuildNumber(build), 0u);
    ASSERT_EQ(client->DisableTraceFile(), 0u);

    const std::filesystem::path folder = root.Path() / "drives" / "C" / "ProgramData" / "Morvane" / "DriverLogs";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u);
    std::ifstream file(files[0]);
    std::stringstream text;
    text << file.rdbuf();
    // The client runs in this process, so the process id in the traced line has to be the test's
    // own.
    EXPECT_NE(text.str().find("[Driver][T] Control request 0x8021240B/16 from process " + std::to_string(::getpid()) +
                              ": status 0"),
              std::string::npos)
        << text.str();
}

TEST(DriverStandInProgram, ServesUntilTerminated)
{
    Morvane::Testing::ScopedMachineRoot root;
    const pid_t child = ::fork();
    // If the program cannot be started, _exit ends the child with 127 without running the test
    // program's exit handlers a second time.
    if (child == 0) {
        ::execl(VARDENO_DRIVER_SIM_PROGRAM, VARDENO_DRIVER_SIM_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait for the endpoint to be served.
    DriverApiClient client(L"VardenoControl", 10061, false);
    // Starting at 2 lets the loop begin. It goes on only while the endpoint is not found, for 500
    // tries 10 ms apart, so at least 5 s; another status ends it at once and is judged by the
    // ASSERT.
    std::uint32_t status = 2;
    for (int attempt = 0; attempt < 500 && status == 2; ++attempt) {
        status = client.Init();
        if (status == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_EQ(status, 0u);
    std::uint32_t build = 0;
    EXPECT_EQ(client.GetBuildNumber(build), 0u);
    EXPECT_EQ(build, 10061u);
    client.Done();

    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int result = 0;
    ASSERT_EQ(::waitpid(child, &result, 0), child);
    // WIFEXITED is false for a process killed by the signal itself, so this shows that the program
    // caught SIGTERM and ended on its own; its endpoints must be gone by then.
    ASSERT_TRUE(WIFEXITED(result));
    EXPECT_EQ(WEXITSTATUS(result), 0);
    EXPECT_FALSE(std::filesystem::exists(Device::EndpointPath("VardenoControl10061")));
    EXPECT_FALSE(std::filesystem::exists(Device::EndpointPath("VardenoControl")));
}

}  // namespace
