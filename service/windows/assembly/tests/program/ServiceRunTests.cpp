// tervalis_service installed and run through sc against the driver stand-in, as a new user
// would: the service's road from start to stop, and a start that cannot build the backend.

#include "InstalledService.h"

#include "platform/scm/ServiceFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using Morvane::Tervalis::Testing::InstalledService;
using Morvane::Tervalis::Testing::WaitUntil;
namespace fs = std::filesystem;

namespace {

std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

class ServiceRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the service opens the driver stand-in's session";
        }
        service.emplace();
        service->ServeDriver();
    }

    bool ProcessGone(pid_t pid) const { return Morvane::Platform::Scm::ProcessStartTime(pid) == 0; }

    std::optional<InstalledService> service;
};

}  // namespace

TEST_F(ServiceRun, ABrokenSettingsFileWithoutItsBackupStopsTheServiceWith1064AfterOneBuild)
{
    const fs::path backup = service->DataFolder() / ".backup" / "tervalis.xml";
    fs::remove(backup);
    std::ofstream(service->DataFolder() / "tervalis.xml") << "<broken";

    const auto started = service->Sc({"start", InstalledService::Name});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    ASSERT_TRUE(service->WaitForState("STOPPED")) << service->Log();
    EXPECT_EQ(service->ExitCode(), 1064u);
    const pid_t process = Morvane::Platform::Scm::CurrentServiceRecord(InstalledService::Name).processId;
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(process); }));

    const std::string log = service->Log();
    EXPECT_EQ(CountOf(log, "[fatal]: Exception: "), 1u) << log;
}
