// The service shell as an operator meets it: the test service installed, started, refused,
// released and stopped through the sc and reg programs.

#include "common/testing/FileText.h"
#include "common/testing/ProcessEnd.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/scm/ServiceFiles.h"
#include "platform/scm/ServiceJournal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using Morvane::Testing::CommandResult;
using Morvane::Testing::RunCommand;
using Morvane::Testing::ScopedMachineRoot;
using namespace Morvane::Platform::Scm;
namespace Reg = Morvane::Platform::Registry;

namespace {

constexpr const char* serviceName = "MorvaneTervalisService";
constexpr const char* serviceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService";
constexpr const char* stopFlagName = "0693441e-5359-45b7-95cb-19ae4a5437f0";

// Runs a program with both of its output streams collected.
CommandResult RunProgram(const std::string& program, const std::vector<std::string>& arguments)
{
    // Single quotes keep the backslashes and spaces of an argument as they are, for example in the
    // registry key. An argument must therefore hold no single quote itself. The shell is needed to
    // join the error stream to the output.
    std::string command = "'" + program + "'";
    for (const auto& argument : arguments) {
        command += " '" + argument + "'";
    }
    return RunCommand({"/bin/sh", "-c", command + " 2>&1"});
}

CommandResult Sc(const std::vector<std::string>& arguments)
{
    return RunProgram(MORVANE_SC_PROGRAM, arguments);
}

std::string ServiceOutput()
{
    return Morvane::Testing::ReadFileText(ServiceOutputPath(serviceName));
}

// Waits for something that the service does on its own time; false after twenty seconds.
bool WaitUntil(const std::function<bool()>& condition)
{
    // 1000 sleeps of 20 ms give the twenty seconds. The time that the condition itself takes comes
    // on top, which counts where it runs a program such as sc.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

bool ProcessGone(pid_t pid)
{
    // A start time of 0 is taken to mean that there is no process with this id.
    return ProcessStartTime(pid) == 0;
}

// Leaves no service process behind when a test ends early.
struct ServiceProcessGuard {
    ~ServiceProcessGuard() { Morvane::Testing::KillServiceProcesses(serviceName); }
};

}  // namespace

TEST(ServiceShell, RefusesToStopUntilTheGuardIsWrittenAndResetsItAtTheNextStart)
{
    ScopedMachineRoot root;
    // Declared after the root and so destroyed before it: the processes are ended while the
    // machine root that they use still exists.
    ServiceProcessGuard guard;
    ASSERT_EQ(Sc({"create", serviceName, "binPath=", MORVANE_TEST_SERVICE_PROGRAM}).exitCode, 0);

    const auto started = Sc({"start", serviceName});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    EXPECT_NE(started.output.find("STATE : 4 RUNNING"), std::string::npos) << started.output;
    EXPECT_NE(started.output.find("(NOT_STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)"), std::string::npos) << started.output;

    const auto refused = Sc({"stop", serviceName});
    // A process hands only the low eight bits of its exit code to its parent: 1052 - 4 * 256 = 28.
    // The full number is checked in the text below.
    EXPECT_EQ(refused.exitCode, 1052 & 0xFF);
    EXPECT_NE(refused.output.find("[SC] ControlService FAILED 1052:"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("The requested control is not valid for this service."), std::string::npos);

    // Writing this value to the service's own key while it runs is what makes the service accept a
    // stop. The service notices it on its own time, hence the waits that follow.
    const auto released = RunProgram(MORVANE_REG_PROGRAM, {"add", serviceKey, "/v", stopFlagName, "/t", "REG_QWORD", "/d",
                                                    "0x4D6F7276616E6531", "/f"});
    ASSERT_EQ(released.exitCode, 0) << released.output;
    // 5 is the sum of the accept bits for stop (1) and shutdown (4).
    ASSERT_TRUE(WaitUntil([] { return ServiceOutput().find("Changing service status accept controls= 5") != std::string::npos; }))
        << ServiceOutput();
    // The line is written before the new status reaches the service manager.
    EXPECT_TRUE(WaitUntil([&] {
        return Sc({"query", serviceName}).output.find("(STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)") != std::string::npos;
    }));

    // Read before the stop, while the record still belongs to the running process.
    const pid_t firstProcess = CurrentServiceRecord(serviceName).processId;
    const auto stopped = Sc({"stop", serviceName});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
    EXPECT_NE(stopped.output.find("STATE : 1 STOPPED"), std::string::npos) << stopped.output;
    EXPECT_EQ(ReadServiceJournalStates(serviceName),
              (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::Running, ServiceState::StopPending,
                                         ServiceState::Stopped}));
    // The dispatcher has returned and the program has ended.
    EXPECT_TRUE(Morvane::Testing::ServiceProcessExitedWith(serviceName));
    // The state can be reported as stopped a little before the process is gone, so this waits
    // instead of checking once.
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(firstProcess); }));
    EXPECT_NE(ServiceOutput().find("Tervalis service has been manually stopped"), std::string::npos);

    ASSERT_EQ(Sc({"start", serviceName}).exitCode, 0);
    // The new start has put the value back to 0, so the release lasts for one run only, and the
    // stop below is refused again.
    EXPECT_EQ(Reg::GetQword(Reg::LocalMachine(), L"SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService",
                            L"0693441e-5359-45b7-95cb-19ae4a5437f0"),
              0u);
    EXPECT_NE(Sc({"stop", serviceName}).exitCode, 0);

    // A termination signal is a shutdown control, which the service always accepts.
    const pid_t secondProcess = CurrentServiceRecord(serviceName).processId;
    ASSERT_EQ(::kill(secondProcess, SIGTERM), 0);
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(secondProcess); }));
    // A shutdown counts as a regular end and leaves no error in the service's status.
    EXPECT_EQ(CurrentServiceRecord(serviceName).status.win32ExitCode, 0u);
    EXPECT_TRUE(Morvane::Testing::ServiceProcessExitedWith(serviceName));
    EXPECT_NE(ServiceOutput().find("Machine is shutting down"), std::string::npos);
}

TEST(ServiceShell, TheProgramFailsWith1063WhenTheManagerDidNotStartIt)
{
    ScopedMachineRoot root;
    const auto result = RunProgram(MORVANE_TEST_SERVICE_PROGRAM, {});
    // The program is run directly, with no service manager behind it. Of 1063 the low eight bits
    // arrive: 1063 - 4 * 256 = 39.
    EXPECT_EQ(result.exitCode, 1063 & 0xFF);
    EXPECT_NE(result.output.find("The service process could not connect to the service controller. (Win32 error code = 1063)"),
              std::string::npos)
        << result.output;
}
