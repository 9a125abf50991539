/*
 * Exercises one-shot timers whose handlers run inside an executor's Run loop. Timers are armed
 * before Run starts, and a handler or posted task calls Stop so that Run can return, except in the
 * periodic test, where another thread stops it. Log captures check what re-arming and cancelling
 * report, and the remaining checks cover extreme durations, ids and shutdown.
 */
#include "common/async/Executor.h"
#include "common/async/Timer.h"
#include "common/testing/LogCapture.h"
#include "common/time/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;
using Morvane::Dravik::Async::Executor;
using Morvane::Dravik::Async::Timer;
using Morvane::Testing::ScopedLogCapture;

namespace {

// Builds the expected cancellation line from the system's own ECANCELED text, so that the tests do
// not depend on its wording.
std::string CancelledLine(const Timer& timer)
{
    return "Timer " + std::to_string(timer.Id()) + " was cancelled (" + std::generic_category().message(ECANCELED) +
           ")";
}

}  // namespace

TEST(Timer, FiresOnceAfterItsDurationOnTheExecutorsThread)
{
    Executor executor("timers");
    Timer timer(executor);
    const Morvane::Dravik::Common::Clock clock;
    const auto armed = clock.Now();
    // These plain variables are written on the runner thread and read here only after join, which
    // orders the accesses.
    std::chrono::steady_clock::time_point fired;
    std::thread::id firedOn;
    int calls = 0;
    timer.ExpiresFromNow(20ms, [&] {
        ++calls;
        fired = clock.Now();
        firedOn = std::this_thread::get_id();
        executor.Stop();
    });
    std::thread runner([&] { executor.Run(); });
    const auto runnerId = runner.get_id();
    runner.join();

    EXPECT_EQ(calls, 1);
    EXPECT_GE(fired - armed, 20ms);
    EXPECT_EQ(firedOn, runnerId);
}

TEST(Timer, RearmingCancelsThePendingWait)
{
    ScopedLogCapture capture;
    Executor executor("rearm");
    Timer timer(executor);
    int first = 0;
    int second = 0;
    // Still pending when the next call re-arms the timer, so this handler must never run and one
    // wait is reported as cancelled.
    timer.ExpiresFromNow(1h, [&] { ++first; });
    timer.ExpiresFromNow(0ns, [&] {
        ++second;
        timer.ExpiresFromNow(0ns, [&] { executor.Stop(); });  // from the handler: nothing to cancel
    });
    executor.Run();

    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    const std::string warning = "The expiration of timer " + std::to_string(timer.Id()) +
                                " has changed and caused the cancellation of 1 pending asynchronous wait(s)";
    EXPECT_EQ(capture.SeverityOf(warning), 3);
    EXPECT_EQ(capture.SeverityOf(CancelledLine(timer)), 1);
    const auto messages = capture.Messages();
    // Exactly one warning although the timer is armed three times: the third arming happens inside
    // the running handler, when no wait is pending any more.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), warning), 1);
}

TEST(Timer, CancelledOrDestroyedTimerDoesNotCallItsHandler)
{
    ScopedLogCapture capture;
    Executor executor("cancel");
    Timer idle(executor);
    idle.Cancel();
    EXPECT_TRUE(capture.Records().empty()) << "cancelling an idle timer logs nothing";

    bool called = false;
    Timer cancelled(executor);
    cancelled.ExpiresFromNow(1h, [&] { called = true; });
    cancelled.Cancel();
    {
        // Leaves scope with its wait already due but before Run starts, so destruction alone has
        // to keep the handler from running.
        Timer destroyed(executor);
        destroyed.ExpiresFromNow(0ns, [&] { called = true; });
    }
    // No timer is left to end the loop, so a posted task stops it.
    executor.Post([&] { executor.Stop(); });
    executor.Run();

    EXPECT_FALSE(called);
    EXPECT_TRUE(capture.Contains(CancelledLine(cancelled)));
}

TEST(Timer, ExtremeDurationsSaturate)
{
    // The longest duration never expires; the shortest ones expire at once. An overflowing
    // expiry would wrap into the past and fire before the zero-duration check below.
    struct Case {
        std::chrono::nanoseconds duration;
        bool fires;
    };
    const Case cases[] = {{std::chrono::nanoseconds::max(), false}, {std::chrono::nanoseconds::min(), true},
        {-1s, true}};
    for (const auto& c : cases) {
        Executor executor("extreme");
        Timer timer(executor);
        Timer check(executor);
        bool fired = false;
        bool firedBeforeCheck = false;
        timer.ExpiresFromNow(c.duration, [&] { fired = true; });
        // Armed after the timer under test, so an expiry in the past comes first. It copies the
        // flag at that moment: the negative durations must have fired by then and the maximum must
        // not have.
        check.ExpiresFromNow(0ns, [&] {
            firedBeforeCheck = fired;
            timer.Cancel();
            executor.Stop();
        });
        executor.Run();
        EXPECT_EQ(firedBeforeCheck, c.fires) << c.duration.count();
    }
}

TEST(Timer, IdsAreConsecutive)
{
    Executor executor("ids");
    Timer a(executor);
    Timer b(executor);
    EXPECT_EQ(b.Id(), a.Id() + 1);
}

TEST(Timer, PeriodicWorkEndsWithItsExecutor)
{
    Executor executor("periodic");
    Timer timer(executor);
    // Atomic because the runner thread increments it while the test thread polls it.
    std::atomic<int> ticks{0};
    // Each tick arms the next one, so the executor never runs out of work and Run can end only
    // through Stop. The function refers to itself by reference and must outlive the runner.
    std::function<void()> tick = [&] {
        ++ticks;
        timer.ExpiresFromNow(1ms, tick);
    };
    timer.ExpiresFromNow(1ms, tick);
    std::promise<void> returned;
    std::thread runner([&] {
        executor.Run();
        returned.set_value();
    });
    while (ticks < 3) {
        std::this_thread::sleep_for(1ms);
    }
    executor.Stop();
    // The bounded wait turns a runner that ignores Stop into a failed expectation; going straight
    // to join would hang the test program.
    const bool ended = returned.get_future().wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the runner kept running the timer after the stop";
    if (!ended) {
        // Lets the runner go, so that the test program can end.
        executor.Post([&] { timer.Cancel(); });
        timer.Cancel();
    }
    runner.join();
}
