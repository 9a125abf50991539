// Injected threads: the driver's two requests, then the library's own work on each thread.

#include "kernel/win/vardeno/dll/tests/CallbackRecorder.h"
#include "kernel/win/vardeno/dll/tests/StandInTest.h"
#include "kernel/win/vardeno/dll/ThreadTracer.h"
#include "platform/process/DriverProcessId.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/ProcFiles.h"

#include "common/testing/KernelThread.h"
#include "common/testing/ThreadDebugger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawn below uses it to hand the test's
// environment to the child.
extern char** environ;

namespace Morvane::Kernel::Vardeno::Dll::Testing {
namespace {

using Platform::Device::ControlAnswer;

// Threads whose open and action answer as the test scripts them; every call is noted.
class ScriptedThreads final : public ThreadControlInterface {
public:
    // Statuses answered for one thread. An empty script succeeds throughout, {87, 0} fails the
    // open, and {0, 5} opens but refuses the action.
    struct Script {
        std::uint32_t open = 0;
        std::uint32_t action = 0;
    };

    explicit ScriptedThreads(std::map<std::uint32_t, Script> script) : script_(std::move(script)) {}

    std::uint32_t Open(std::uint32_t threadId, std::uint32_t access, std::uint64_t& handle) override
    {
        // The access is noted as a number because the expected lists check it too: 2 for
        // suspending and resuming, 1 for terminating.
        calls.push_back("open " + std::to_string(threadId) + " access " + std::to_string(access));
        // The thread id doubles as the handle, which lets Act find the script again from the
        // handle alone.
        handle = threadId;
        // Indexing adds an empty script for a thread that has none, so an unexpected open succeeds
        // here and shows up in the noted calls instead.
        return script_[threadId].open;
    }
    std::uint32_t Suspend(std::uint64_t handle) override { return Act("suspend", handle); }
    std::uint32_t Resume(std::uint64_t handle) override { return Act("resume", handle); }
    std::uint32_t Terminate(std::uint64_t handle) override { return Act("terminate", handle); }
    // Closes are noted so that the expected lists can require one for each successful open and
    // none after a failed one.
    void Close(std::uint64_t handle) override { calls.push_back("close " + std::to_string(handle)); }

    std::vector<std::string> calls;

private:
    // The three operations share one scripted status, so a thread scripted with 170 would refuse a
    // resume as well as a suspension.
    std::uint32_t Act(const char* action, std::uint64_t handle)
    {
        calls.push_back(std::string(action) + " " + std::to_string(handle));
        return script_[static_cast<std::uint32_t>(handle)].action;
    }

    std::map<std::uint32_t, Script> script_;
};

// Builds a successful answer whose output is the words as raw bytes: {2, 7, 9} gives a length of
// 12 and twelve bytes of output.
ControlAnswer WordsAnswer(const std::vector<std::uint32_t>& words)
{
    ControlAnswer answer{0, static_cast<std::uint32_t>(words.size() * 4), std::vector<std::byte>(words.size() * 4)};
    std::memcpy(answer.output.data(), words.data(), answer.output.size());
    return answer;
}

using InjectedThreadsTest = StandInTest;

TEST_F(InjectedThreadsTest, EveryThreadIsHandledAndTheFirstRealFailureAnswers)
{
    using Script = ScriptedThreads::Script;
    enum class Operation { Suspend, Resume, Terminate };
    struct Case {
        const char* name;
        Operation operation;
        std::map<std::uint32_t, Script> threads;
        std::uint32_t status;
        std::vector<std::string> calls;
    };
    // The rules behind the rows: an open that fails with 87 means the thread is gone and is
    // skipped; 5 counts as success for a suspension but as failure for a termination; a failure
    // does not stop the walk over the remaining threads. After 170, threads 1 and 3 are opened
    // anew and resumed, while thread 2, which was not held, is left alone.
    const Case cases[] = {
        {"the second thread has ended", Operation::Suspend,
         {{1, {}}, {2, {87, 0}}, {3, {}}},
         0,
         {"open 1 access 2", "suspend 1", "close 1", "open 2 access 2", "open 3 access 2", "suspend 3", "close 3"}},
        {"a refused termination", Operation::Terminate,
         {{1, {}}, {2, {0, 5}}},
         5,
         {"open 1 access 1", "terminate 1", "close 1", "open 2 access 1", "terminate 2", "close 2"}},
        {"a refused suspension is no failure", Operation::Suspend, {{1, {}}, {2, {0, 5}}}, 0,
         {"open 1 access 2", "suspend 1", "close 1", "open 2 access 2", "suspend 2", "close 2"}},
        {"a thread traced by another process fails the suspension, and the one held beside it is let go",
         Operation::Suspend,
         {{1, {}}, {2, {0, 170}}, {3, {}}},
         170,
         {"open 1 access 2", "suspend 1", "close 1", "open 2 access 2", "suspend 2", "close 2", "open 3 access 2",
          "suspend 3", "close 3", "open 1 access 2", "resume 1", "close 1", "open 3 access 2", "resume 3",
          "close 3"}},
        {"the first of two failures", Operation::Resume, {{1, {0, 31}}, {2, {0, 5}}}, 31,
         {"open 1 access 2", "resume 1", "close 1", "open 2 access 2", "resume 2", "close 2"}},
        {"a thread that may not be opened", Operation::Terminate, {{1, {5, 0}}, {2, {}}}, 5,
         {"open 1 access 1", "open 2 access 1", "terminate 2", "close 2"}},
    };
    const VardenoGuid id = NewSession();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list answer starts with its count, followed by the ids: three threads give {3, 1, 2,
        // 3}.
        std::vector<std::uint32_t> list{static_cast<std::uint32_t>(c.threads.size())};
        // The map iterates in ascending order of id, which is the order the expected calls are
        // written in.
        for (const auto& [thread, script] : c.threads) {
            list.push_back(thread);
        }
        // Requests noted for an earlier case would break the check below that exactly one list
        // request was sent.
        recorder.Clear();
        recorder.SetAnswer([&](const SentRequest& request) -> std::optional<ControlAnswer> {
            if (request.code == Code(RequestCode::GetNumberOfProcessInjectedThreads)) {
                // This answers the first of the two requests; the library sizes the buffer for the
                // second one from it.
                return WordsAnswer({static_cast<std::uint32_t>(c.threads.size())});
            }
            if (request.code == Code(RequestCode::GetProcessInjectedThreads)) {
                return WordsAnswer(list);
            }
            return std::nullopt;
        });
        auto threads = std::make_shared<ScriptedThreads>(c.threads);
        // A new object for each case starts with no calls noted. The test keeps its own reference
        // so that it can read them afterwards.
        device->SetThreadControl(threads);
        std::uint32_t status = 0;
        // Suspend is the starting value, so the first branch of the switch need not set it.
        InjectedThreadOperation sent = InjectedThreadOperation::Suspend;
        switch (c.operation) {
        case Operation::Suspend:
            status = VardenoSuspendProcessInjectedThreads(&id, 900);
            break;
        case Operation::Resume:
            status = VardenoResumeProcessInjectedThreads(&id, 900);
            sent = InjectedThreadOperation::Resume;
            break;
        case Operation::Terminate:
            status = VardenoTerminateProcessInjectedThreads(&id, 900);
            sent = InjectedThreadOperation::Terminate;
            break;
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(threads->calls, c.calls);
        const auto listRequests = recorder.Requests(Code(RequestCode::GetProcessInjectedThreads));
        // Stops the test before the first element is read from a list that might be empty.
        ASSERT_EQ(listRequests.size(), 1u);
        const auto block = BlockOf<Request::ProcessInjectedThreads>(listRequests[0]);
        EXPECT_EQ(block.Operation.Get(), static_cast<std::uint32_t>(sent));
        EXPECT_EQ(block.ProcessId.Get(), 900u);
        // The count learned from the first request has to travel in the second one.
        EXPECT_EQ(block.Count.Get(), c.threads.size());
        // Four bytes for each id and four for the leading count: three threads need 16 bytes.
        EXPECT_EQ(listRequests[0].outputCapacity, c.threads.size() * 4 + 4);
    }
}

TEST_F(InjectedThreadsTest, NothingIsTouchedWithoutAListOfThreads)
{
    const VardenoGuid id = NewSession();
    auto threads = std::make_shared<ScriptedThreads>(std::map<std::uint32_t, ScriptedThreads::Script>{});
    device->SetThreadControl(threads);
    struct Case {
        const char* name;
        std::optional<ControlAnswer> count;
        std::optional<ControlAnswer> list;
        std::uint32_t status;
        std::size_t listRequests;
    };
    // In the first two rows the list is not requested at all: a count of 0 is a success with
    // nothing to do, and a refused count passes its status through. In the third the refused list
    // does the same with 31, after one list request.
    const Case cases[] = {
        {"no injected threads", WordsAnswer({0}), std::nullopt, 0, 0},
        {"the count refused", StatusAnswer(1168), std::nullopt, 1168, 0},
        {"the list refused", WordsAnswer({2}), StatusAnswer(31), 31, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.Clear();
        recorder.SetAnswer([&](const SentRequest& request) -> std::optional<ControlAnswer> {
            if (request.code == Code(RequestCode::GetNumberOfProcessInjectedThreads)) {
                return c.count;
            }
            if (request.code == Code(RequestCode::GetProcessInjectedThreads)) {
                return c.list;
            }
            return std::nullopt;
        });
        EXPECT_EQ(VardenoTerminateProcessInjectedThreads(&id, 900), c.status);
        EXPECT_EQ(recorder.Requests(Code(RequestCode::GetProcessInjectedThreads)).size(), c.listRequests);
        // The calls are not cleared between cases, so an empty list here covers the earlier cases
        // as well.
        EXPECT_TRUE(threads->calls.empty());
    }
    const VardenoGuid unknown{};
    EXPECT_EQ(VardenoSuspendProcessInjectedThreads(&unknown, 900), 2u);

    // The list request's own checks.
    recorder.Clear();
    // The first word is the count, and the other two are room for that many ids: 4 + 2 * 4 = 12
    // bytes.
    std::uint32_t words[3] = {2, 0, 0};
    auto* buffer = reinterpret_cast<ProcessInjectedThreadsInformation*>(words);
    // One byte short of the 12 needed: the call answers 122 and writes the required size back.
    std::uint32_t size = 11;
    EXPECT_EQ(device->GetProcessInjectedThreads(IdOf(id), 1, InjectedThreadOperation::Suspend, buffer, size), 122u);
    EXPECT_EQ(size, 12u);
    // The size is now 12, left by the call before, so the missing buffer alone accounts for the
    // 87.
    EXPECT_EQ(device->GetProcessInjectedThreads(IdOf(id), 1, InjectedThreadOperation::Suspend, nullptr, size), 87u);
    // With a count of zero there is nothing to ask for, and the call succeeds at once.
    words[0] = 0;
    EXPECT_EQ(device->GetProcessInjectedThreads(IdOf(id), 1, InjectedThreadOperation::Suspend, buffer, size), 0u);
    // The recorder was cleared before these calls, so this shows that each was answered without a
    // request to the driver.
    EXPECT_TRUE(recorder.Requests().empty());
}

// A real process of four threads, one of them recorded as injected into it.
class RealThreadsTest : public StandInTest {
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        char program[] = VARDENO_THREAD_TARGET;
        char* arguments[] = {program, nullptr};
        ASSERT_EQ(posix_spawn(&child, program, nullptr, nullptr, arguments, environ), 0);
        // The child starts its threads in its own time, so they are polled for; the deadline keeps
        // a broken target from hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Threads().size() < 4 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(Threads().size(), 4u);
        // The ids are sorted, so this is the highest. The check that follows makes sure it is not
        // the main thread, whose id equals the process id.
        injected = Threads().back();
        ASSERT_NE(injected, static_cast<std::uint32_t>(child));
        target = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(child)).value_or(0);
        // The test process is recorded as the injector. Without this record the driver would have
        // no injected thread to list for the child.
        driver.Filter().RecordRemoteThread(
            Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(::getpid())).value_or(0), Target(),
            injected, 0);
    }
    void TearDown() override
    {
        // Zero means there is no child to end, as after a test that has collected it already. The
        // guard matters: kill with process id 0 would signal the test's own process group.
        if (child > 0) {
            ::kill(child, SIGKILL);
            int status = 0;
            EXPECT_EQ(::waitpid(child, &status, 0), child);
            // A child that crashed or exited earlier would show another status, so this also
            // checks that the test left it alive until the kill.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "ended by the test, status " << status;
        }
        StandInTest::TearDown();
    }

    // The driver's id of the child.
    std::uint64_t Target() const { return target; }

    std::vector<std::uint32_t> Threads() const
    {
        std::vector<std::uint32_t> threads;
        // With the error code, a process that no longer has a task directory gives an empty list
        // instead of an exception.
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/task", error)) {
            threads.push_back(static_cast<std::uint32_t>(std::stoul(entry.path().filename().string())));
        }
        // Directory order is not guaranteed. Sorting allows direct comparison with Running and
        // AllBut, and makes the last element the highest id.
        std::sort(threads.begin(), threads.end());
        return threads;
    }

    std::string TaskFile(std::uint32_t thread, const char* name) const
    {
        const std::string path = "/proc/" + std::to_string(child) + "/task/" + std::to_string(thread) + "/" + name;
        return Platform::ProcFiles::Read(path.c_str()).value_or("");
    }

    // "t" while held by a tracer, "T" when its process is stopped, else "S" or "R".
    char State(std::uint32_t thread) const
    {
        const auto stat = Platform::ProcFiles::ParseStat(TaskFile(thread, "stat"));
        // A thread whose stat cannot be read or parsed gives '?', so a thread that is gone also
        // counts as no longer held in the checks against 't'.
        return stat ? stat->state : '?';
    }

    std::uint64_t Wakes(std::uint32_t thread) const
    {
        const std::string status = TaskFile(thread, "status");
        // This counter grows when a thread gives up the processor by itself, as a thread that
        // keeps sleeping and waking does; it stands still while the thread is held.
        const auto field = Platform::ProcFiles::StatusField(status, "voluntary_ctxt_switches");
        return field ? std::stoull(std::string(*field)) : 0;
    }

    // The threads that went on waking over half a second: a loaded machine may leave a thread
    // that runs unscheduled for a tenth of one.
    std::vector<std::uint32_t> Running() const
    {
        // Keyed by id, so the result comes out sorted and can be compared with Threads directly.
        std::map<std::uint32_t, std::uint64_t> before;
        for (const std::uint32_t thread : Threads()) {
            before[thread] = Wakes(thread);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::vector<std::uint32_t> running;
        for (const auto& [thread, wakes] : before) {
            // A thread that ended during the pause reads as 0 wakes, which is not above its
            // earlier count, so it is not reported as running.
            if (Wakes(thread) > wakes) {
                running.push_back(thread);
            }
        }
        return running;
    }

    std::vector<std::uint32_t> AllBut(std::uint32_t thread) const
    {
        std::vector<std::uint32_t> others = Threads();
        std::erase(others, thread);
        return others;
    }

    pid_t child = 0;
    std::uint32_t injected = 0;
    std::uint64_t target = 0;
};

TEST_F(RealThreadsTest, OnlyTheInjectedThreadIsSuspendedResumedAndNeverTheProcessEnded)
{
    const VardenoGuid id = NewSession();
    // The baseline: all four threads must wake by themselves, or the later comparisons would say
    // nothing about which one is held.
    ASSERT_EQ(Running(), Threads());

    EXPECT_EQ(VardenoSuspendProcessInjectedThreads(&id, Target()), 0u);
    // A lowercase t is a hold on this one thread; an uppercase T would mean that the whole process
    // had been stopped.
    EXPECT_EQ(State(injected), 't');
    EXPECT_EQ(Running(), AllBut(injected)) << "the other threads run on";

    EXPECT_EQ(VardenoResumeProcessInjectedThreads(&id, Target()), 0u);
    EXPECT_NE(State(injected), 't');
    EXPECT_EQ(Running(), Threads());

    // Linux cannot end the one thread: the call fails, says why, and the process lives on whole.
    TraceCapture traces;
    EXPECT_EQ(VardenoTerminateProcessInjectedThreads(&id, Target()), 50u);
    EXPECT_EQ(traces.Count(L"cannot be ended alone on Linux", L"E"), 1u);
    // The driver noted the termination although the call failed, because its request goes out
    // before the library works on the threads.
    EXPECT_EQ(driver.Filter().InjectedThreads().front().lastOperation, InjectedThreadOperation::Terminate);
    int status = 0;
    // With WNOHANG, a result of 0 means that the child exists and has not ended.
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the process has not ended";
    EXPECT_EQ(Threads().size(), 4u);
    EXPECT_EQ(Running(), Threads());

    // A suspended thread stays held until resumed as often; the process never stops as a whole.
    EXPECT_EQ(VardenoSuspendProcessInjectedThreads(&id, Target()), 0u);
    // Holds are counted: two suspensions and one resume leave one hold, and the second resume
    // releases the thread.
    EXPECT_EQ(VardenoSuspendProcessInjectedThreads(&id, Target()), 0u);
    EXPECT_EQ(VardenoResumeProcessInjectedThreads(&id, Target()), 0u);
    EXPECT_EQ(State(injected), 't');
    EXPECT_EQ(Running(), AllBut(injected));
    EXPECT_EQ(VardenoResumeProcessInjectedThreads(&id, Target()), 0u);
    EXPECT_EQ(Running(), Threads());
}

// A thread that another process traces (a debugger, or the process that injected it) cannot be
// held: the suspension fails with 170 (busy), never the 5 that a suspension takes for success,
// and the other injected thread it held on the way is let go again. Once the tracer lets go, the
// next suspension holds both.
TEST_F(RealThreadsTest, AThreadAnotherProcessTracesFailsTheSuspensionUntilItIsLetGo)
{
    const VardenoGuid id = NewSession();
    struct Case {
        const char* name;
        std::uint32_t traced;
        bool byItsInjector;
        std::size_t heldOnTheWay;  // listed before the traced one: the test's own, then the case's before
    };
    // Index 0 is the main thread and index 3 the injected one, so the cases take the two between.
    // Records add up: the second case finds the test's thread and the first case's thread ahead of
    // its own, hence two held on the way.
    const Case cases[] = {{"traced by a debugger", Threads()[1], false, 1},
                          {"traced by its injector", Threads()[2], true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.traced, injected);
        // Linux allows a thread one tracer at a time, so this one must be attached before the
        // suspension is tried.
        Morvane::Testing::ThreadDebugger tracer(static_cast<pid_t>(c.traced));
        ASSERT_TRUE(tracer.Tracing());
        // The recorded injector is the tracer itself only in the second case; both cases must end
        // in the same busy status.
        const std::uint64_t source = c.byItsInjector ? static_cast<std::uint64_t>(tracer.Pid()) : 4242u;
        driver.Filter().RecordRemoteThread(source, Target(), c.traced, 0);

        TraceCapture traces;
        EXPECT_EQ(VardenoSuspendProcessInjectedThreads(&id, Target()), Platform::Error::Busy);
        EXPECT_NE(State(injected), 't') << "the threads held on the way are let go";
        EXPECT_EQ(Running(), Threads()) << "nothing is held";
        // 0xAA is 170, the busy status. One warning is expected for each thread that was held and
        // then released.
        EXPECT_EQ(traces.Count(L"let go again: the suspension failed with status 0xAA", L"W"), c.heldOnTheWay);

        ASSERT_TRUE(tracer.Release());
        EXPECT_EQ(VardenoSuspendProcessInjectedThreads(&id, Target()), 0u) << "released between two holds";
        EXPECT_EQ(State(injected), 't');
        EXPECT_EQ(State(c.traced), 't');
        // This also shows that the failed attempt left no hold counted: a leftover one would keep
        // the injected thread held after a single resume.
        EXPECT_EQ(VardenoResumeProcessInjectedThreads(&id, Target()), 0u) << "one hold was taken: one resume";
        EXPECT_EQ(Running(), Threads());
    }
}

// The tracer tells a thread another process traces (170) from one it may not trace (5, which a
// suspension takes for no failure): a kernel thread, and a thread of a process of another user
// when the tracer lacks the right (a child of the test that gives up root).
TEST_F(RealThreadsTest, TheTracerTellsAThreadTracedElsewhereFromARealDenial)
{
    {
        // The inner block ends the debugger's life before the next Stop, which expects to get the
        // thread.
        Morvane::Testing::ThreadDebugger debugger(static_cast<pid_t>(injected));
        ASSERT_TRUE(debugger.Tracing());
        EXPECT_EQ(ThreadTracer::Get().Stop(injected), Platform::Error::Busy);
    }
    EXPECT_EQ(ThreadTracer::Get().Stop(injected), 0u) << "let go by its debugger";
    // The hold must be given back here: while this process traced the thread, the forked child
    // below would be told busy instead of denied.
    EXPECT_EQ(ThreadTracer::Get().Continue(injected), 0u);
    // Where no kernel thread can be found, this check is left out and the rest of the test still
    // runs.
    if (const auto kernelThread = Morvane::Testing::FindKernelThread()) {
        EXPECT_EQ(ThreadTracer::Get().Stop(static_cast<std::uint32_t>(*kernelThread)), Platform::Error::AccessDenied);
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "another user's process needs root to start a child that gives up root";
    }
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // The groups go first, since a process that has given up root as its user may no longer
        // change them. Exit code 100 sets a failed change apart from the expected 5.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(100);
        }
        ::_exit(static_cast<int>(ThreadTracer::Get().Stop(injected)));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // The child hands over the tracer's status as its exit code, which keeps eight bits; 5 fits.
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(Platform::Error::AccessDenied));
}

TEST_F(RealThreadsTest, AProcessKilledWhileItsThreadIsHeldCanBeCollected)
{
    const VardenoGuid id = NewSession();
    ASSERT_EQ(VardenoSuspendProcessInjectedThreads(&id, Target()), 0u);
    ASSERT_EQ(State(injected), 't');
    // TearDown kills it and waits for it: the held thread's end must not keep it from its parent.
}

// The service lets a held thread go when the user answers, possibly after its process was
// killed: a thread that has ended leaves nothing to resume, which is no failure.
TEST_F(RealThreadsTest, AHeldThreadWhoseProcessWasKilledIsResumedWithNothingLeftToDo)
{
    const VardenoGuid id = NewSession();
    ASSERT_EQ(VardenoSuspendProcessInjectedThreads(&id, Target()), 0u);
    ASSERT_EQ(State(injected), 't');
    // The child is not collected here, so its process id stays taken and TearDown can still wait
    // for it.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // The signal takes effect some time after kill returns, so the test waits until the thread has
    // left its hold before it resumes it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (State(injected) == 't' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(State(injected), 't') << "the kill reaches the held thread";
    EXPECT_EQ(VardenoResumeProcessInjectedThreads(&id, Target()), 0u);
}

// A held thread stays held for as long as its holder lives. Marked to end with its holder (code
// asked to end that cannot be ended alone), its whole process goes when the holder dies first;
// unmarked, it runs on.
TEST_F(RealThreadsTest, AHeldThreadMarkedToEndWithItsHolderTakesItsProcessAlongWhenTheHolderDies)
{
    // The unmarked round must come first: it leaves the target alive for the marked round, which
    // ends it.
    for (const bool marked : {false, true}) {
        SCOPED_TRACE(marked ? "marked" : "not marked");
        // Through the pipe the holder reports that its hold is in place; without it the state
        // check below could run too early.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            // The holder: a process of its own (its tracer is made anew after the fork).
            ::close(ready[0]);
            ThreadTracer& tracer = ThreadTracer::Get();
            // Marking follows only a successful Stop, and only in the marked round, so 'y' means
            // that each step the round needs has succeeded.
            const bool held = tracer.Stop(injected) == 0 && (!marked || tracer.EndWithTracer(injected) == 0);
            const char answer = held ? 'y' : 'n';
            if (::write(ready[1], &answer, 1) != 1) {
                ::_exit(1);
            }
            // The holder must stay alive with its hold until the test kills it, for its death is
            // what is being tested.
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        // The write end was closed in this process, so the read returns 0 if the holder dies
        // without a word; the answer then stays 0 and the check for 'y' fails.
        char answer = 0;
        EXPECT_EQ(::read(ready[0], &answer, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(answer, 'y');
        EXPECT_EQ(State(injected), 't');
        ASSERT_EQ(::kill(holder, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(holder, &status, 0), holder);

        // The kernel acts as the holder's end is reaped: the target ends, or its thread goes on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        pid_t ended = 0;
        // Ends at whichever comes first: the target collected, its thread no longer held, or the
        // deadline. A collected target leaves its status in the variable checked below.
        while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && State(injected) == 't' &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (marked) {
            // The thread can leave its held state a little before the process can be collected, so
            // the end may still have to be waited for.
            if (ended == 0) {
                ended = ::waitpid(child, &status, 0);
            }
            ASSERT_EQ(ended, child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
            // The child has been collected, so TearDown must neither signal this process id nor
            // wait for it again.
            child = 0;
        } else {
            EXPECT_EQ(ended, 0) << "the process lives on";
            EXPECT_NE(State(injected), 't');
            // The holder took its hold with it, so all four threads must wake again, including the
            // one no resume was sent for.
            EXPECT_EQ(Running(), Threads()) << "its thread runs again";
        }
    }
}

}  // namespace
}  // namespace Morvane::Kernel::Vardeno::Dll::Testing
