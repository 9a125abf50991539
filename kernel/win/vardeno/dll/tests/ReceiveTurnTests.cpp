#include "kernel/win/vardeno/dll/ReceiveTurn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace Morvane::Kernel::Usermode::Minifilter {
namespace {

TEST(ReceiveTurn, AFreeWorkerTakesTheTurnOverFromAHolderInACallbackAndTheHolderLearnsIt)
{
    ReceiveTurn turn;
    ReceiveTurn::Ticket holder = 0;
    ASSERT_TRUE(turn.Acquire(holder));
    turn.BeginHandling();

    ReceiveTurn::Ticket taker = 0;
    std::thread free([&] { EXPECT_TRUE(turn.Acquire(taker)); });
    free.join();
    EXPECT_NE(taker, holder);
    // The callback returns to a turn that is no longer its worker's; giving it up changes nothing.
    EXPECT_FALSE(turn.EndHandling(holder));
    turn.Release(holder);
    EXPECT_TRUE(turn.EndHandling(taker));

    // Once the new holder gives the turn up, the first worker may have it again.
    turn.Release(taker);
    ReceiveTurn::Ticket again = 0;
    EXPECT_TRUE(turn.Acquire(again));
    turn.Release(again);
}

TEST(ReceiveTurn, AWatcherThatWentToSleepWhileNothingFlowedIsWokenByTheNextCallbackAndTakesTheTurnOver)
{
    ReceiveTurn turn;
    ReceiveTurn::Ticket holder = 0;
    ASSERT_TRUE(turn.Acquire(holder));  // the holder waits in the port

    ReceiveTurn::Ticket taker = 0;
    std::thread free([&] { EXPECT_TRUE(turn.Acquire(taker)); });
    // Long enough for the watcher to give up watching a holder without callbacks and sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    turn.BeginHandling();  // a callback that does not return
    free.join();
    EXPECT_NE(taker, holder);
    EXPECT_FALSE(turn.EndHandling(holder));
    turn.Release(taker);
}

TEST(ReceiveTurn, AWatcherLookingOnItsOwnTimeWhileShortCallbacksFlowTakesOverTheFirstThatDoesNotReturn)
{
    ReceiveTurn turn;
    ReceiveTurn::Ticket holder = 0;
    ASSERT_TRUE(turn.Acquire(holder));

    ReceiveTurn::Ticket taker = 0;
    std::thread free([&] { EXPECT_TRUE(turn.Acquire(taker)); });
    // Short callbacks with waits in the port between them, over many hand-over times, so that
    // the watcher looks while callbacks run, while none runs and after none began. On a loaded
    // machine one of them may last long enough to be taken over; then that one is the last.
    bool holding = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    for (int callback = 0; holding && std::chrono::steady_clock::now() < until; ++callback) {
        turn.BeginHandling();
        holding = turn.EndHandling(holder);
        std::this_thread::sleep_for(std::chrono::microseconds(callback % 50 == 0 ? 2000 : 40));
    }
    if (holding) {
        turn.BeginHandling();  // a callback that does not return
    }
    free.join();
    EXPECT_NE(taker, holder);
    EXPECT_FALSE(turn.EndHandling(holder));
    turn.Release(taker);
}

TEST(ReceiveTurn, StopWakesEveryWaitingWorkerAndRefusesTheTurnFromThenOn)
{
    ReceiveTurn turn;
    ReceiveTurn::Ticket holder = 0;
    ASSERT_TRUE(turn.Acquire(holder));  // the holder waits in the port: nobody takes the turn over

    std::atomic<int> refused{0};
    std::vector<std::thread> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.emplace_back([&] {
            ReceiveTurn::Ticket ticket = 0;
            if (!turn.Acquire(ticket)) {
                ++refused;
            }
        });
    }
    turn.Stop();
    for (auto& thread : waiting) {
        thread.join();
    }
    EXPECT_EQ(refused, 4);
    turn.Release(holder);
    ReceiveTurn::Ticket later = 0;
    EXPECT_FALSE(turn.Acquire(later));
}

}  // namespace
}  // namespace Morvane::Kernel::Usermode::Minifilter
