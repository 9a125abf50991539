// The budget of the change notices' queue: shares up to the capacity, a wait for room that ends
// with room, with the time-out or with Close, and the bound held while threads post to a real
// executor faster than it runs.

#include "service/windows/EventContentBudget.h"

#include "common/async/Executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Morvane::Dravik;
using Morvane::Dravik::Tervalis::Windows::EventContentBudget;

namespace {

// A time-out far beyond the length of a test run, so a wait that ends within a test has ended
// through room or through Close.
constexpr std::chrono::hours kForever{1};

TEST(EventContentBudgetTest, SharesAddUpToTheCapacityAndGoBackWhenDestroyed)
{
    const auto budget = std::make_shared<EventContentBudget>(100, std::chrono::milliseconds(0));
    auto first = budget->Take(60);
    auto second = budget->Take(40);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(budget->Held(), 100u);
    // With 60 + 40 = 100 held there is no room for one byte, and the time-out of zero makes Take
    // answer null at once. This is the one refusal counted below.
    EXPECT_EQ(budget->Take(1), nullptr) << "full, and no wait allowed";
    EXPECT_NE(budget->Take(0), nullptr) << "nothing asked takes nothing";
    EXPECT_EQ(budget->Refused(), 1u);
    first.reset();
    EXPECT_EQ(budget->Held(), 40u);
    // The temporary share dies at the end of this statement, so its 60 are back before the next
    // line. PeakHeld does not fall with Held and stays at 100.
    EXPECT_NE(budget->Take(60), nullptr);
    second.reset();
    EXPECT_EQ(budget->Held(), 0u);
    EXPECT_EQ(budget->PeakHeld(), 100u);
}

// A request above the capacity is granted only while nothing is held: 500 out of 100 is refused
// beside a share of 1 and granted once that share is gone.
TEST(EventContentBudgetTest, ANoticeLargerThanTheWholeBudgetGoesAloneOnly)
{
    const auto budget = std::make_shared<EventContentBudget>(100, std::chrono::milliseconds(0));
    auto small = budget->Take(1);
    EXPECT_EQ(budget->Take(500), nullptr);
    small.reset();
    const auto large = budget->Take(500);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->Bytes(), 500u);
    EXPECT_EQ(budget->Take(1), nullptr);
}

TEST(EventContentBudgetTest, AWaitEndsWithTheRoomAShareGivesBack)
{
    const auto budget = std::make_shared<EventContentBudget>(100, kForever);
    auto held = budget->Take(100);
    std::shared_ptr<EventContentBudget::Share> taken;
    // Either order of the two threads passes: the taker waits until the reset below, or finds the
    // room already there.
    std::thread taker([&] { taken = budget->Take(50); });
    held.reset();
    taker.join();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(budget->Held(), 50u);
    EXPECT_EQ(budget->Refused(), 0u);
}

TEST(EventContentBudgetTest, CloseEndsEveryWaitWithoutAShareAndLaterTakesDoNotWait)
{
    const auto budget = std::make_shared<EventContentBudget>(100, kForever);
    const auto held = budget->Take(100);
    // The slots start as copies of a real share, so a null in them later proves that Take itself
    // answered null.
    std::vector<std::shared_ptr<EventContentBudget::Share>> taken(3, held);
    std::vector<std::thread> takers;
    for (auto& share : taken) {
        takers.emplace_back([&] { share = budget->Take(10); });
    }
    budget->Close();
    for (auto& taker : takers) {
        taker.join();
    }
    for (const auto& share : taken) {
        EXPECT_EQ(share, nullptr);
    }
    EXPECT_EQ(budget->Take(10), nullptr);
    // Three refused takers and the late call make four. Held stays at 100 because held still owns
    // the first share.
    EXPECT_EQ(budget->Refused(), 4u);
    EXPECT_EQ(budget->Held(), 100u);
}

TEST(EventContentBudgetTest, ASharedTaskOutlivingItsOwnerStillGivesItsShareBack)
{
    auto budget = std::make_shared<EventContentBudget>(100, kForever);
    auto share = budget->Take(30);
    // The weak pointer shows who keeps the budget alive: after the owner lets go, the share alone
    // does, so it can still give its bytes back.
    const std::weak_ptr<EventContentBudget> watched = budget;
    budget.reset();
    EXPECT_FALSE(watched.expired());
    share.reset();
    EXPECT_TRUE(watched.expired());
}

// Four writers post 4 KiB notices to a real executor far faster than a slow runner takes them:
// the queue never holds more than the budget, and every notice arrives with its contents.
TEST(EventContentBudgetTest, TheQueueOfARealExecutorStaysWithinTheBudgetUnderFasterWriters)
{
    // Room for 65536 / 4096 = 16 notices at a time, while the writers post 4 * 500 = 2000, so they
    // have to wait for the runner.
    constexpr std::size_t kCapacity = 64 * 1024;
    constexpr std::size_t kNotice = 4096;
    constexpr int kWriters = 4;
    constexpr int kNoticesEach = 500;
    const auto budget = std::make_shared<EventContentBudget>(kCapacity, kForever);
    Async::Executor executor("budget");
    std::atomic<int> ran{0};
    std::atomic<std::size_t> largestSeen{0};
    std::thread runner([&] { executor.Run(); });
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        writers.emplace_back([&] {
            for (int notice = 0; notice < kNoticesEach; ++notice) {
                auto share = budget->Take(kNotice);
                ASSERT_NE(share, nullptr);
                std::string contents(kNotice, 'x');
                // The task owns a copy of the share, so the bytes count as held until the task is
                // destroyed, not just until the writer's own copy goes.
                executor.Post([&, share, contents = std::move(contents)] {
                    std::size_t held = budget->Held();
                    std::size_t seen = largestSeen.load();
                    // Raises the maximum without a lock: a failed exchange reloads seen, and the
                    // loop ends when another task has stored a value at least as high.
                    while (held > seen && !largestSeen.compare_exchange_weak(seen, held)) {
                    }
                    std::this_thread::yield();
                    ran += contents.size() == kNotice ? 1 : 0;
                });
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // Stop comes after the last Post, and the count of 2000 below holds only if the tasks already
    // queued still run.
    executor.Stop();
    runner.join();
    EXPECT_EQ(ran.load(), kWriters * kNoticesEach);
    EXPECT_LE(budget->PeakHeld(), kCapacity);
    EXPECT_LE(largestSeen.load(), kCapacity);
    EXPECT_EQ(budget->Refused(), 0u);
    EXPECT_EQ(budget->Held(), 0u) << "every share went back with its task";
}

}  // namespace
