// What the service manager does when a service's process ends: the end recorded as it happened
// (a signal is never a clean stop), the failure actions that restart a service that ended
// unexpectedly, without anyone calling `sc start`, and the starts that wait for a process still
// ending after its stop, so that two processes of one service never run side by side.

#include "platform/errors/Win32Error.h"
#include "platform/process/ProcessHandle.h"
#include "platform/registry/Registry.h"
#include "platform/scm/FailureActions.h"
#include "platform/scm/ServiceFiles.h"
#include "platform/scm/ServiceJournal.h"
#include "platform/scm/ServiceManager.h"

#include "common/testing/ProcessEnd.h"
#include "common/testing/ScopedMachineRoot.h"

#include "ScRun.h"
#include "ServiceTestProcesses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Morvane::Platform;
using namespace Morvane::Platform::Scm;
using Morvane::Platform::Testing::ProgramsOfMachineRoot;
using Morvane::Platform::Testing::Sc;
using Morvane::Platform::Testing::ScExitStatus;
using Morvane::Platform::Testing::SpawnSc;
using Morvane::Testing::ScopedMachineRoot;
using namespace std::chrono_literals;

namespace {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

constexpr const char* name = "supervised";

// Signals the service's process; never pid 0 or below (the test's own process group).
::testing::AssertionResult Signal(pid_t process, int signal)
{
    if (process <= 0) {
        return ::testing::AssertionFailure() << "no process to signal: " << process;
    }
    if (::kill(process, signal) != 0) {
        return ::testing::AssertionFailure() << "kill " << process << ": " << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

// The test service installed in a machine root of its own; nothing of it outlives the test.
class SupervisedService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServiceConfig config;
        config.imagePath = MORVANE_SCM_TEST_SERVICE_PROGRAM;
        ASSERT_EQ(CreateService(name, config), Error::Success);
    }
    void TearDown() override { Morvane::Testing::KillServiceProcesses(name); }

    static ServiceRecord Record() { return CurrentServiceRecord(name); }
    // A process other than the one that was killed runs the service (one reading of the record:
    // the killed one may still be on its way out).
    static bool RunsAgain(pid_t killed)
    {
        const auto record = Record();
        return record.status.currentState == ServiceState::Running && record.processId != killed;
    }
    // Installs the test service again so that it dies while it starts ("die-before-dispatcher" or
    // "die-before-report"), as long as the count file holds starts that die.
    void InstallDyingWhileStarting(const std::string& mode, int starts)
    {
        ASSERT_EQ(DeleteService(name), Error::Success);
        ServiceConfig config;
        config.imagePath = std::string("\"") + MORVANE_SCM_TEST_SERVICE_PROGRAM + "\" " + mode + " " +
                           CountFile().native();
        ASSERT_EQ(CreateService(name, config), Error::Success);
        SetStartsThatDie(starts);
    }
    std::filesystem::path CountFile() const { return root_.Path() / "starts-that-die"; }
    void SetStartsThatDie(int starts) const { std::ofstream(CountFile(), std::ios::trunc) << starts << '\n'; }
    int StartsThatDie() const
    {
        int starts = -1;
        std::ifstream(CountFile()) >> starts;
        return starts;
    }
    // The lines of the service's output.log that hold the text.
    static long LogLinesWith(const std::string& text)
    {
        std::ifstream log(ServiceOutputPath(name));
        long count = 0;
        for (std::string line; std::getline(log, line);) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    static std::filesystem::path Program() { return std::filesystem::canonical(MORVANE_SCM_TEST_SERVICE_PROGRAM); }
    // The processes of the service's program that run for the test's machine root.
    std::vector<pid_t> ServicePrograms() const
    {
        std::vector<pid_t> programs;
        for (const pid_t pid : ProgramsOfMachineRoot(root_.Path())) {
            const auto process = ProcessHandle::Open(static_cast<std::uint32_t>(pid));
            if (process && process->IsRunning() && process->NativeImagePath() == Program()) {
                programs.push_back(pid);
            }
        }
        return programs;
    }
    // The line number (from 0) of the first line of the service's journal that holds the texts; -1 when none does.
    static long JournalLineWith(const std::vector<std::string>& texts)
    {
        std::ifstream journal(ServiceJournalPath(name));
        long number = 0;
        for (std::string line; std::getline(journal, line); ++number) {
            if (std::all_of(texts.begin(), texts.end(),
                            [&](const std::string& text) { return line.find(text) != std::string::npos; })) {
                return number;
            }
        }
        return -1;
    }

    // Whether the process holds a pidfd of the target (as a start that waits for it does).
    static bool HoldsPidFdOf(pid_t holder, pid_t target)
    {
        const std::filesystem::path fdInfo = "/proc/" + std::to_string(holder) + "/fdinfo";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(fdInfo, error)) {
            std::ifstream info(entry.path());
            for (std::string line; std::getline(info, line);) {
                if (line == "Pid:\t" + std::to_string(target)) {
                    return true;
                }
            }
        }
        return false;
    }

    static pid_t StartRunning(const std::vector<std::string>& arguments = {})
    {
        std::vector<std::string> command = {"start", name};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const auto started = Sc(command);
        EXPECT_EQ(started.exitStatus, 0) << started.err;
        EXPECT_NE(started.out.find("STATE : 4 RUNNING"), std::string::npos) << started.out;
        return Record().processId;
    }

    ScopedMachineRoot root_;
};

}  // namespace

TEST(FailureActions, EncodeDecodeAndTheActionOfEachFailure)
{
    const FailureActions actions{86400, {{FailureActionType::Restart, 1000}, {FailureActionType::None, 0},
                                         {FailureActionType::Restart, 5000}}};
    const auto bytes = EncodeFailureActions(actions);
    ASSERT_EQ(bytes.size(), 20u + 3 * 8);
    EXPECT_EQ(DecodeFailureActions(bytes), actions);
    EXPECT_EQ(DecodeFailureActions(EncodeFailureActions({})), FailureActions{});

    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 1);
    auto unknownType = bytes;
    unknownType[20] = 2;  // reboot
    auto tooMany = bytes;
    tooMany[12] = 65;
    for (const auto& bad : {cut, unknownType, tooMany, std::vector<std::uint8_t>(19)}) {
        EXPECT_FALSE(DecodeFailureActions(bad));
    }

    // The n-th failure takes the n-th action; the last repeats.
    const std::pair<std::uint32_t, FailureAction> choices[] = {
        {1, {FailureActionType::Restart, 1000}}, {2, {FailureActionType::None, 0}},
        {3, {FailureActionType::Restart, 5000}}, {9, {FailureActionType::Restart, 5000}}};
    for (const auto& [number, expected] : choices) {
        EXPECT_EQ(ActionForFailure(actions, number), expected) << number;
    }
    EXPECT_EQ(ActionForFailure({}, 1), FailureAction{});

    // Failures are counted afresh once the reset period passed without one.
    EXPECT_EQ(NextFailureNumber(actions, 0, std::nullopt), 1u);
    EXPECT_EQ(NextFailureNumber(actions, 2, 86399), 3u);
    EXPECT_EQ(NextFailureNumber(actions, 2, 86400), 1u);
    EXPECT_EQ(NextFailureNumber({InfiniteResetPeriod, {}}, 7, 1u << 31), 8u);
    EXPECT_EQ(NextFailureNumber({0, {}}, 7, 0), 1u);
}

TEST(ScFailure, ActionsRoundTripThroughFailureAndQfailure)
{
    ScopedMachineRoot root;
    ASSERT_EQ(Sc({"create", "svc", "binPath=", "/bin/true"}).exitStatus, 0);
    const auto empty = Sc({"qfailure", "svc"});
    EXPECT_EQ(empty.out, "[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: svc\n"
                         "        RESET_PERIOD (in seconds)    : 0\n"
                         "        REBOOT_MESSAGE               : \n"
                         "        COMMAND_LINE                 : \n");

    const auto changed = Sc({"failure", "svc", "reset=", "86400", "actions=", "restart/1000/restart/1000//0/none/7/RESTART/5000"});
    ASSERT_EQ(changed.exitStatus, 0) << changed.err;
    EXPECT_EQ(changed.out, "[SC] ChangeServiceConfig2 SUCCESS\n");
    EXPECT_EQ(Sc({"qfailure", "svc"}).out,
              "[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: svc\n"
              "        RESET_PERIOD (in seconds)    : 86400\n"
              "        REBOOT_MESSAGE               : \n"
              "        COMMAND_LINE                 : \n"
              "        FAILURE_ACTIONS              : RESTART -- Delay = 1000 milliseconds.\n"
              "                                       RESTART -- Delay = 1000 milliseconds.\n"
              "                                       NONE -- Delay = 0 milliseconds.\n"
              "                                       NONE -- Delay = 7 milliseconds.\n"
              "                                       RESTART -- Delay = 5000 milliseconds.\n");
    // Kept with the registration.
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    Registry::Key key;
    ASSERT_EQ(Registry::OpenKey(Registry::LocalMachine(), ServiceKeyPath("svc"), Registry::Access::Read, key), 0u);
    ASSERT_EQ(Registry::QueryValue(key, L"FailureActions", type, data), 0u);
    EXPECT_EQ(type, Registry::ValueType::Binary);
    EXPECT_EQ(data.size(), 20u + 5 * 8);

    ASSERT_EQ(Sc({"failure", "svc", "reset=", "INFINITE", "actions=", "\"\"/0"}).exitStatus, 0);
    FailureActions read;
    ASSERT_EQ(QueryServiceFailureActions("svc", read), 0u);
    EXPECT_EQ(read, (FailureActions{InfiniteResetPeriod, {{FailureActionType::None, 0}}}));
    ASSERT_EQ(Sc({"failure", "svc", "reset=", "0", "actions=", ""}).exitStatus, 0);
    ASSERT_EQ(QueryServiceFailureActions("svc", read), 0u);
    EXPECT_EQ(read, FailureActions{});

    const std::vector<std::vector<std::string>> refused = {
        {"failure", "svc", "reset=", "60", "actions=", "run/1000"},
        {"failure", "svc", "reset=", "60", "actions=", "reboot/1000"},
        {"failure", "svc", "reset=", "60", "actions=", "restart"},
        {"failure", "svc", "reset=", "60", "actions=", "restart/-1"},
        {"failure", "svc", "reset=", "60", "actions=", "restart/1000/restart"},
        {"failure", "svc", "reset=", "-1", "actions=", "restart/1000"},
        {"failure", "svc", "actions=", "restart/1000"},
        {"failure", "svc", "reset=", "60"},
        {"failure", "svc", "reset=", "60", "actions=", "restart/1000", "command=", "x"},
    };
    for (const auto& arguments : refused) {
        EXPECT_EQ(Sc(arguments).exitStatus, 87) << arguments.back();
    }
    EXPECT_EQ(Sc({"failure", "nosuch", "reset=", "60", "actions=", "restart/1"}).exitStatus, 1060 & 0xFF);
    EXPECT_EQ(Sc({"qfailure", "nosuch"}).exitStatus, 1060 & 0xFF);
}

TEST_F(SupervisedService, AnEndBySignalAfterAReportedStopIsRecordedAsACrash)
{
    StartRunning({"crash-at-exit"});
    const auto stopped = Sc({"stop", name});
    ASSERT_EQ(stopped.exitStatus, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("STATE : 1 STOPPED"), std::string::npos) << stopped.out;

    EXPECT_TRUE(Morvane::Testing::ServiceProcessEndedBySignal(name, SIGSEGV));
    const auto query = Sc({"query", name});
    EXPECT_NE(query.out.find("STATE : 1 STOPPED"), std::string::npos) << query.out;
    EXPECT_NE(query.out.find("WIN32_EXIT_CODE : 1067 (0x42B)"), std::string::npos) << query.out;
    // Not a failure: the stop was the service's own.
    EXPECT_FALSE(Record().restart);
}

TEST_F(SupervisedService, AKilledServiceRunsAgainAfterItsDelayAndTheLastActionRepeats)
{
    ASSERT_EQ(Sc({"failure", name, "reset=", "3600", "actions=", "restart/300/restart/100"}).exitStatus, 0);
    pid_t process = StartRunning();
    for (const auto delay : {300ms, 100ms, 100ms}) {
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_TRUE(Signal(process, SIGKILL));
        ASSERT_TRUE(WaitUntil([&] { return RunsAgain(process); })) << Sc({"query", name}).out;
        const auto took = std::chrono::steady_clock::now() - killed;
        EXPECT_GE(took, delay);
        EXPECT_LT(took, delay + 10s);
        process = Record().processId;
    }
    const auto journal = ReadServiceJournalStates(name);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), ServiceState::Stopped), 3) << "one end recorded per kill";

    const auto stopped = Sc({"stop", name});
    ASSERT_EQ(stopped.exitStatus, 0) << stopped.err;
    EXPECT_TRUE(Morvane::Testing::ServiceProcessExitedWith(name));
}

TEST_F(SupervisedService, ACleanStopIsNeverRestartedAndNoneEndsTheRestarts)
{
    ASSERT_EQ(Sc({"failure", name, "reset=", "3600", "actions=", "restart/50/none/0"}).exitStatus, 0);
    StartRunning();
    ASSERT_EQ(Sc({"stop", name}).exitStatus, 0);
    EXPECT_TRUE(Morvane::Testing::ServiceProcessExitedWith(name));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Record().status.currentState, ServiceState::Stopped);
    EXPECT_EQ(Record().status.win32ExitCode, 0u);

    // A shutdown signal is a stop as well.
    pid_t process = StartRunning();
    ASSERT_TRUE(Signal(process, SIGTERM));
    EXPECT_TRUE(Morvane::Testing::ServiceProcessExitedWith(name));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Record().status.currentState, ServiceState::Stopped);

    // The first failure restarts, the second takes "none": stopped with 1067.
    process = StartRunning();
    ASSERT_TRUE(Signal(process, SIGKILL));
    ASSERT_TRUE(WaitUntil([&] { return RunsAgain(process); }));
    process = Record().processId;
    ASSERT_TRUE(Signal(process, SIGKILL));
    EXPECT_TRUE(Morvane::Testing::ServiceProcessEndedBySignal(name, SIGKILL));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Record().status.currentState, ServiceState::Stopped);
    EXPECT_EQ(Record().status.win32ExitCode, Error::ProcessAborted);
    EXPECT_NE(Sc({"query", name}).out.find("WIN32_EXIT_CODE : 1067 (0x42B)"), std::string::npos);
}

TEST_F(SupervisedService, AStopOrAStartDuringTheDelayTakesThePlaceOfTheRestart)
{
    ASSERT_EQ(Sc({"failure", name, "reset=", "3600", "actions=", "restart/1500"}).exitStatus, 0);
    pid_t process = StartRunning();
    ASSERT_TRUE(Signal(process, SIGKILL));
    ASSERT_TRUE(WaitUntil([] { return Record().restart.has_value(); }));
    const auto waiting = Sc({"query", name});
    EXPECT_NE(waiting.out.find("STATE : 1 STOPPED"), std::string::npos) << waiting.out;
    EXPECT_NE(waiting.out.find("WIN32_EXIT_CODE : 1067 (0x42B)"), std::string::npos) << waiting.out;
    const pid_t supervisor = Record().restart->supervisorId;

    const auto stopped = Sc({"stop", name});
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("STATE : 1 STOPPED"), std::string::npos) << stopped.out;
    const auto cancelled = Sc({"query", name});
    EXPECT_NE(cancelled.out.find("        RESTART : CANCELLED -- failure 1 (signal 9)\n"), std::string::npos)
        << cancelled.out;
    EXPECT_TRUE(WaitUntil([&] { return ProcessStartTime(supervisor) == 0; }));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(Record().status.currentState, ServiceState::Stopped);
    EXPECT_EQ(Sc({"stop", name}).exitStatus, 1062 & 0xFF);

    // A start by hand during the delay: one process runs, and no restart follows it.
    process = StartRunning();
    ASSERT_TRUE(Signal(process, SIGKILL));
    ASSERT_TRUE(WaitUntil([] { return Record().restart.has_value(); }));
    process = StartRunning();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(Record().processId, process);
    EXPECT_EQ(Record().status.currentState, ServiceState::Running);
    ASSERT_EQ(Sc({"stop", name}).exitStatus, 0);
    EXPECT_TRUE(Morvane::Testing::ServiceProcessExitedWith(name));
}

TEST_F(SupervisedService, AServiceThatDiesBeforeItsFirstStatusReportIsRestartedAsAfterAnyOtherFailure)
{
    for (const std::string mode : {"die-before-dispatcher", "die-before-report"}) {
        SCOPED_TRACE(mode);
        InstallDyingWhileStarting(mode, 0);
        ASSERT_EQ(Sc({"failure", name, "reset=", "3600", "actions=", "restart/100/restart/100/restart/300"}).exitStatus,
                  0);

        // Three kills in a row: the running service, then the two programs started in its place,
        // each before it reports its start.
        const pid_t process = StartRunning();
        SetStartsThatDie(2);
        ASSERT_TRUE(Signal(process, SIGKILL));
        ASSERT_TRUE(WaitUntil([&] { return RunsAgain(process); })) << Sc({"query", name}).out;
        EXPECT_EQ(StartsThatDie(), 0);
        EXPECT_EQ(LogLinesWith("before it reported its start"), 2);
        EXPECT_EQ(LogLinesWith("It has done this 3 time(s). It is restarted in 300 milliseconds."), 1);
        ASSERT_EQ(Sc({"stop", name}).exitStatus, 0);
        EXPECT_TRUE(Morvane::Testing::ServiceProcessExitedWith(name));

        // A start by hand whose program dies at once fails, and the manager starts it again.
        SetStartsThatDie(1);
        const auto started = Sc({"start", name});
        EXPECT_NE(started.exitStatus, 0) << started.out;
        ASSERT_TRUE(WaitUntil([] { return Record().status.currentState == ServiceState::Running; }))
            << Sc({"query", name}).out;
        EXPECT_EQ(StartsThatDie(), 0);
        EXPECT_EQ(LogLinesWith("before it reported its start). It has done this 1 time(s). It is restarted in 100 "
                               "milliseconds."),
                  1);

        ASSERT_EQ(Sc({"stop", name}).exitStatus, 0);
        EXPECT_TRUE(Morvane::Testing::ServiceProcessExitedWith(name));
        std::filesystem::remove(ServiceOutputPath(name));
    }
}

TEST_F(SupervisedService, WhenItsFailureActionsRestartNoMoreQueryAndLogSaySo)
{
    InstallDyingWhileStarting("die-before-report", 0);
    ASSERT_EQ(Sc({"failure", name, "reset=", "3600", "actions=", "restart/1000/none/0"}).exitStatus, 0);
    const pid_t process = StartRunning();
    SetStartsThatDie(5);
    ASSERT_TRUE(Signal(process, SIGKILL));

    // The first failure waits out its delay: the query says why it stopped and that it restarts.
    ASSERT_TRUE(WaitUntil([] { return Record().restart.has_value(); }));
    const auto waiting = Sc({"query", name});
    EXPECT_NE(waiting.out.find("STATE : 1 STOPPED"), std::string::npos) << waiting.out;
    EXPECT_NE(waiting.out.find("        RESTART : PENDING -- failure 1 (signal 9), restarted after 1000 milliseconds\n"),
              std::string::npos)
        << waiting.out;

    // The restarted program dies before it reports: the second failure takes no restart.
    ASSERT_TRUE(WaitUntil([] { return Record().failure && Record().failure->number == 2; }))
        << Sc({"query", name}).out;
    EXPECT_TRUE(Morvane::Testing::ServiceProcessEndedBySignal(name, SIGKILL));
    std::this_thread::sleep_for(500ms);
    const auto stopped = Sc({"query", name});
    EXPECT_NE(stopped.out.find("STATE : 1 STOPPED"), std::string::npos) << stopped.out;
    EXPECT_NE(stopped.out.find("WIN32_EXIT_CODE : 1067 (0x42B)"), std::string::npos) << stopped.out;
    EXPECT_NE(stopped.out.find("        RESTART : NONE -- failure 2 (signal 9, before it reported its start): its "
                               "failure actions restart it no more\n"),
              std::string::npos)
        << stopped.out;
    EXPECT_EQ(LogLinesWith("terminated unexpectedly (signal 9, before it reported its start). It has done this 2 "
                           "time(s). It is not restarted: its failure actions take no restart for this failure."),
              1);
    EXPECT_EQ(StartsThatDie(), 4) << "started once after the kill, and no more";

    // A start by hand counts afresh and runs.
    SetStartsThatDie(0);
    StartRunning();
    const auto running = Sc({"query", name});
    EXPECT_EQ(running.out.find("RESTART :"), std::string::npos) << running.out;
    ASSERT_EQ(Sc({"stop", name}).exitStatus, 0);
    EXPECT_TRUE(Morvane::Testing::ServiceProcessExitedWith(name));
}

// The program reports STOPPED and ends 3 s later, as a service that still cleans up after its
// stop: a start 0 ms, 100 ms or 3 s after the stop runs the program again only once that process
// has ended, and until then the query shows the service STOP_PENDING with that process.
TEST_F(SupervisedService, AStartAfterAReportedStopWaitsUntilTheStoppedProcessHasEnded)
{
    for (const auto delay : {0ms, 100ms, 3000ms}) {
        SCOPED_TRACE("a start " + std::to_string(delay.count()) + " ms after STOPPED");
        const pid_t first = StartRunning({"end-after-stop=3000"});
        const auto firstProcess = ProcessHandle::Open(static_cast<std::uint32_t>(first));
        ASSERT_TRUE(firstProcess);
        const auto stopped = Sc({"stop", name});
        ASSERT_EQ(stopped.exitStatus, 0) << stopped.err;
        EXPECT_NE(stopped.out.find("STATE : 1 STOPPED"), std::string::npos) << stopped.out;
        std::this_thread::sleep_for(delay);

        const auto query = Sc({"query", name});
        if (firstProcess->IsRunning()) {  // it ran all through the query
            EXPECT_NE(query.out.find("STATE : 3 STOP_PENDING"), std::string::npos) << query.out;
            EXPECT_NE(query.out.find("PID : " + std::to_string(first) + "\n"), std::string::npos) << query.out;
        }
        const auto started = Sc({"start", name});
        EXPECT_FALSE(firstProcess->IsRunning()) << "the program was started again beside process " << first;
        ASSERT_EQ(started.exitStatus, 0) << started.err;
        EXPECT_NE(started.out.find("STATE : 4 RUNNING"), std::string::npos) << started.out;
        EXPECT_EQ(ServicePrograms(), std::vector<pid_t>{Record().processId});

        ASSERT_EQ(Sc({"stop", name}).exitStatus, 0);
        EXPECT_TRUE(Morvane::Testing::ServiceProcessExitedWith(name));
    }
}

// A process that reported STOPPED and does not end (stopped by SIGSTOP) fails a start after 30 s
// with an error that names it, and nothing is started. A start while it is killed runs once its
// end by the signal is on record (exit code 1067), before the new process.
TEST_F(SupervisedService, AStartBesideAProcessThatDoesNotEndFailsNamingItAndALaterOneRunsOnceItIsGone)
{
    const pid_t first = StartRunning({"end-after-stop=60000"});
    auto firstProcess = ProcessHandle::Open(static_cast<std::uint32_t>(first));
    ASSERT_TRUE(firstProcess);
    ASSERT_EQ(Sc({"stop", name}).exitStatus, 0);
    ASSERT_TRUE(firstProcess->Suspend());

    const auto refused = Sc({"start", name});
    EXPECT_EQ(refused.exitStatus, 1056 & 0xFF);
    EXPECT_EQ(refused.err, "[SC] StartService FAILED 1056:\n\nAn instance of the service is already running. (Win32 "
                           "error code = 1056)\nThe service's previous process " + std::to_string(first) + " (" +
                               Program().string() +
                               ") has reported STOPPED but still runs after 30 seconds: nothing was started.\n\n");
    EXPECT_EQ(ServicePrograms(), std::vector<pid_t>{first});
    const auto query = Sc({"query", name});
    EXPECT_NE(query.out.find("STATE : 3 STOP_PENDING"), std::string::npos) << query.out;
    EXPECT_NE(query.out.find("PID : " + std::to_string(first) + "\n"), std::string::npos) << query.out;

    const pid_t start = SpawnSc({"start", name});
    ASSERT_TRUE(WaitUntil([&] { return HoldsPidFdOf(start, first); })) << "the start never began to wait";
    ASSERT_TRUE(firstProcess->Terminate());
    EXPECT_EQ(ScExitStatus(start), 0);
    const auto record = Record();
    EXPECT_EQ(record.status.currentState, ServiceState::Running);
    EXPECT_EQ(ServicePrograms(), std::vector<pid_t>{record.processId});
    const long firstEnd = JournalLineWith({"pid " + std::to_string(first) + " state 1 STOPPED", " exit 1067"});
    const long secondStart = JournalLineWith({"pid " + std::to_string(record.processId) + " state 2 START_PENDING"});
    EXPECT_NE(firstEnd, -1);
    EXPECT_LT(firstEnd, secondStart);
    ASSERT_EQ(Sc({"stop", name}).exitStatus, 0);
    EXPECT_TRUE(Morvane::Testing::ServiceProcessExitedWith(name));
}

// Two starts wait for the same ending process, and a stop comes meanwhile: the stop finds the
// service's stop done (1062) and changes nothing, one start runs the program once the process has
// ended and the other finds it running (1056).
TEST_F(SupervisedService, TwoStartsAndAStopDuringTheWaitLeaveOneProcessRunning)
{
    const pid_t first = StartRunning({"end-after-stop=3000"});
    auto firstProcess = ProcessHandle::Open(static_cast<std::uint32_t>(first));
    ASSERT_TRUE(firstProcess);
    ASSERT_EQ(Sc({"stop", name}).exitStatus, 0);
    ASSERT_TRUE(firstProcess->Suspend());  // held in the window until both starts and the stop are in

    const pid_t starts[] = {SpawnSc({"start", name}), SpawnSc({"start", name})};
    for (const pid_t start : starts) {
        ASSERT_TRUE(WaitUntil([&] { return HoldsPidFdOf(start, first); })) << "a start never began to wait";
    }
    const auto stop = Sc({"stop", name});
    EXPECT_EQ(stop.exitStatus, 1062 & 0xFF) << stop.out;
    EXPECT_NE(stop.err.find("[SC] ControlService FAILED 1062:"), std::string::npos) << stop.err;
    EXPECT_NE(Sc({"query", name}).out.find("STATE : 3 STOP_PENDING"), std::string::npos);
    ASSERT_TRUE(firstProcess->Resume());

    std::vector<int> exitStatuses = {ScExitStatus(starts[0]), ScExitStatus(starts[1])};
    std::sort(exitStatuses.begin(), exitStatuses.end());
    EXPECT_EQ(exitStatuses, (std::vector<int>{0, 1056 & 0xFF}));
    EXPECT_FALSE(firstProcess->IsRunning());
    const auto record = Record();
    EXPECT_EQ(record.status.currentState, ServiceState::Running);
    EXPECT_EQ(ServicePrograms(), std::vector<pid_t>{record.processId});
    ASSERT_EQ(Sc({"stop", name}).exitStatus, 0);
    EXPECT_TRUE(Morvane::Testing::ServiceProcessExitedWith(name));
}

// A process dies during its stop (STOP_PENDING), which is a failure, while a start waits for it:
// the restart of its failure action and the start meet, and one process runs, whichever of the
// two comes first.
TEST_F(SupervisedService, ARestartAfterAFailureDuringTheStopAndAWaitingStartRunOneProcess)
{
    ASSERT_EQ(Sc({"failure", name, "reset=", "3600", "actions=", "restart/0"}).exitStatus, 0);
    const pid_t first = StartRunning({"stop-pending"});
    const auto stopping = Sc({"stop", name});
    ASSERT_EQ(stopping.exitStatus, 0) << stopping.err;
    EXPECT_NE(stopping.out.find("STATE : 3 STOP_PENDING"), std::string::npos) << stopping.out;

    const pid_t start = SpawnSc({"start", name});
    ASSERT_TRUE(WaitUntil([&] { return HoldsPidFdOf(start, first); })) << "the start never began to wait";
    ASSERT_TRUE(Signal(first, SIGKILL));
    const int startStatus = ScExitStatus(start);
    EXPECT_TRUE(startStatus == 0 || startStatus == (1056 & 0xFF)) << startStatus;
    ASSERT_TRUE(WaitUntil([&] { return RunsAgain(first); })) << Sc({"query", name}).out;
    EXPECT_EQ(LogLinesWith("terminated unexpectedly (signal 9). It has done this 1 time(s)."), 1);
    const auto record = Record();
    EXPECT_EQ(ServicePrograms(), std::vector<pid_t>{record.processId});
    EXPECT_FALSE(record.restart);
    ASSERT_EQ(Sc({"stop", name}).exitStatus, 0);
    EXPECT_TRUE(Morvane::Testing::ServiceProcessExitedWith(name));
}

// The service is deleted while a start waits for its previous process: the start fails as for a
// service that is not installed, and starts nothing.
TEST_F(SupervisedService, AStartThatWaitsWhileTheServiceIsDeletedStartsNothing)
{
    const pid_t first = StartRunning({"end-after-stop=60000"});
    auto firstProcess = ProcessHandle::Open(static_cast<std::uint32_t>(first));
    ASSERT_TRUE(firstProcess);
    ASSERT_EQ(Sc({"stop", name}).exitStatus, 0);

    const pid_t start = SpawnSc({"start", name});
    ASSERT_TRUE(WaitUntil([&] { return HoldsPidFdOf(start, first); })) << "the start never began to wait";
    ASSERT_EQ(Sc({"delete", name}).exitStatus, 0);
    ASSERT_TRUE(firstProcess->Terminate());
    EXPECT_EQ(ScExitStatus(start), 1060 & 0xFF);
    EXPECT_TRUE(firstProcess->WaitForExit(30s));
    EXPECT_EQ(ServicePrograms(), std::vector<pid_t>{});
    EXPECT_FALSE(std::filesystem::exists(ServiceStateFolder(name)));
}
