// The pacing of uninstall-password checks: the pacer's waits and the queue that applies them.

#include "protocol/server/PacedTaskQueue.h"
#include "protocol/server/PasswordCheckPacer.h"

#include "common/time/testing/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Morvane::Dravik::Common::Testing::ManualClock;
using Morvane::Dravik::Tervalis::Http::PacedTaskQueue;
using Morvane::Dravik::Tervalis::Http::PasswordCheckPacer;

// The wait depends on the failures counted so far: none up to four, then 1 s after the fifth,
// doubling with each further one. After nine it is 16 s, and after ten the doubled 32 s is cut to
// 30 s. Record answers true only for the fifth failure, the one that starts the waiting, so a
// caller can react once per burst.
TEST(PasswordCheckPacer, FiveFailuresInARowThenWaitsDoublingUpToThirtySeconds)
{
    ManualClock clock;
    PasswordCheckPacer pacer(clock);
    std::vector<std::chrono::nanoseconds> waits;
    std::vector<bool> burstStarts;
    for (int i = 0; i < 12; ++i) {
        waits.push_back(pacer.NextWait());
        // Plays a caller who sits out each wait. The longest is 30 s, short of the minute that
        // would end the burst.
        clock.Advance(waits.back());
        burstStarts.push_back(pacer.Record(false));
    }
    const std::vector<std::chrono::nanoseconds> expected{0s, 0s, 0s, 0s, 0s, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(burstStarts, (std::vector<bool>{false, false, false, false, true, false, false, false, false, false,
                                              false, false}));

    // A right password ends the burst: the next check runs at once.
    EXPECT_FALSE(pacer.Record(true));
    EXPECT_EQ(pacer.NextWait(), 0ns);
}

TEST(PasswordCheckPacer, AMinuteWithoutAFailureEndsTheBurst)
{
    ManualClock clock;
    PasswordCheckPacer pacer(clock);
    for (int i = 0; i < 6; ++i) {
        pacer.Record(false);
    }
    // Six failures are one past the fifth, so the 1 s wait has doubled once.
    EXPECT_EQ(pacer.NextWait(), 2s);
    clock.Advance(60s);
    // The wait does not shrink as time passes: it stays at the full 2 s until the burst ends, and
    // then drops to nothing at once.
    EXPECT_EQ(pacer.NextWait(), 2s) << "a failure exactly a minute ago still counts";
    clock.Advance(1ns);
    EXPECT_EQ(pacer.NextWait(), 0ns);
    EXPECT_FALSE(pacer.Record(false)) << "a new burst starts with one failure";
    EXPECT_EQ(pacer.NextWait(), 0ns);
}

// The first five guesses are free, the next five cost 1 + 2 + 4 + 8 + 16 = 31 s, and the remaining
// 990 cost 30 s each, which makes 29731 s in total.
TEST(PasswordCheckPacer, AThousandGuessesTakeFarMoreThanAMinute)
{
    ManualClock clock;
    PasswordCheckPacer pacer(clock);
    std::chrono::nanoseconds total{0};
    for (int i = 0; i < 1000; ++i) {
        const auto wait = pacer.NextWait();
        total += wait;
        clock.Advance(wait + 1ms);
        pacer.Record(false);
    }
    EXPECT_GE(total, 60s);
    EXPECT_GE(total, 29000s);
}

TEST(PacedTaskQueue, RunsAtOnceWithoutAWaitAndQueuesInOrderWithOne)
{
    // Atomic because the queue may ask for the wait on its own thread while the test changes it.
    std::atomic<std::int64_t> waitNs{0};
    PacedTaskQueue queue([&] { return std::chrono::nanoseconds(waitNs.load()); });
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    // With no wait and nothing queued, the task runs inside Run on the calling thread, so `ranOn`
    // can be read right afterwards.
    queue.Run([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, caller);

    waitNs = std::chrono::nanoseconds(1ms).count();
    std::vector<int> order;
    std::promise<void> done;
    queue.Run([&] { order.push_back(1); });
    waitNs = 0;  // the second still queues behind the first
    queue.Run([&] {
        order.push_back(2);
        done.set_value();
    });
    // Waiting for the last task also makes `order` readable here without a lock.
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(PacedTaskQueue, TheDestructorDropsWaitingTasksWithoutRunningThem)
{
    std::atomic<bool> ran{false};
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owned;
    {
        PacedTaskQueue queue([] { return std::chrono::nanoseconds(std::chrono::hours(1)); });
        queue.Run([&ran, owned] { ran = true; });
        // Leaves the copy captured by the queued task as the only owner, so `watch` expires
        // exactly when the queue destroys that task.
        owned.reset();
        EXPECT_EQ(queue.Waiting(), 1u);
    }
    // The hour had not passed when the scope closed, so reaching this line also shows that the
    // destructor does not sit out the wait.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());
}

TEST(PacedTaskQueue, TasksNoLongerWantedAreDroppedUnrunWithoutSpendingTheWait)
{
    std::atomic<bool> pacing{true};
    PacedTaskQueue queue([&] { return pacing ? std::chrono::nanoseconds(std::chrono::hours(1)) : 0ns; });
    std::atomic<int> ran{0};
    std::atomic<bool> clientsGone{false};
    for (int i = 0; i < 40; ++i) {
        // The second callable tells the queue whether the task is still wanted; answering true
        // lets it be dropped unrun.
        queue.Run([&ran] { ++ran; }, [&clientsGone] { return clientsGone.load(); });
    }
    EXPECT_EQ(queue.Waiting(), 40u);
    // Gone while the first waited its hour: the hour is not spent on any of them.
    clientsGone = true;
    pacing = false;
    std::promise<void> done;
    // Queued without such a callable, so it cannot be dropped. It stands behind the forty, and its
    // running within 10 s proves that they were cleared first.
    queue.Run([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ran, 0);
}

// A client that has gone takes its check out of the queue wherever it stands, with what the check
// holds, while the check before it still waits its turn: the queue holds no more checks than
// there are clients waiting, however many connections come and go.
TEST(PacedTaskQueue, TasksBehindTheNextWhoseClientsHaveGoneAreDroppedDuringItsWait)
{
    PacedTaskQueue queue([] { return std::chrono::nanoseconds(std::chrono::hours(1)); });
    constexpr int Tasks = 40;
    std::vector<std::shared_ptr<std::atomic<bool>>> gone;
    std::vector<std::weak_ptr<int>> held;
    std::atomic<int> ran{0};
    for (int i = 0; i < Tasks; ++i) {
        auto flag = gone.emplace_back(std::make_shared<std::atomic<bool>>(false));
        // Owned by the queued task alone once this iteration ends, so its expiry shows that the
        // captures were freed and not merely that the task was skipped.
        auto holds = std::make_shared<int>(i);
        held.push_back(holds);
        queue.Run([&ran, holds] { ++ran; }, [flag] { return flag->load(); });
    }
    // The odd clients leave, 20 of 40. Task 0 at the head stays wanted and goes on waiting its
    // hour, so the drops must happen behind it.
    for (int i = 1; i < Tasks; i += 2) {
        *gone[i] = true;
    }
    const auto limit = std::chrono::steady_clock::now() + 10s;
    // The queue notices the departures in its own time, so the test polls, with a limit that turns
    // a hang into a failure.
    while (queue.Waiting() > Tasks / 2 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(queue.Waiting(), static_cast<std::size_t>(Tasks / 2));
    for (int i = 0; i < Tasks; ++i) {
        EXPECT_EQ(held[i].expired(), i % 2 == 1) << i;
    }
    EXPECT_EQ(ran, 0);
}

}  // namespace
