// The core's fifteen executor threads over real executors: each loop starts on its own thread,
// the "Visibility" thread runs its first step before its loop, and joins skip, wait or refuse.

#include "service/windows/CoreThreads.h"

#include "common/async/Executor.h"
#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis::Windows;
using Morvane::Testing::ScopedLogCapture;

namespace {

// The position in this list ties a name to its executor and to its entry in the ids of
// RunOneTaskEach; "Visibility" is at index 7.
const std::vector<std::string> kStartOrder{"ServiceProxy", "client",   "cloud",     "rules",     "restore",
                                           "ml",           "CPEngine", "Visibility", "perf",     "updates",
                                           "analytics",    "telemetry", "statistics", "http",    "userAction"};

class CoreThreadsTest : public ::testing::Test {
protected:
    static std::vector<std::unique_ptr<Async::Executor>> MakeExecutors()
    {
        std::vector<std::unique_ptr<Async::Executor>> made;
        for (const auto& name : kStartOrder) {
            made.push_back(std::make_unique<Async::Executor>(name));
        }
        return made;
    }

    ~CoreThreadsTest() override
    {
        // The loops must be told to stop before the join, which would otherwise wait for them
        // forever. A test may have stopped and joined them already, or never started them, so both
        // steps must bear being repeated or having nothing to do.
        for (auto& executor : executors) {
            executor->Stop();
        }
        threads.JoinAll();
    }

    Async::Executor& Named(const std::string& name)
    {
        const auto found = std::find(kStartOrder.begin(), kStartOrder.end(), name);
        // An unknown name gives the index one past the end, and at() throws instead of returning a
        // wrong executor.
        return *executors.at(static_cast<std::size_t>(found - kStartOrder.begin()));
    }

    // Waits until every executor has run a task, and answers the thread of each.
    std::vector<std::thread::id> RunOneTaskEach()
    {
        std::vector<std::future<std::thread::id>> ran;
        for (auto& executor : executors) {
            // The task shares ownership of its promise, so the promise lives until set_value has
            // returned, even if the waiting test goes on first.
            auto done = std::make_shared<std::promise<std::thread::id>>();
            ran.push_back(done->get_future());
            EXPECT_TRUE(executor->Post([done] { done->set_value(std::this_thread::get_id()); }));
        }
        std::vector<std::thread::id> ids;
        for (auto& future : ran) {
            // Blocks until that executor's loop has run the task, so a loop that never starts
            // hangs the test here rather than failing an expectation. The ids come out in the
            // order of the executors.
            ids.push_back(future.get());
        }
        return ids;
    }

    std::vector<std::unique_ptr<Async::Executor>> executors = MakeExecutors();
    // Members are initialised in the order of their declaration, so the executors must stay above
    // this one: Named reads them here.
    CoreThreads threads{{Named("ServiceProxy"), Named("client"), Named("cloud"), Named("rules"), Named("restore"),
                         Named("ml"), Named("CPEngine"), Named("Visibility"), Named("perf"), Named("updates"),
                         Named("analytics"), Named("telemetry"), Named("statistics"), Named("http"),
                         Named("userAction")}};
};

TEST_F(CoreThreadsTest, EachExecutorRunsOnAThreadOfItsOwnUntilItIsStopped)
{
    ScopedLogCapture capture;
    std::thread::id visibilityFirstStep;
    // The variable is written on the "Visibility" thread. Reading it below needs no lock, because
    // RunOneTaskEach has by then waited for a task that the same thread ran after its first step.
    threads.Start([&] { visibilityFirstStep = std::this_thread::get_id(); });
    const auto ids = RunOneTaskEach();

    // A set drops duplicates, so its size reaches the count only if no two executors share a
    // thread.
    EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), CoreThreads::kCount);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), std::this_thread::get_id()), 0);
    EXPECT_EQ(visibilityFirstStep, ids[7]);
    for (const auto& name : kStartOrder) {
        EXPECT_TRUE(capture.Contains("Executor '" + name + "' has started")) << name;
    }

    for (auto& executor : executors) {
        executor->Stop();
    }
    // The join comes before the log is searched, since a loop may still be on its way out when
    // Stop returns.
    threads.JoinAll();
    for (const auto& name : kStartOrder) {
        EXPECT_TRUE(capture.Contains("Executor '" + name + "' has stopped")) << name;
    }
}

TEST_F(CoreThreadsTest, AFailingFirstStepOfTheVisibilityThreadStillRunsItsLoop)
{
    ScopedLogCapture capture;
    threads.Start([] { throw std::runtime_error("no desktop"); });
    // The ids do not matter here; returning at all shows that the loop of each executor runs,
    // including the one whose first step threw.
    RunOneTaskEach();
    EXPECT_EQ(capture.SeverityOf("Failed to start the process windows monitor: no desktop"), Logging::Severity::Error);
}

TEST_F(CoreThreadsTest, JoiningThreadsThatNeverStartedDoesNothing)
{
    ScopedLogCapture capture;
    threads.JoinAll();
    EXPECT_TRUE(capture.Messages().empty());
}

TEST(CoreThreadJoinTest, AThreadThatJoinsItselfLogsAWarningAndStaysJoinable)
{
#if defined(__SANITIZE_THREAD__)
    // GCC 12's ThreadSanitizer takes the refused join of a thread by itself for its join, and
    // ends the program (a failed check of its own) when the thread is then joined for real.
    GTEST_SKIP() << "ThreadSanitizer's runtime cannot follow a refused self-join";
#endif
    ScopedLogCapture capture;
    std::promise<void> go;
    std::promise<bool> stillJoinable;
    std::thread thread;
    // The lambda uses the very object that this assignment fills, so it waits for the promise
    // before touching it. Without that, the new thread could read the object while it is still
    // being assigned.
    thread = std::thread([&, ready = go.get_future()]() mutable {
        ready.wait();
        // A std::thread that joins itself gets a std::system_error and stays joinable; JoinThread
        // has to turn that into a log line, as an exception leaving the thread's function would
        // end the program.
        CoreThreads::JoinThread(thread);
        stillJoinable.set_value(thread.joinable());
    });
    std::ostringstream id;
    // Taken before the thread is released and while it is still joinable, since a joined object no
    // longer has the id.
    id << thread.get_id();
    go.set_value();
    EXPECT_TRUE(stillJoinable.get_future().get());
    // This join is needed: destroying a joinable std::thread calls std::terminate.
    thread.join();

    const auto messages = capture.Messages();
    ASSERT_EQ(messages.size(), 1U);
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // standard library's own error text open.
    EXPECT_EQ(messages[0].rfind("Exception waiting for thread " + id.str() + " to exit: ", 0), 0U) << messages[0];
    EXPECT_EQ(capture.SeverityOf(messages[0]), Logging::Severity::Warning);
}

TEST(CoreThreadJoinTest, AJoinedThreadObjectBecomesEmpty)
{
    std::thread thread([] {});
    CoreThreads::JoinThread(thread);
    EXPECT_FALSE(thread.joinable());
    // The second call gets an object without a thread, on which a plain join() would throw.
    CoreThreads::JoinThread(thread);
}

}  // namespace
