// The process suspender on real child processes, on processes fed through its process control,
// and on injected threads through the recording driver API and through the driver stand-in.

#include "protection/suspension/ProcessSuspender.h"

#include "protection/suspension/ProcessControl.h"

#include "common/crypto/CryptoHash.h"
#include "common/logging/Logger.h"
#include "common/testing/ChildProcess.h"
#include "platform/process/ProcessFreezer.h"
#include "common/testing/FileText.h"
#include "common/testing/KernelThread.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/ThreadDebugger.h"
#include "common/windows/ErrorText.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/DriverProcessId.h"
#include "platform/fs/VolumeTable.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingSession.h"
#include "protection/testing/RecordingSuspensionRecord.h"
#include "protection/testing/RecordingVardenoAPI.h"
#include "protection/tests/DriverStandIn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sys/wait.h>
#include <thread>

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protection;
using Morvane::Testing::ChildProcess;
using Morvane::Testing::ScopedLogCapture;
namespace fs = std::filesystem;

namespace {

constexpr const char* Hash = "0A1B2C3D4E5F60718293A4B5C6D7E8F901020304";

ProcessInfo Record(std::uint64_t internalId, std::uint32_t pid, const std::wstring& image = L"Z:\\usr\\bin\\sleep")
{
    ProcessInfo process;
    process.internalId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::InternalTag>(internalId);
    process.systemWideId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::SystemWideTag>(pid);
    process.imagePath = image;
    process.imageHash = Morvane::Dravik::Common::HashFromHexString<160>(std::string_view(Hash));
    process.running = true;
    return process;
}

// The record's calls for the process, each "#" standing for its id: "Add # unknown".
std::vector<std::string> CallsOn(const ProcessInfo& process, std::initializer_list<std::string> calls)
{
    std::vector<std::string> named;
    for (std::string call : calls) {
        call.replace(call.find('#'), 1, std::to_string(process.internalId.Value()));
        named.push_back(call);
    }
    return named;
}

// "[id (internal), pid (system-wide), "image"]" and the same with the hash.
std::string Plain(const ProcessInfo& process)
{
    std::ostringstream text;
    text << process;
    return text.str();
}
std::string Hashed(const ProcessInfo& process)
{
    std::string text = Plain(process);
    return text.insert(text.size() - 1, std::string(", ") + Hash);
}

// Waits until the child's state letter is (or is not) the one given; false after ten seconds.
bool WaitForState(const ChildProcess& child, char state, bool is = true)
{
    for (int i = 0; i < 1000; ++i) {
        if ((child.State() == state) == is) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A process fed to the suspender: every operation succeeds, but it never ends.
class UnendingProcess final : public ControlledProcessInterface {
public:
    const char* ProtectedBecause() override { return nullptr; }
    bool Suspend() override { return true; }
    bool Resume() override { return true; }
    bool Terminate() override { return true; }
    bool WaitForExit(std::chrono::milliseconds) override { return false; }
};
class UnendingProcesses final : public ProcessControlInterface {
public:
    std::unique_ptr<ControlledProcessInterface> Open(std::uint64_t) override
    {
        return std::make_unique<UnendingProcess>();
    }
};
// Processes that open but refuse to stop.
class UnstoppableProcess final : public ControlledProcessInterface {
public:
    const char* ProtectedBecause() override { return nullptr; }
    bool Suspend() override { return false; }
    bool Resume() override { return true; }
    bool Terminate() override { return true; }
    bool WaitForExit(std::chrono::milliseconds) override { return true; }
};
class UnstoppableProcesses final : public ProcessControlInterface {
public:
    std::unique_ptr<ControlledProcessInterface> Open(std::uint64_t) override
    {
        return std::make_unique<UnstoppableProcess>();
    }
};
class NoProcesses final : public ProcessControlInterface {
public:
    std::unique_ptr<ControlledProcessInterface> Open(std::uint64_t) override { return nullptr; }
};

class ProcessSuspenderTest : public ::testing::Test {
protected:
    std::unique_ptr<Windows::ProcessSuspender> MakeSuspender(std::shared_ptr<ProcessControlInterface> control = nullptr)
    {
        return std::make_unique<Windows::ProcessSuspender>(session_, api_, 5000, processes_, std::move(control));
    }
    // A running process of the test, named by the driver's id of it, as the driver tells it.
    ProcessInfo Known(const ChildProcess& child)
    {
        const auto pid = static_cast<std::uint32_t>(child.Pid());
        return Known(Morvane::Platform::RunningProcessId(pid).value(), pid);
    }
    ProcessInfo Known(std::uint64_t internalId, std::uint32_t pid)
    {
        const ProcessInfo process = Record(internalId, pid);
        processes_.AddProcess(process);
        return process;
    }

    Morvane::Testing::ScopedMachineRoot root_;
    ScopedLogCapture log_;
    std::shared_ptr<Testing::RecordingSession> session_ = std::make_shared<Testing::RecordingSession>();
    std::shared_ptr<Testing::RecordingVardenoAPI> api_ = std::make_shared<Testing::RecordingVardenoAPI>();
    Testing::RecordingProcessInfoCollection processes_;
};

TEST_F(ProcessSuspenderTest, AWholeSuspendHoldsTheProcessAndOneResumeRunsItAgainInItsOwnGroup)
{
    ChildProcess child({"sleep", "60"});
    const ProcessInfo process = Known(child);
    const auto pid = static_cast<std::uint32_t>(child.Pid());
    const auto ownGroup = Morvane::Platform::Freezer::GroupOf(pid, "");
    auto suspender = MakeSuspender();

    ASSERT_TRUE(suspender->Suspend(process, true));
    EXPECT_TRUE(WaitForState(child, 'T'));
    EXPECT_TRUE(log_.Contains("Process " + Hashed(process) + " suspended successfully"));
    const bool frozen = Morvane::Platform::Freezer::IsFrozen(pid);
    ASSERT_EQ(::kill(child.Pid(), SIGCONT), 0);
    if (frozen) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(child.State(), 'T') << "another process of its user cannot lift the freezer's hold";
    } else {
        ASSERT_TRUE(WaitForState(child, 'T', false)) << "a stop (no freezer here) is lifted by SIGCONT";
    }
    EXPECT_TRUE(suspender->Suspend(process, true)) << "a second suspend succeeds";
    EXPECT_TRUE(WaitForState(child, 'T')) << "and holds again what another process continued";

    ASSERT_TRUE(suspender->Resume(process));
    EXPECT_TRUE(WaitForState(child, 'T', false)) << "two suspends and one resume leave it running";
    EXPECT_EQ(Morvane::Platform::Freezer::GroupOf(pid, ""), ownGroup) << "in its own group again";
    EXPECT_TRUE(log_.Contains("Process " + Hashed(process) + " resumed successfully"));
    EXPECT_EQ(log_.SeverityOf("Process " + Hashed(process) + " resumed successfully"),
              Morvane::Dravik::Logging::Severity::Warning);
    EXPECT_FALSE(suspender->Resume(process)) << "the record went with the resume";
    EXPECT_TRUE(api_->Calls().empty()) << "a whole process is not the driver's business";
}

TEST_F(ProcessSuspenderTest, AProcessHeldWholeThatRunsAgainIsHeldAgainQuietly)
{
    ChildProcess child({"sleep", "60"});
    const ProcessInfo process = Known(child);
    auto suspender = MakeSuspender();
    EXPECT_FALSE(suspender->HoldAgain(process)) << "not held";
    ASSERT_TRUE(suspender->Suspend(process, false));
    EXPECT_FALSE(suspender->HoldAgain(process)) << "its injected threads alone are held: the process itself runs";

    ASSERT_TRUE(suspender->Suspend(process, true));
    ASSERT_TRUE(WaitForState(child, 'T'));
    ::kill(child.Pid(), SIGCONT);  // lifts a stop; a freeze stays
    const std::size_t lines = log_.Messages().size();
    EXPECT_TRUE(suspender->HoldAgain(process));
    EXPECT_TRUE(WaitForState(child, 'T'));
    EXPECT_EQ(log_.Messages().size(), lines) << "held again without a line";

    ASSERT_TRUE(suspender->Resume(process));
    EXPECT_FALSE(suspender->HoldAgain(process)) << "let go";
    EXPECT_TRUE(WaitForState(child, 'T', false));
}

TEST_F(ProcessSuspenderTest, AProcessSuspendedBothWaysIsResumedBothWays)
{
    for (const bool injectedFirst : {true, false}) {
        SCOPED_TRACE(injectedFirst ? "injected threads first" : "whole process first");
        ChildProcess child({"sleep", "60"});
        const ProcessInfo process = Known(child);
        auto suspender = MakeSuspender();
        api_->ClearCalls();
        ASSERT_TRUE(suspender->Suspend(process, !injectedFirst));
        ASSERT_TRUE(suspender->Suspend(process, injectedFirst));
        ASSERT_TRUE(WaitForState(child, 'T'));

        ASSERT_TRUE(suspender->Resume(process));
        EXPECT_TRUE(WaitForState(child, 'T', false)) << "the whole process runs again";
        EXPECT_EQ(api_->CallNames(), (std::vector<std::string>{"VardenoSuspendProcessInjectedThreads",
                                                               "VardenoResumeProcessInjectedThreads"}))
            << "and so do its injected threads";
        EXPECT_FALSE(suspender->Resume(process));
    }
}

TEST_F(ProcessSuspenderTest, TerminateEndsTheProcessWithinTheTimeOutAndForgetsIt)
{
    ChildProcess child({"sleep", "60"});
    const ProcessInfo process = Known(child);
    auto suspender = MakeSuspender();
    ASSERT_TRUE(suspender->Suspend(process, true));

    ASSERT_TRUE(suspender->Terminate(process));
    const auto status = child.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_TRUE(log_.Contains("Process " + Hashed(process) + " terminated successfully"));
    EXPECT_FALSE(suspender->Resume(process));
    EXPECT_TRUE(log_.Contains("Can't resume process " + Hashed(process) + " since we didn't suspend it"));
}

TEST_F(ProcessSuspenderTest, AProcessStoppedBySomeoneElseIsNotResumed)
{
    ChildProcess child({"sleep", "60"});
    const ProcessInfo process = Known(child);
    auto suspender = MakeSuspender();
    ASSERT_EQ(::kill(child.Pid(), SIGSTOP), 0);
    ASSERT_TRUE(WaitForState(child, 'T'));

    EXPECT_FALSE(suspender->Resume(process));
    EXPECT_EQ(log_.SeverityOf("Can't resume process " + Hashed(process) + " since we didn't suspend it"),
              Morvane::Dravik::Logging::Severity::Error);
    EXPECT_EQ(child.State(), 'T');
    ::kill(child.Pid(), SIGCONT);
}

TEST_F(ProcessSuspenderTest, AStopNotificationForgetsTheRecordWithoutAResume)
{
    ChildProcess child({"sleep", "60"});
    const ProcessInfo process = Known(child);
    auto suspender = MakeSuspender();
    ASSERT_TRUE(suspender->Suspend(process, true));
    ASSERT_TRUE(WaitForState(child, 'T'));

    suspender->OnProcessStateChanged(process, ProcessState::Started);
    suspender->OnProcessStateChanged(process, ProcessState::Stopped);
    EXPECT_EQ(child.State(), 'T');
    EXPECT_FALSE(suspender->Resume(process));
    suspender.reset();
    EXPECT_EQ(child.State(), 'T') << "a forgotten process is not resumed at the end either";
    ::kill(child.Pid(), SIGCONT);
}

TEST_F(ProcessSuspenderTest, DestroyingTheSuspenderResumesWhatItSuspended)
{
    ChildProcess child({"sleep", "60"});
    const ProcessInfo process = Known(child);
    auto suspender = MakeSuspender();
    ASSERT_TRUE(suspender->Suspend(process, true));
    ASSERT_TRUE(WaitForState(child, 'T'));
    suspender.reset();
    EXPECT_TRUE(WaitForState(child, 'T', false));
}

TEST_F(ProcessSuspenderTest, ProcessesThatDoNotRunCountAsDone)
{
    ProcessInfo stopped = Record(46, 999999);
    stopped.running = false;
    processes_.AddProcess(stopped);
    const ProcessInfo unknown = Record(47, 999998);
    auto suspender = MakeSuspender();
    const struct {
        const char* name;
        std::function<bool()> call;
        std::string line;
    } cases[] = {
        {"whole suspend of a stopped process", [&] { return suspender->Suspend(stopped, true); },
         "Not suspending process " + Plain(stopped) + " because it does not exist."},
        {"injected suspend of an unknown process", [&] { return suspender->Suspend(unknown, false); },
         "Not suspending injected threads of process " + Plain(unknown) + " because it does not exist."},
        {"termination of an unknown process", [&] { return suspender->Terminate(unknown); },
         "Not terminating process " + Plain(unknown) + " because it does not exist."},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.call()) << c.name;
        EXPECT_TRUE(log_.Contains(c.line)) << c.name << ": " << testing::PrintToString(log_.Messages());
    }
    EXPECT_FALSE(suspender->Resume(stopped));
    EXPECT_TRUE(api_->Calls().empty());
}

TEST_F(ProcessSuspenderTest, AProcessThatDoesNotEndWithinTheTimeOutStaysRecorded)
{
    const ProcessInfo process = Known(48, 4242);
    auto suspender = MakeSuspender(std::make_shared<UnendingProcesses>());
    ASSERT_TRUE(suspender->Suspend(process, true));
    EXPECT_FALSE(suspender->Terminate(process));
    EXPECT_TRUE(log_.Contains("Failed to terminate process " + Hashed(process) + " within 5000 milliseconds: 258"))
        << testing::PrintToString(log_.Messages());
    EXPECT_TRUE(suspender->Resume(process)) << "the record stayed";
}

// Runs the check in a child process of its own and answers its exit status (0: as it should be);
// a child stopped on the way (a stop of itself went through) is ended and answers -1, one ended
// by a signal -2.
int InChild(const std::function<int()>& check)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(pid, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Whoever asks, the process control never stops or ends init, the service's own process, a
// process it descends from or a kernel thread: nothing is sent, and the last error is 1293. Its
// own process and its parent are tried from children of their own, which answer by their exit
// status (a stop or an end that went through would hit the test instead).
TEST(ProcessControlTest, NeverStopsOrEndsAProtectedProcess)
{
    // 0 when the process with the pid is protected for the reason and both calls are refused.
    const auto refuses = [](std::uint32_t pid, const char* why) {
        ProcessControl control;
        const auto id = Morvane::Platform::RunningProcessId(pid);
        const auto process = id ? control.Open(*id) : nullptr;
        if (!process || process->ProtectedBecause() == nullptr || std::string(process->ProtectedBecause()) != why) {
            return 3;
        }
        for (bool (ControlledProcessInterface::*operation)() :
             {&ControlledProcessInterface::Suspend, &ControlledProcessInterface::Terminate}) {
            Morvane::Platform::SetLastError(0);
            if (((*process).*operation)()) {
                process->Resume();
                return 4;
            }
            if (Morvane::Platform::GetLastError() != Morvane::Platform::Error::ProcessIsProtected) {
                return 5;
            }
        }
        return 0;
    };
    EXPECT_EQ(refuses(1, "it is init (pid 1)"), 0) << "init";
    if (const auto kernelThread = Morvane::Testing::FindKernelThread()) {
        EXPECT_EQ(refuses(static_cast<std::uint32_t>(*kernelThread), "it is a kernel thread"), 0) << "a kernel thread";
    }
    EXPECT_EQ(InChild([&] { return refuses(static_cast<std::uint32_t>(::getpid()), "it is the service's own process"); }), 0)
        << "its own process";
    EXPECT_EQ(InChild([&] {
                  // The child's child acts on the child, its parent.
                  return InChild([&] { return refuses(static_cast<std::uint32_t>(::getppid()), "the service descends from it"); });
              }),
              0)
        << "its parent";

    ChildProcess child({"sleep", "60"});
    const auto process = ProcessControl().Open(Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(child.Pid())).value());
    ASSERT_TRUE(process);
    EXPECT_EQ(process->ProtectedBecause(), nullptr) << "any other process may be stopped";
}

// The process control opens the process the driver's id names and no other: not the process that
// holds the pid now with another start, not one whose end has come (a zombie), and not a pid alone.
TEST(ProcessControlTest, OpensOnlyTheProcessTheIdNamesWhileItRuns)
{
    ChildProcess child({"sleep", "60"});
    const auto pid = static_cast<std::uint32_t>(child.Pid());
    const std::uint64_t id = Morvane::Platform::RunningProcessId(pid).value();
    const pid_t zombie = ::fork();
    if (zombie == 0) {
        ::_exit(0);
    }
    ASSERT_GT(zombie, 0);
    // Its id while it runs is what the driver told; wait until it has ended, uncollected.
    std::optional<std::uint64_t> zombieId = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(zombie));
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);

    const struct {
        const char* name;
        std::uint64_t id;
        bool opens;
    } cases[] = {
        {"the process the id names", id, true},
        {"its pid with an earlier start", Morvane::Platform::ComposeProcessId(Morvane::Platform::StartTicksOfProcessId(id) - 1, pid), false},
        {"its pid with a later start", Morvane::Platform::ComposeProcessId(Morvane::Platform::StartTicksOfProcessId(id) + 1, pid), false},
        {"its pid alone", pid, false},
        {"a process that has ended and waits to be collected", zombieId.value_or(0), false},
    };
    for (const auto& c : cases) {
        Morvane::Platform::SetLastError(0);
        const auto opened = ProcessControl().Open(c.id);
        EXPECT_EQ(opened != nullptr, c.opens) << c.name;
        if (!c.opens) {
            EXPECT_EQ(Morvane::Platform::GetLastError(), Morvane::Platform::Error::InvalidParameter) << c.name;
        }
    }
    ::waitpid(zombie, nullptr, 0);
}

// Whatever it is asked, the suspender never suspends, ends, holds, quarantines or takes over init,
// a kernel thread, its own process or a process it descends from: each call is refused with a
// line that says why, nothing is sent (so nothing waits 5000 ms for an end that cannot come), and
// neither the driver nor the record hears of it. Init comes first: a suspender that went ahead
// would stop the test itself further on.
TEST_F(ProcessSuspenderTest, ProtectedProcessesAreNeverSuspendedEndedOrHeldWhateverItIsAsked)
{
    const fs::path image = root_.Path() / "drives" / "C" / "x" / "protected.exe";
    fs::create_directories(image.parent_path());
    std::ofstream(image) << "image";
    struct Case {
        const char* name;
        std::uint32_t pid;
        std::string why;
    };
    std::vector<Case> cases = {{"init", 1, "it is init (pid 1)"}};
    if (const auto kernelThread = Morvane::Testing::FindKernelThread()) {
        cases.push_back({"a kernel thread", static_cast<std::uint32_t>(*kernelThread), "it is a kernel thread"});
    }
    cases.push_back({"its own process", static_cast<std::uint32_t>(::getpid()), "it is the service's own process"});
    cases.push_back({"its parent", static_cast<std::uint32_t>(::getppid()), "the service descends from it"});
    auto record = std::make_shared<Testing::RecordingSuspensionRecord>();
    Windows::ProcessSuspender suspender(session_, api_, 5000, processes_, nullptr, record);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        ProcessInfo process = Record(Morvane::Platform::RunningProcessId(c.pid).value(), c.pid, L"C:\\x\\protected.exe");
        processes_.AddProcess(process);
        ASSERT_FALSE(suspender.Suspend(process, true));
        ASSERT_FALSE(suspender.Suspend(process, false));
        ASSERT_FALSE(suspender.SuspendInjectedThreads(process));
        ASSERT_FALSE(suspender.Terminate(process));
        ASSERT_FALSE(suspender.TerminateInjectedThreads(process));
        ASSERT_FALSE(suspender.QuarantineProcessImage(process));
        suspender.Adopt(process);
        EXPECT_FALSE(suspender.IsHeld(process)) << "not taken over";
        EXPECT_EQ(suspender.WhyProtected(process), c.why);
        const std::string rule = ": " + c.why +
                                 ", and the service never stops, ends or holds init, its own process, a process it "
                                 "descends from or a kernel thread, whatever it is asked";
        for (const char* action : {"suspend process ", "suspend injected threads of process ", "terminate process ",
                                   "terminate injected threads of process ", "quarantine the image of process ",
                                   "take over process "}) {
            EXPECT_TRUE(log_.Contains("Refusing to " + std::string(action) + Plain(process) + rule))
                << action << testing::PrintToString(log_.Messages());
        }
        EXPECT_FALSE(log_.ContainsSubstring("successfully"));
        EXPECT_FALSE(log_.ContainsSubstring("within 5000 milliseconds"));

        process.running = false;
        processes_.AddProcess(process);
        EXPECT_EQ(suspender.WhyProtected(process), std::nullopt) << "a process that has ended is nothing to guard";
    }
    EXPECT_TRUE(fs::exists(image)) << "no image was moved";
    EXPECT_TRUE(api_->Calls().empty()) << "the driver was never asked";
    EXPECT_TRUE(record->Calls().empty()) << "nothing was noted as held";
}

// A termination of injected threads that the driver answers with success ended none (Linux ends
// no thread of another process alone): the line says that none ran, never that they were
// terminated, and nothing is left held.
TEST_F(ProcessSuspenderTest, ATerminationOfInjectedThreadsThatFoundNoneSaysSo)
{
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held before" : "never held");
        log_.Clear();
        const ProcessInfo process = Known(held ? 76 : 77, 4250);
        auto suspender = MakeSuspender(std::make_shared<UnendingProcesses>());
        if (held) {
            ASSERT_TRUE(suspender->SuspendInjectedThreads(process));
        }
        EXPECT_TRUE(suspender->TerminateInjectedThreads(process));
        EXPECT_TRUE(log_.Contains("No injected thread of process " + Hashed(process) +
                                  " runs: the driver listed none that still ran, so none was terminated"))
            << testing::PrintToString(log_.Messages());
        EXPECT_FALSE(log_.ContainsSubstring("terminated successfully"));
        EXPECT_FALSE(suspender->IsHeld(process));
    }
}

TEST_F(ProcessSuspenderTest, ConstructionFailsWhenNoProcessCanBeOpened)
{
    try {
        MakeSuspender(std::make_shared<NoProcesses>());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to initialize ProcessSuspender");
    }
}

TEST_F(ProcessSuspenderTest, InjectedThreadsGoThroughTheDriverAndNeedItsSession)
{
    const ProcessInfo process = Known(49, 4243);
    auto suspender = MakeSuspender(std::make_shared<UnendingProcesses>());
    // The driver answers a success whether or not it held any: the line claims a hold only of
    // threads the service knows were injected.
    ASSERT_TRUE(suspender->Suspend(process, false));
    EXPECT_TRUE(log_.Contains("Asked the driver to suspend the injected threads of process " + Hashed(process) +
                              ": it answered success, and the service knows of no thread injected into it, so "
                              "there may have been none to suspend"))
        << testing::PrintToString(log_.Messages());
    EXPECT_FALSE(log_.ContainsSubstring("suspended successfully"));
    ASSERT_TRUE(suspender->Resume(process));
    EXPECT_TRUE(log_.ContainsSubstring("Asked the driver to resume the injected threads of process " +
                                       Hashed(process)));
    EXPECT_FALSE(log_.ContainsSubstring("resumed successfully"));
    api_->ClearCalls();
    processes_.injectedThreadsByTarget = InjectedThreads{{4301, Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::InternalTag>(50)}};
    ASSERT_TRUE(suspender->Suspend(process, false));
    EXPECT_TRUE(log_.Contains("Injected threads of process " + Hashed(process) + " suspended successfully"));
    ASSERT_TRUE(suspender->Resume(process));
    EXPECT_TRUE(log_.Contains("Injected threads of process " + Hashed(process) + " resumed successfully"));
    EXPECT_EQ(api_->CallNames(), (std::vector<std::string>{"VardenoSuspendProcessInjectedThreads",
                                                           "VardenoResumeProcessInjectedThreads"}))
        << "never the whole process";
    EXPECT_EQ(api_->Calls()[0].numbers, (std::vector<std::uint64_t>{49}));
    ASSERT_TRUE(api_->Calls()[0].sessionId);
    EXPECT_EQ(std::memcmp(&*api_->Calls()[0].sessionId, &session_->sessionId, sizeof(VardenoGuid)), 0);

    ASSERT_TRUE(suspender->Suspend(process, false));
    session_->created = false;
    api_->ClearCalls();
    const struct {
        const char* name;
        std::function<bool()> call;
        std::string line;
    } cases[] = {
        {"SuspendInjectedThreads", [&] { return suspender->SuspendInjectedThreads(process); },
         "Failed to suspend injected threads of process " + Hashed(process) + ": Session not created"},
        {"ResumeInjectedThreads", [&] { return suspender->ResumeInjectedThreads(process); },
         "Failed to resume injected threads of process " + Hashed(process) + ": Session not created"},
        {"TerminateInjectedThreads", [&] { return suspender->TerminateInjectedThreads(process); },
         "Failed to terminate injected threads of process " + Hashed(process) + ": Session not created"},
        {"Suspend", [&] { return suspender->Suspend(process, false); },
         "Failed to suspend injected threads of process " + Plain(process) + ": Session not created"},
        {"Resume", [&] { return suspender->Resume(process); },
         "Failed to resume injected threads of process " + Hashed(process) + ": Session not created"},
        {"Terminate", [&] { return suspender->Terminate(process); },
         "Failed to terminate injected threads of process " + Hashed(process) + ": Session not created"},
    };
    for (const auto& c : cases) {
        log_.Clear();
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_TRUE(log_.Contains(c.line)) << c.name << ": " << testing::PrintToString(log_.Messages());
    }
    EXPECT_TRUE(api_->Calls().empty());

    // The record stayed through the failures: with the session back, the end takes the process
    // along, as a termination of its held code was asked for and could not end it.
    session_->created = true;
    suspender.reset();
    EXPECT_TRUE(api_->Calls().empty()) << "never let go";
    EXPECT_TRUE(log_.ContainsSubstring("Ending process " + Hashed(process) + " as the service lets go"));
}

// The injected threads of a host that has ended are neither held, let go nor ended: the driver is
// not asked, and the line says that the host has ended, never that a step worked.
TEST_F(ProcessSuspenderTest, InjectedThreadsOfAnEndedHostAreSaidToHaveEnded)
{
    ProcessInfo process = Known(48, 4242);
    process.running = false;
    processes_.AddProcess(process);
    auto suspender = MakeSuspender(std::make_shared<UnendingProcesses>());
    const struct {
        const char* verb;
        std::function<bool()> call;
    } cases[] = {
        {"suspending", [&] { return suspender->SuspendInjectedThreads(process); }},
        {"resuming", [&] { return suspender->ResumeInjectedThreads(process); }},
        {"terminating", [&] { return suspender->TerminateInjectedThreads(process); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        log_.Clear();
        EXPECT_TRUE(c.call()) << "nothing is left to do";
        EXPECT_TRUE(log_.Contains(std::string("Not ") + c.verb + " injected threads of process " + Plain(process) +
                                  " because it has ended."))
            << testing::PrintToString(log_.Messages());
        EXPECT_FALSE(log_.ContainsSubstring("successfully"));
    }
    EXPECT_TRUE(api_->Calls().empty());
}

// Injected code a termination could not end stays held while the service runs; when the
// suspender lets go of what it holds (the service's stop), the host is ended as a whole rather
// than let that code run again, and the record keeps the host for the next run.
TEST_F(ProcessSuspenderTest, InjectedCodeATerminationCouldNotEndIsHeldAndGoesWithItsHostAtTheEnd)
{
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "held and ended through the driver calls" : "suspended and terminated");
        ChildProcess child({"sleep", "60"});
        const ProcessInfo process = Known(child);
        auto record = std::make_shared<Testing::RecordingSuspensionRecord>();
        api_->ClearCalls();
        log_.Clear();
        auto suspender =
            std::make_unique<Windows::ProcessSuspender>(session_, api_, 5000, processes_, nullptr, record);
        api_->SetStatus("VardenoTerminateProcessInjectedThreads", 50);
        if (raw) {
            ASSERT_TRUE(suspender->SuspendInjectedThreads(process));
            EXPECT_FALSE(suspender->TerminateInjectedThreads(process));
        } else {
            ASSERT_TRUE(suspender->Suspend(process, false));
            EXPECT_FALSE(suspender->Terminate(process));
        }
        EXPECT_TRUE(suspender->HoldsInjectedCodeToEnd(process));
        EXPECT_TRUE(log_.ContainsSubstring("stay held while the service runs: they cannot be ended alone, so the "
                                           "process is ended when the service stops"));
        EXPECT_EQ(record->Calls(), CallsOn(process, {"InjectedCodeHeld # held"}));
        EXPECT_FALSE(child.Wait(std::chrono::milliseconds(50))) << "the host runs while the service does";

        suspender->ResumeAll();
        EXPECT_TRUE(child.Wait(std::chrono::seconds(10))) << "the host is ended, never its code let go";
        EXPECT_EQ(api_->CallNames(), (std::vector<std::string>{"VardenoSuspendProcessInjectedThreads",
                                                               "VardenoTerminateProcessInjectedThreads"}));
        EXPECT_TRUE(log_.ContainsSubstring("as the service lets go of what it holds: its injected threads, which a "
                                           "decision asked to end, cannot be ended alone"));
        EXPECT_FALSE(log_.ContainsSubstring("resumed successfully"));
        EXPECT_EQ(record->Calls(), CallsOn(process, {"InjectedCodeHeld # held", "Remove #"}))
            << "the host stays noted: the record keeps it for what is held";
        EXPECT_FALSE(suspender->IsHeld(process));
        api_->SetStatus("VardenoTerminateProcessInjectedThreads", 0);
    }
}

// The user's allow gives the holds back: the code runs again, and the host is not ended.
TEST_F(ProcessSuspenderTest, InjectedCodeHeldToEndThatIsLetGoIsNoLongerEnded)
{
    const ProcessInfo process = Known(51, 4245);
    auto record = std::make_shared<Testing::RecordingSuspensionRecord>();
    Windows::ProcessSuspender suspender(session_, api_, 5000, processes_, std::make_shared<UnendingProcesses>(),
                                        record);
    api_->SetStatus("VardenoTerminateProcessInjectedThreads", 50);
    ASSERT_TRUE(suspender.SuspendInjectedThreads(process));
    ASSERT_TRUE(suspender.SuspendInjectedThreads(process));
    EXPECT_FALSE(suspender.TerminateInjectedThreads(process));
    EXPECT_TRUE(suspender.ResumeInjectedThreads(process));
    EXPECT_TRUE(suspender.HoldsInjectedCodeToEnd(process)) << "one hold is left";
    EXPECT_TRUE(suspender.ResumeInjectedThreads(process));
    EXPECT_FALSE(suspender.HoldsInjectedCodeToEnd(process));
    EXPECT_EQ(record->Calls(),
              CallsOn(process, {"InjectedCodeHeld # held", "InjectedCodeHeld # let go", "Remove #"}))
        << "nothing of it is held any more: the record forgets the hold";
    api_->ClearCalls();
    suspender.ResumeAll();
    EXPECT_TRUE(api_->Calls().empty());
    EXPECT_FALSE(log_.ContainsSubstring("Ending process"));
}

// Every hold of a host's injected threads is counted, whoever took it: each resume gives one
// back, only the last says the threads were resumed, one with none held asks the driver nothing,
// and the final ResumeAll gives back what is still held.
TEST_F(ProcessSuspenderTest, EachHoldOfInjectedThreadsIsGivenBackOnceAndOnlyTheLastResumes)
{
    const ProcessInfo process = Known(52, 4246);
    processes_.injectedThreadsByTarget = InjectedThreads{{4300, Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::InternalTag>(53)}};
    auto suspender = MakeSuspender(std::make_shared<UnendingProcesses>());
    ASSERT_TRUE(suspender->SuspendInjectedThreads(process));
    ASSERT_TRUE(suspender->Suspend(process, false));
    ASSERT_TRUE(suspender->SuspendInjectedThreads(process));
    ASSERT_TRUE(suspender->SuspendInjectedThreads(process));
    const auto resumedLines = [&] {
        const auto messages = log_.Messages();
        return std::count_if(messages.begin(), messages.end(), [](const std::string& line) {
            return line.find("resumed successfully") != std::string::npos;
        });
    };
    EXPECT_TRUE(log_.ContainsSubstring("suspended once more: 4 holds keep them held"));
    EXPECT_TRUE(suspender->ResumeInjectedThreads(process));
    EXPECT_EQ(resumedLines(), 0) << "three holds keep them held";
    EXPECT_TRUE(log_.ContainsSubstring("one hold given back, 3 keep them held"));
    EXPECT_TRUE(suspender->ResumeInjectedThreads(process));
    EXPECT_TRUE(suspender->ResumeInjectedThreads(process));
    EXPECT_TRUE(suspender->ResumeInjectedThreads(process));
    EXPECT_EQ(resumedLines(), 1);
    EXPECT_FALSE(suspender->IsHeld(process));
    api_->ClearCalls();
    EXPECT_TRUE(suspender->ResumeInjectedThreads(process));
    EXPECT_TRUE(api_->Calls().empty()) << "nothing held: nothing asked";
    EXPECT_TRUE(log_.ContainsSubstring("are not held: nothing to resume"));

    ASSERT_TRUE(suspender->SuspendInjectedThreads(process));
    ASSERT_TRUE(suspender->SuspendInjectedThreads(process));
    api_->ClearCalls();
    suspender.reset();
    EXPECT_EQ(api_->CallNames(), (std::vector<std::string>{"VardenoResumeProcessInjectedThreads",
                                                           "VardenoResumeProcessInjectedThreads"}))
        << "the end gives back the holds the driver calls took";
    EXPECT_EQ(resumedLines(), 2);
}

TEST_F(ProcessSuspenderTest, QuarantineMovesTheImageIntoAnOwnerOnlyFolderAndKeepsEarlierSamples)
{
    const fs::path drive = root_.Path() / "d";
    fs::create_directories(drive / "x");
    ASSERT_EQ(Morvane::Platform::Fs::AddVolume({L'D', L"\\Device\\HarddiskVolume9", drive, 3u}), 0u);
    const ProcessInfo process = Record(51, 4245, L"D:\\x\\a.exe");
    auto suspender = MakeSuspender();
    const fs::path quarantine = drive / "Morvane Tervalis Storage" / "Quarantine";

    std::ofstream(drive / "x" / "a.exe") << "first sample";
    fs::permissions(drive / "x" / "a.exe", fs::perms(0755));
    ASSERT_TRUE(suspender->QuarantineProcessImage(process));
    EXPECT_FALSE(fs::exists(drive / "x" / "a.exe"));
    EXPECT_EQ(Morvane::Testing::ReadFileText(quarantine / "a.exe"), "first sample");
    EXPECT_EQ(fs::status(quarantine / "a.exe").permissions(), fs::perms(0644)) << "no execute bits";
    EXPECT_EQ(fs::status(quarantine).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(quarantine.parent_path()).permissions(), fs::perms(0700));
    EXPECT_TRUE(log_.Contains("Successfully quarantined " + Hashed(process) +
                              " -> \"D:\\Morvane Tervalis Storage\\Quarantine\\a.exe\""))
        << testing::PrintToString(log_.Messages());

    std::ofstream(drive / "x" / "a.exe") << "second sample";
    ASSERT_TRUE(suspender->QuarantineProcessImage(process));
    EXPECT_EQ(Morvane::Testing::ReadFileText(quarantine / "a.exe"), "first sample") << "the earlier sample stays";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(quarantine)) {
        names.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(names.size(), 2u);
    const std::string second = names[0] == "a.exe" ? names[1] : names[0];
    EXPECT_TRUE(second.rfind("a.", 0) == 0 && second.size() > 6 && second.substr(second.size() - 4) == ".exe") << second;
    EXPECT_EQ(Morvane::Testing::ReadFileText(quarantine / second), "second sample");
}

TEST_F(ProcessSuspenderTest, QuarantineFailuresAreLoggedAndAnsweredFalse)
{
    auto suspender = MakeSuspender();
    ProcessInfo noImage = Record(52, 4246, L"");
    EXPECT_FALSE(suspender->QuarantineProcessImage(noImage));
    EXPECT_TRUE(log_.Contains("Can't quarantine " + Hashed(noImage)));

    fs::create_directories(root_.Path() / "drives" / "C");
    const ProcessInfo missing = Record(53, 4247, L"C:\\x\\gone.exe");
    EXPECT_FALSE(suspender->QuarantineProcessImage(missing));
    EXPECT_TRUE(log_.Contains("Failed to quarantine " + Hashed(missing) + " (" +
                              Morvane::Dravik::Logging::ToUtf8(Morvane::Dravik::Common::Windows::GetWin32ErrorText(2)) +
                              ")"))
        << testing::PrintToString(log_.Messages());

    const ProcessInfo noDrive = Record(54, 4248, L"Q:\\x\\a.exe");
    EXPECT_FALSE(suspender->QuarantineProcessImage(noDrive));
    EXPECT_TRUE(log_.Contains("Failed to create \"Q:\\Morvane Tervalis Storage\\Quarantine\" (win32:3); quarantining "
                              "suspicious process will fail"))
        << testing::PrintToString(log_.Messages());
}

// The suspension record: a process is noted before it is stopped, and forgotten once no longer
// held in any way; Adopt takes over a process an earlier run left stopped.
TEST_F(ProcessSuspenderTest, AWholeStopIsNotedBeforeItHappensAndForgottenWhenTheProcessIsNoLongerHeld)
{
    struct Case {
        const char* name;
        std::function<bool(Windows::ProcessSuspender&, const ProcessInfo&)> release;
        // An end by itself leaves the record to keep what the decision on it may still owe.
        const char* forgotten = "Remove #";
    };
    const Case cases[] = {
        {"resumed", [](auto& suspender, const ProcessInfo& process) { return suspender.Resume(process); }},
        {"terminated", [](auto& suspender, const ProcessInfo& process) { return suspender.Terminate(process); }},
        {"ended",
         [](auto& suspender, const ProcessInfo& process) {
             suspender.OnProcessStateChanged(process, ProcessState::Stopped);
             return true;
         },
         "EndedWhileHeld #"},
        {"resumed at the suspender's end",
         [](auto& suspender, const ProcessInfo&) {
             suspender.ResumeAll();
             return true;
         }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        ChildProcess child({"sleep", "60"});
        const ProcessInfo process = Known(child);
        auto record = std::make_shared<Testing::RecordingSuspensionRecord>();
        char stateWhenNoted = '?';
        record->onAdd = [&](const ProcessInfo&) { stateWhenNoted = child.State(); };
        Windows::ProcessSuspender suspender(session_, api_, 5000, processes_, nullptr, record);

        ASSERT_TRUE(suspender.Suspend(process, true));
        ASSERT_TRUE(WaitForState(child, 'T'));
        EXPECT_NE(stateWhenNoted, 'T');
        EXPECT_TRUE(suspender.Suspend(process, true));
        EXPECT_EQ(record->Calls(), CallsOn(process, {"Add # unknown", "Stopped #"}))
            << "noted once, and that the stop went through";
        ASSERT_TRUE(item.release(suspender, process));
        EXPECT_EQ(record->Calls(), CallsOn(process, {"Add # unknown", "Stopped #", item.forgotten}));
    }
}

TEST_F(ProcessSuspenderTest, AStopThatFailsIsForgottenAndARecordThatCannotBeWrittenStopsNothing)
{
    ChildProcess child({"sleep", "60"});
    const ProcessInfo process = Known(child);
    auto record = std::make_shared<Testing::RecordingSuspensionRecord>();
    {
        Windows::ProcessSuspender failing(session_, api_, 5000, processes_, std::make_shared<UnstoppableProcesses>(),
                                          record);
        EXPECT_FALSE(failing.Suspend(process, true));
        EXPECT_EQ(record->Calls(), CallsOn(process, {"Add # unknown", "Remove #"}));
    }
    record->ClearCalls();
    record->writable = false;
    Windows::ProcessSuspender suspender(session_, api_, 5000, processes_, nullptr, record);
    EXPECT_TRUE(suspender.Suspend(process, true));
    EXPECT_TRUE(WaitForState(child, 'T'));
    EXPECT_EQ(record->Calls(), CallsOn(process, {"Add # unknown", "Stopped #"}));
}

// A process that ended while the collection still has it running (its end not told yet, or never),
// and another process on its pid now, stopped by its own user: the suspender acts on the ended
// process only through the driver's id of it, so nothing reaches the pid's holder. A stop and an
// end are answered as for a process that does not exist; a resume of what an earlier run left
// stopped fails and sends nothing.
TEST_F(ProcessSuspenderTest, AnEndedProcessWhoseEndIsNotToldIsNeverReachedThroughItsPid)
{
    ChildProcess holder({"sleep", "60"});
    const auto pid = static_cast<std::uint32_t>(holder.Pid());
    const std::uint64_t holderId = Morvane::Platform::RunningProcessId(pid).value();
    // The process that held the pid before: the same pid, an earlier start.
    const ProcessInfo ended =
        Known(Morvane::Platform::ComposeProcessId(Morvane::Platform::StartTicksOfProcessId(holderId) - 1, pid), pid);
    ASSERT_EQ(::kill(holder.Pid(), SIGSTOP), 0);  // by its own user
    ASSERT_TRUE(WaitForState(holder, 'T'));
    auto record = std::make_shared<Testing::RecordingSuspensionRecord>();
    Windows::ProcessSuspender suspender(session_, api_, 5000, processes_, nullptr, record);

    EXPECT_EQ(suspender.WhyProtected(ended), std::nullopt);
    EXPECT_TRUE(suspender.Suspend(ended, true));
    EXPECT_TRUE(log_.Contains("Not suspending process " + Plain(ended) + " because it does not exist."));
    EXPECT_FALSE(suspender.IsHeld(ended));
    EXPECT_TRUE(suspender.Terminate(ended));
    EXPECT_TRUE(log_.Contains("Not terminating process " + Plain(ended) + " because it does not exist."));
    suspender.Adopt(ended);  // an earlier run's record named it
    EXPECT_FALSE(suspender.Resume(ended));
    suspender.ResumeAll();

    EXPECT_FALSE(holder.Wait(std::chrono::milliseconds(0))) << "the pid's holder was ended";
    EXPECT_EQ(holder.State(), 'T') << "the pid's holder was continued";
    EXPECT_FALSE(log_.ContainsSubstring("successfully"));
    EXPECT_TRUE(api_->CallNames().empty());
    ::kill(holder.Pid(), SIGCONT);
}

TEST_F(ProcessSuspenderTest, AnAdoptedProcessIsResumedAndTerminatedAsIfSuspendedHere)
{
    ChildProcess child({"sleep", "60"});
    ASSERT_EQ(::kill(child.Pid(), SIGSTOP), 0);  // by an earlier run
    ASSERT_TRUE(WaitForState(child, 'T'));
    const ProcessInfo process = Known(child);
    auto record = std::make_shared<Testing::RecordingSuspensionRecord>();
    Windows::ProcessSuspender suspender(session_, api_, 5000, processes_, nullptr, record);
    EXPECT_FALSE(suspender.Resume(process)) << "not taken over yet";

    suspender.Adopt(process);
    EXPECT_EQ(child.State(), 'T') << "adopting changes nothing of the process";
    ASSERT_TRUE(suspender.Resume(process));
    EXPECT_TRUE(WaitForState(child, 'T', false));
    EXPECT_EQ(record->Calls(), CallsOn(process, {"Add # unknown", "Stopped #", "Remove #"}))
        << "held by this run: its stop went through";

    ASSERT_EQ(::kill(child.Pid(), SIGSTOP), 0);
    ASSERT_TRUE(WaitForState(child, 'T'));
    suspender.Adopt(process);
    ASSERT_TRUE(suspender.Terminate(process));
    EXPECT_TRUE(child.Wait(std::chrono::seconds(10)));
}

// Injected threads recorded by the driver stand-in, suspended, resumed and terminated through the
// real driver API library.
class InjectedThreadsThroughStandInTest : public Testing::DriverStandIn {
protected:
    void TearDown() override
    {
        suspender_.reset();
        StopAndDeleteSession();
        Testing::DriverStandIn::TearDown();
    }

    // Serves the stand-in with a session and makes the suspender over it; the target's main
    // thread recorded as injected into it, the target known to the collection.
    ProcessInfo SuspenderAndInjectedTarget(const ChildProcess& target)
    {
        ServeInProcessWithSession(VARDENO_DRIVER_API_LIBRARY, nullptr, L"C:\\Recovered");
        suspender_ = std::make_unique<Windows::ProcessSuspender>(session_, api_, 5000, processes_);
        const auto pid = static_cast<std::uint32_t>(target.Pid());
        const auto id = Morvane::Platform::RunningProcessId(pid).value();
        const ProcessInfo process = Record(id, pid);
        processes_.AddProcess(process);
        InProcess().Filter().RecordRemoteThread(777, id, pid, 0);
        return process;
    }

    Testing::RecordingProcessInfoCollection processes_;
    std::unique_ptr<Windows::ProcessSuspender> suspender_;
};

TEST_F(InjectedThreadsThroughStandInTest, TheDriverSuspendsAndResumesTheInjectedThreadAloneAndCannotEndIt)
{
    ChildProcess target({"sleep", "60"});
    const ProcessInfo process = SuspenderAndInjectedTarget(target);
    ASSERT_FALSE(HasFatalFailure());
    const auto lastOperation = [&] {
        const auto records = InProcess().Filter().InjectedThreads();
        return records.empty() ? std::nullopt : records.front().lastOperation;
    };

    // The thread alone is held ("t", tracing stop), not its process ("T").
    ASSERT_TRUE(suspender_->Suspend(process, false));
    EXPECT_TRUE(WaitForState(target, 't'));
    EXPECT_EQ(lastOperation(), Morvane::Kernel::Vardeno::Dll::InjectedThreadOperation::Suspend);
    ASSERT_TRUE(suspender_->Resume(process));
    EXPECT_TRUE(WaitForState(target, 't', false));
    EXPECT_EQ(lastOperation(), Morvane::Kernel::Vardeno::Dll::InjectedThreadOperation::Resume);

    // Linux cannot end one thread of another process: the termination fails, the process lives
    // on, and the record stays so that the held thread is resumed later.
    ASSERT_TRUE(suspender_->Suspend(process, false));
    EXPECT_FALSE(suspender_->Terminate(process));
    EXPECT_EQ(lastOperation(), Morvane::Kernel::Vardeno::Dll::InjectedThreadOperation::Terminate);
    EXPECT_FALSE(target.Wait(std::chrono::milliseconds(200))) << "the process has ended";
    EXPECT_TRUE(suspender_->Resume(process)) << "the failed termination forgot the record";
    EXPECT_TRUE(WaitForState(target, 't', false));
}

// Through the real library: code that could not be ended stays held (the process runs on), and
// the suspender's end takes the process along rather than let the code go.
TEST_F(InjectedThreadsThroughStandInTest, HeldCodeThatCouldNotBeEndedGoesWithItsProcessAtTheEnd)
{
    ChildProcess target({"sleep", "60"});
    const ProcessInfo process = SuspenderAndInjectedTarget(target);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(suspender_->Suspend(process, false));
    EXPECT_FALSE(suspender_->Terminate(process));
    EXPECT_TRUE(WaitForState(target, 't'));
    EXPECT_FALSE(target.Wait(std::chrono::milliseconds(100))) << "the process runs on";
    suspender_->ResumeAll();
    EXPECT_TRUE(target.Wait(std::chrono::seconds(10)));
}

// A thread another process traces (a debugger, or the code's injector) cannot be held: the
// suspension fails and says why, nothing is held, and once the tracer lets go the next
// suspension holds the thread, and one resume lets it go.
TEST_F(InjectedThreadsThroughStandInTest, AThreadAnotherProcessTracesIsNotHeldUntilItIsLetGo)
{
    ChildProcess target({"sleep", "60"});
    const ProcessInfo process = SuspenderAndInjectedTarget(target);
    ASSERT_FALSE(HasFatalFailure());
    ScopedLogCapture log;
    Morvane::Testing::ThreadDebugger debugger(target.Pid());
    ASSERT_TRUE(debugger.Tracing());

    EXPECT_FALSE(suspender_->Suspend(process, false));
    EXPECT_FALSE(suspender_->SuspendInjectedThreads(process));
    EXPECT_FALSE(suspender_->IsHeld(process));
    EXPECT_TRUE(log.ContainsSubstring("Failed to suspend injected threads of process " + Plain(process) +
                                      ": another process (a debugger, or the code's injector) traces one of them, so "
                                      "none of them is held"))
        << testing::PrintToString(log.Messages());
    EXPECT_FALSE(log.ContainsSubstring("suspended successfully"));

    ASSERT_TRUE(debugger.Release());
    ASSERT_TRUE(suspender_->Suspend(process, false));
    EXPECT_TRUE(WaitForState(target, 't'));
    ASSERT_TRUE(suspender_->Resume(process));
    EXPECT_TRUE(WaitForState(target, 't', false)) << "one hold was taken, and given back";
    EXPECT_FALSE(suspender_->IsHeld(process));
}

// The library counts the stops of each thread: injected threads suspended twice (a process
// detected twice) run again after one resume, and the process is held until then.
TEST_F(InjectedThreadsThroughStandInTest, InjectedThreadsSuspendedTwiceRunAgainAfterOneResume)
{
    ChildProcess target({"sleep", "60"});
    const ProcessInfo process = SuspenderAndInjectedTarget(target);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_FALSE(suspender_->IsHeld(process));
    ASSERT_TRUE(suspender_->Suspend(process, false));
    ASSERT_TRUE(suspender_->Suspend(process, false));
    EXPECT_TRUE(WaitForState(target, 't'));
    EXPECT_TRUE(suspender_->IsHeld(process));
    ASSERT_TRUE(suspender_->Resume(process));
    EXPECT_TRUE(WaitForState(target, 't', false)) << "every stop was given back";
    EXPECT_FALSE(suspender_->IsHeld(process));
}

}  // namespace
