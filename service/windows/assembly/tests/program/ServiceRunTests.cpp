// tervalis_service installed and run through sc against the driver stand-in, as a new user
// would: the service's road from start to stop, and a start that cannot build the backend.

#include "InstalledService.h"

#include "common/testing/ProcessEnd.h"

#include "platform/scm/ServiceFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using Morvane::Tervalis::Testing::CountOf;
using Morvane::Tervalis::Testing::InstalledService;
using Morvane::Tervalis::Testing::MissingInOrder;
using Morvane::Tervalis::Testing::WaitUntil;
using Morvane::Tervalis::Testing::WriteFile;
namespace fs = std::filesystem;

namespace {

class ServiceRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            // A skip in SetUp also keeps the test body from running, so the tests can use the
            // optional service without checking that it holds a value.
            GTEST_SKIP() << "needs root: the service opens the driver stand-in's session";
        }
        // Installed as an operator installs it beside other machine roots: the management
        // interface at a port of its own, so a program at the default port changes nothing.
        service.emplace(false);
        // The same number is given to the installation and later used to look for the listening
        // socket, so it is kept in the fixture.
        port = InstalledService::FreeLoopbackPort();
        const auto installed = service->Install({}, {"MORVANE_MANAGEMENT_PORT=" + std::to_string(port)});
        ASSERT_EQ(installed.exitCode, 0) << installed.output;
        service->ServeDriver();
    }

    bool ProcessGone(pid_t pid) const { return Morvane::Platform::Scm::ProcessStartTime(pid) == 0; }

    // Starts the service and waits until its management server listens; the service's process.
    pid_t StartUntilListening()
    {
        // The checks here are EXPECT, since ASSERT returns without a value and cannot be used in a
        // function that returns one. RUNNING comes first, then the process id, and then the wait
        // for a listening address, because the state alone does not show that the management
        // server is up.
        const auto started = service->Sc({"start", InstalledService::Name});
        EXPECT_EQ(started.exitCode, 0) << started.output;
        EXPECT_TRUE(service->WaitForState("RUNNING"));
        const pid_t process = service->ProcessId();
        EXPECT_TRUE(WaitUntil([&] { return !service->ListeningAddresses(process, port).empty(); }))
            << service->Log();
        return process;
    }

    // Writes the stop guard, stops the service and waits until its process has ended.
    void StopWithTheGuard(pid_t process)
    {
        service->AllowStop();
        // The opening bracket is part of the search: without it the text would also match
        // NOT_STOPPABLE, and the stop could be sent before the service accepts it. A failed ASSERT
        // leaves this helper but not the test that called it.
        ASSERT_TRUE(WaitUntil([&] {
            return service->Sc({"query", InstalledService::Name}).output.find("(STOPPABLE") != std::string::npos;
        }));
        const auto stopped = service->Sc({"stop", InstalledService::Name});
        EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
        EXPECT_NE(stopped.output.find("STATE : 1 STOPPED"), std::string::npos) << stopped.output;
        EXPECT_EQ(service->ExitCode(), 0u);
        EXPECT_TRUE(Morvane::Testing::ServiceProcessExitedWith(InstalledService::Name));
        // A stopped state in the service record does not prove that the process has ended, so that
        // is awaited separately.
        EXPECT_TRUE(WaitUntil([&] { return ProcessGone(process); }));
    }

    nlohmann::json DriverSessions() const
    {
        // With exceptions switched off, text that does not parse gives a discarded value, which is
        // not an object, so the result is null. Callers that poll then simply try again. As status
        // is const, operator[] cannot add a missing key: an object must contain "sessions".
        const auto status = nlohmann::json::parse(service->DriverStatus(), nullptr, false);
        return status.is_object() ? status["sessions"] : nlohmann::json();
    }

    // The management server's port, given at installation.
    std::uint16_t port = 0;
    std::optional<InstalledService> service;
};

}  // namespace

TEST_F(ServiceRun, ANewUsersServiceRunsListensOnLoopbackStopsInOrderAndKeepsItsRecoveredFilesFolder)
{
    service->MarkSystemDriveFixed();
    // Before the first start: twelve old logs and a link named like a log file.
    std::vector<fs::path> oldLogs;
    const auto now = fs::file_time_type::clock::now();
    for (int day = 1; day <= 12; ++day) {
        char name[64];
        std::snprintf(name, sizeof name, "tervalis.202612%02d-101010-000000.1.log.gz", day);
        oldLogs.push_back(service->LogFolder() / name);
        WriteFile(oldLogs.back(), "old\n");
        fs::last_write_time(oldLogs.back(), now - std::chrono::hours(24 * (13 - day)));
    }
    // The test does not create the link's target, so the clean-up has to recognise the link
    // itself, and the later check must use symlink_status: exists(link) could be false with the
    // link still in place.
    const fs::path link = service->LogFolder() / "tervalis.20261213-101010-000000.2.log";
    fs::create_symlink(service->Root() / "elsewhere.txt", link);

    const pid_t first = StartUntilListening();
    EXPECT_EQ(service->ListeningAddresses(first, port), std::vector<std::string>{"127.0.0.1"});
    // The service's session is started with what the default documents switch on.
    nlohmann::json session;
    // The lambda stores the latest session outside itself, so the checks below can read the one
    // that ended the wait. A null result has size 0 and counts as not ready, as does more than one
    // session.
    EXPECT_TRUE(WaitUntil([&] {
        const auto sessions = DriverSessions();
        session = sessions.size() == 1 ? sessions[0] : nlohmann::json();
        return session.is_object() && session["state"] == "started";
    })) << service->DriverStatus();
    EXPECT_EQ(session["connection"]["processId"], first);
    // The sum is 11, so the bit of value 4 must stay clear; an extra feature fails the check as
    // much as a missing one.
    EXPECT_EQ(session["features"], 1 + 2 + 8) << "file protection, self-defense and network file protection";
    EXPECT_EQ(session["parameters"]["storageVolume"], "C:\\");
    EXPECT_EQ(session["parameters"]["recoveredFilesFolder"], "C:\\ProgramData\\Morvane\\Restored Network Files");
    const auto storageMegabytes = session["parameters"]["storageSize"].get<std::uint64_t>();
    StopWithTheGuard(first);
    EXPECT_EQ(DriverSessions(), nlohmann::json::array()) << "the stand-in holds no session after the stop";

    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    for (std::size_t i = 0; i < oldLogs.size(); ++i) {
        EXPECT_EQ(fs::exists(oldLogs[i]), i >= 3) << oldLogs[i];
    }
    const std::string log = service->Log();
    // An empty result means that no fragment was missing in this order. The failed validation
    // belongs here: on a first start no recovered files folder has been saved, so the service
    // falls back to the default.
    EXPECT_EQ(MissingInOrder(log, {"[info]: \"\"C:\\ProgramData\\Morvane\\Tervalis\\Logs\\tervalis.20261213-101010-000000.2.log\"\""
                                   " has been tampered and removed from the system.",
                                   "Initializing Xercesc", "Initializing Tervalis service", "Snapshot drive C:\\ has ",
                                   "GB free, out of ", "GB\n", "Snapshot size will be ", "GB\n",
                                   "[info]: Failed to validate \"\"; using default recovered files path",
                                   "[info]: Files in network shares will be recovered to C:\\ProgramData\\Morvane\\Restored "
                                   "Network Files\n",
                                   "Initializing Cryptomining Protection component",
                                   "[info]: Tervalis service has been manually stopped",
                                   "[info]: Tervalis service shutting down", "Executor 'TervalisService' has stopped",
                                   "[info]: Cleaning up common libraries"}),
              "")
        << log;
    EXPECT_EQ(log.find("[fatal]"), std::string::npos) << log;
    // The session's storage is the size of the log line, which gives it in gigabytes.
    std::ostringstream sizeLine;
    // The driver is given megabytes and the log shows gigabytes: 1536 would read "1.5GB". The
    // stream's default format keeps six significant digits, so the expected text matches only if
    // the service prints the number the same way.
    sizeLine << "Snapshot size will be " << static_cast<double>(storageMegabytes) / 1024.0 << "GB\n";
    EXPECT_NE(log.find(sizeLine.str()), std::string::npos) << sizeLine.str() << log;

    // The second start finds the folder that the first one saved.
    const pid_t second = StartUntilListening();
    StopWithTheGuard(second);
    const std::string secondLog = service->Log();
    EXPECT_NE(secondLog.find("Files in network shares will be recovered to C:\\ProgramData\\Morvane\\Restored Network Files"),
              std::string::npos)
        << secondLog;
    // The folder is now read from the saved settings, so the fallback of the first run must not
    // appear again.
    EXPECT_EQ(secondLog.find("Failed to validate"), std::string::npos) << secondLog;
}

TEST_F(ServiceRun, RemovingARunningServiceStopsItDespiteTheGuardAndLeavesTheDataFolder)
{
    const pid_t process = StartUntilListening();
    // AllowStop has not been called, so the removal must bring about the stop itself. The process
    // id was taken beforehand, as the service record is gone afterwards.
    const auto removed = service->Install({"--remove"});
    EXPECT_EQ(removed.exitCode, 0) << removed.output;
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(process); }));
    // Windows error 1060 means that the service does not exist.
    EXPECT_NE(service->Sc({"query", InstalledService::Name}).output.find("FAILED 1060"), std::string::npos);
    EXPECT_TRUE(fs::exists(service->DataFolder() / ".backup" / "tervalis.xml"));
    EXPECT_NE(service->Log().find("[info]: Tervalis service has been manually stopped"), std::string::npos);
}

TEST_F(ServiceRun, ABrokenSettingsFileWithoutItsBackupStopsTheServiceWith1064AfterOneBuild)
{
    const fs::path backup = service->DataFolder() / ".backup" / "tervalis.xml";
    // Both copies have to be unusable: with the backup in place the settings could be restored and
    // the start could succeed.
    fs::remove(backup);
    // The temporary stream is closed at the end of this statement, so the broken text is in the
    // file before the service starts.
    std::ofstream(service->DataFolder() / "tervalis.xml") << "<broken";

    const auto started = service->Sc({"start", InstalledService::Name});
    // The start command itself succeeds, because the process is launched first and fails later,
    // while building the backend.
    ASSERT_EQ(started.exitCode, 0) << started.output;
    ASSERT_TRUE(service->WaitForState("STOPPED")) << service->Log();
    // Error 1064 is Windows' code for an exception in the service while it handled a control
    // request.
    EXPECT_EQ(service->ExitCode(), 1064u);
    const pid_t process = Morvane::Platform::Scm::CurrentServiceRecord(InstalledService::Name).processId;
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(process); }));

    const std::string log = service->Log();
    // A count of one rules out a repeated build as well as a missing message; a second attempt
    // would log these lines again.
    EXPECT_EQ(CountOf(log, "[fatal]: Exception: "), 1u) << log;
    EXPECT_EQ(CountOf(log, "[fatal]: Config file resilience failed: Tervalis"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Initializing Xercesc"), 1u) << log;
}
