/*
 * Checks that an executor runs its tasks one by one, in the order posted, on the single thread
 * that called Run. Stop closes the queue to new work, but tasks already accepted still run before
 * Run returns. The tests use promises to hold the runner inside a task, so that the state of the
 * queue is known when Stop or a second Run is called. The log lines are compared as well, as they
 * show the order of start, stop and errors.
 */
#include "common/async/Executor.h"
#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"

#include <boost/thread/concurrent_queues/queue_op_status.hpp>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using Morvane::Dravik::Async::Executor;
using Morvane::Testing::ScopedLogCapture;

namespace {

// True when the messages contain the expected ones in this order (others may come between).
bool InOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected)
{
    auto position = messages.begin();
    for (const auto& text : expected) {
        position = std::find(position, messages.end(), text);
        if (position == messages.end()) {
            return false;
        }
        // Steps past the match, so a text expected twice needs two separate messages.
        ++position;
    }
    return true;
}

}  // namespace

TEST(Executor, TasksPostedFromSeveralThreadsRunInPostOrderOnTheRunner)
{
    Executor executor("order");
    std::thread::id runnerId;
    std::thread runner([&] {
        runnerId = std::this_thread::get_id();
        executor.Run();
    });
    // Wait until the runner is in the loop, so that the posters race with a running executor.
    std::promise<void> running;
    ASSERT_TRUE(executor.Post([&] { running.set_value(); }));
    running.get_future().wait();

    constexpr int postersCount = 4;
    constexpr int postsEach = 500;
    // Makes taking a number and posting one step. Without the lock a thread could take 5, be
    // overtaken by the one posting 6, and the order check would fail with a correct executor.
    std::mutex postLock;
    int nextSequence = 0;
    // Needs no lock: the tasks that fill these vectors all run on the runner, and the test reads
    // them after joining it.
    std::vector<int> ranSequences;
    std::vector<std::thread::id> ranOn;
    std::vector<std::thread> posters;
    for (int p = 0; p < postersCount; ++p) {
        posters.emplace_back([&] {
            for (int i = 0; i < postsEach; ++i) {
                std::lock_guard lock(postLock);
                const int sequence = nextSequence++;
                ASSERT_TRUE(executor.Post([&, sequence] {
                    ranSequences.push_back(sequence);
                    ranOn.push_back(std::this_thread::get_id());
                }));
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }
    // Called after the posters are joined, so no post is refused. The queue may still hold tasks,
    // and all 2000 must run before the runner can be joined.
    executor.Stop();
    runner.join();

    ASSERT_EQ(ranSequences.size(), static_cast<std::size_t>(postersCount * postsEach));
    for (std::size_t i = 0; i < ranSequences.size(); ++i) {
        ASSERT_EQ(ranSequences[i], static_cast<int>(i));
        ASSERT_EQ(ranOn[i], runnerId);
    }
}

TEST(Executor, StopLetsQueuedTasksFinishBeforeTheStopLines)
{
    ScopedLogCapture capture;
    Executor executor("drain");
    std::promise<void> release;
    std::promise<void> blocked;
    std::thread runner([&] { executor.Run(); });
    // Keeps the runner busy until release is set, so tasks 0 to 2 are still queued when Stop is
    // called.
    executor.Post([&] {
        blocked.set_value();
        release.get_future().wait();
    });
    for (int i = 0; i < 3; ++i) {
        executor.Post([i] { LOG_INFO << "task " << i; });
    }
    // Waiting for the first task also makes sure that the start line is logged before the stopping
    // line.
    blocked.get_future().wait();
    executor.Stop();
    // The second call must do nothing, which the count of one stopping line below shows.
    executor.Stop();
    release.set_value();
    runner.join();

    const auto messages = capture.Messages();
    EXPECT_TRUE(InOrder(messages, {"Executor 'drain' has started", "Executor 'drain' is stopping", "task 0", "task 1",
                                      "task 2", "Executor 'drain' has exited with error code = system:0",
                                      "Executor 'drain' has stopped"}))
        << ::testing::PrintToString(messages);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Executor 'drain' is stopping"), 1);
    EXPECT_EQ(capture.SeverityOf("Executor 'drain' has stopped"), 2);
}

TEST(Executor, RefusesWorkOnceStopping)
{
    ScopedLogCapture capture;
    Executor executor("closed");
    EXPECT_FALSE(executor.closed());
    executor.close();
    EXPECT_TRUE(executor.closed());

    bool ran = false;
    std::function<void()> task = [&] { ran = true; };
    // Despite std::move, the function is taken over only when the task is accepted. Here it stays
    // usable, so a caller could still run it or post it elsewhere.
    EXPECT_FALSE(executor.Post(std::move(task)));
    EXPECT_TRUE(task) << "a refused task stays with the caller";
    EXPECT_EQ(capture.SeverityOf("Not posting task to executor 'closed' since it's stopping"), 3);
    // On a closed executor submit reports the refusal by throwing, while Post returns false.
    EXPECT_THROW(executor.submit([&] { ran = true; }), boost::sync_queue_is_closed);
    EXPECT_FALSE(executor.try_executing_one());

    // With a closed and empty queue Run returns instead of waiting; otherwise the test would hang
    // here.
    executor.Run();
    EXPECT_FALSE(ran);
}

TEST(Executor, RunAfterStopRunsWhatWasQueuedAndReturns)
{
    ScopedLogCapture capture;
    Executor executor("early");
    std::vector<int> ran;
    EXPECT_TRUE(executor.Post([&] { ran.push_back(1); }));
    EXPECT_TRUE(executor.Post([&] { ran.push_back(2); }));
    // Stopping before any Run keeps the two accepted tasks; only the third post is refused.
    executor.Stop();
    EXPECT_FALSE(executor.Post([&] { ran.push_back(3); }));
    executor.Run();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(capture.Messages(),
              (std::vector<std::string>{"Executor 'early' is stopping",
                                        "Not posting task to executor 'early' since it's stopping",
                                        "Executor 'early' has started",
                                        "Executor 'early' has exited with error code = system:0",
                                        "Executor 'early' has stopped"}));

    // A second Run finds nothing left and returns too.
    executor.Run();
    EXPECT_EQ(ran.size(), 2U);
}

TEST(Executor, ThrowingTaskIsLoggedAndTheNextTaskRuns)
{
    struct Case {
        std::function<void()> thrower;
        std::string errorLine;
    };
    // One case each for a standard exception, a thrown value of another type, and an empty
    // function, which is accepted by Post and throws only when it is called.
    const Case cases[] = {
        {[] { throw std::runtime_error("disk on fire"); },
            "Exception while processing task in executor 'faulty': disk on fire"},
        {[] { throw 42; }, "Unknown exception while processing task in executor 'faulty'"},
        {std::function<void()>(), "Exception while processing task in executor 'faulty': bad_function_call"},
    };
    for (const auto& c : cases) {
        ScopedLogCapture capture;
        Executor executor("faulty");
        int after = 0;
        // The case is const, so a copy of its function is made for Post to take.
        EXPECT_TRUE(executor.Post(std::function<void()>(c.thrower)));
        EXPECT_TRUE(executor.Post([&] { ++after; }));
        // Stop comes from inside a task. The increment behind it was queued before that and still
        // runs, so the count reaches 2.
        EXPECT_TRUE(executor.Post([&] { executor.Stop(); }));
        EXPECT_TRUE(executor.Post([&] { ++after; }));
        executor.Run();

        EXPECT_EQ(after, 2) << c.errorLine;
        EXPECT_EQ(capture.SeverityOf(c.errorLine), 4);
        const auto messages = capture.Messages();
        // The exit line is expected twice: once after the throwing task, and once when the queue
        // has run out after Stop.
        EXPECT_TRUE(InOrder(messages, {c.errorLine, "Executor 'faulty' has exited with error code = system:0",
                                          "Executor 'faulty' is stopping",
                                          "Executor 'faulty' has exited with error code = system:0",
                                          "Executor 'faulty' has stopped"}))
            << ::testing::PrintToString(messages);
    }
}

TEST(Executor, SecondRunnerReturnsAtOnce)
{
    ScopedLogCapture capture;
    Executor executor("single");
    std::promise<void> release;
    std::promise<void> busy;
    std::thread::id ranOn;
    executor.Post([&] {
        busy.set_value();
        release.get_future().wait();
    });
    std::thread runner([&] { executor.Run(); });
    // The runner must be inside its task before the next line, or this thread could become the
    // single runner itself.
    busy.get_future().wait();

    // If this call stayed in the loop, the test would hang, since Stop and the release come later
    // on this same thread.
    executor.Run();  // returns at once: the executor keeps its single runner
    executor.Post([&] { ranOn = std::this_thread::get_id(); });
    // Read before the join, because a joined thread no longer reports its id.
    const auto runnerId = runner.get_id();
    executor.Stop();
    release.set_value();
    runner.join();

    EXPECT_EQ(ranOn, runnerId);
    const auto messages = capture.Messages();
    // Both calls of Run log a start, but only the one that did the work logs the stop.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Executor 'single' has started"), 2);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Executor 'single' has stopped"), 1);
}
