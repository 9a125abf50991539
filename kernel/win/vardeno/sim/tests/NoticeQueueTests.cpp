/*
 * Checks how a bounded queue of driver notices chooses what to keep, counts what it drops and
 * repeats recent notices to the next client. Small helpers build notices for a given process, and
 * Owners walks the queue through Next to turn its contents into short labels, so that a test can
 * compare order and shares as plain strings. The earlier tests fill the queue with Add, by count
 * and by bytes. The last two add AddTold, KeepForNextClient and MarkTold, with times counted from
 * t0 and passed in, so the window runs out without any waiting.
 */
#include "kernel/win/vardeno/sim/NoticeQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace NoticeQueueTests {

using Morvane::Platform::DriverSim::Actor;
using Morvane::Platform::DriverSim::NoticeQueue;
using Morvane::Platform::DriverSim::QueuedNotice;
namespace Api = Morvane::Kernel::Vardeno::Driver::Api;

QueuedNotice Start(std::uint64_t processId)
{
    return QueuedNotice{Api::ProcessCreateNotification{processId, 1}, {}};
}

QueuedNotice Write(std::size_t bytes)
{
    // The shared buffer is put in the notice beside the range made from it, so the range's bytes
    // are still there after this function returns and for as long as the notice is queued.
    auto data = std::make_shared<const std::vector<std::byte>>(bytes);
    Api::FileWriteNotification write;
    write.change = Api::DataRange{0, static_cast<std::uint32_t>(bytes), *data};
    return QueuedNotice{write, {data}};
}

TEST(NoticeQueue, OnceFullLaterNoticesAreDroppedAndCountedUntilItIsCleared)
{
    // In the second row the count is no limit. A start and a write of 1000 bytes use two notice
    // sizes plus 1000, which leaves 10 bytes, too few for another notice. Both rows therefore keep
    // two.
    const struct {
        const char* what;
        std::size_t maxNotices;
        std::size_t maxBytes;
        std::size_t kept;
    } cases[] = {
        {"by count", 2, 1u << 20, 2},
        {"by the bytes the notices carry", 100, 2 * sizeof(QueuedNotice) + 1000 + 10, 2},
    };
    for (const auto& item : cases) {
        // With 1 as the last argument the queued write is among its owner's first notices and
        // stays, so the later writes find nothing of their own to push out and are refused.
        NoticeQueue queue(item.maxNotices, item.maxBytes, 1);
        EXPECT_TRUE(queue.Add(Start(7))) << item.what;
        EXPECT_TRUE(queue.Add(Write(1000))) << item.what;
        EXPECT_FALSE(queue.Add(Write(1000))) << item.what;
        EXPECT_FALSE(queue.Add(Write(1000))) << item.what;
        EXPECT_EQ(queue.Size(), item.kept) << item.what;
        EXPECT_EQ(queue.Dropped(), 2u) << item.what;
        EXPECT_EQ(queue.QueuedProcessStarts(), (std::set<std::uint64_t>{7})) << item.what << ": the first ones stay";
        // Next takes the position of the notice before the wanted one, and nullopt for the front.
        // The inner call gives the start, the outer one the write behind it.
        const auto second = queue.Next(queue.Next(std::nullopt)->position);
        ASSERT_TRUE(second) << item.what;
        EXPECT_EQ(std::get<Api::FileWriteNotification>(second->notice->notification).change.data.size(), 1000u)
            << item.what << ": the bytes live as long as the notice";

        queue.Clear();
        EXPECT_TRUE(queue.Empty()) << item.what;
        EXPECT_EQ(queue.Dropped(), 0u) << item.what;
        EXPECT_TRUE(queue.Add(Write(1000))) << item.what << ": room again";
    }
}

QueuedNotice WriteBy(std::uint64_t processId)
{
    Api::FileWriteNotification write;
    write.id = processId;
    return QueuedNotice{write, {}};
}

QueuedNotice End(std::uint64_t processId)
{
    return QueuedNotice{Api::ProcessDeleteNotification{processId}, {}};
}

// The queued notices' owners in order: "s7" for the start of 7, "e7" for its end, "7" for another.
std::vector<std::string> Owners(const NoticeQueue& queue)
{
    std::vector<std::string> owners;
    for (auto next = queue.Next(std::nullopt); next; next = queue.Next(next->position)) {
        const auto& notification = next->notice->notification;
        const std::string prefix = std::holds_alternative<Api::ProcessCreateNotification>(notification)   ? "s"
                                   : std::holds_alternative<Api::ProcessDeleteNotification>(notification) ? "e"
                                                                                                           : "";
        // The owner is dereferenced unchecked, so a notice passed through here must have one.
        owners.push_back(prefix + std::to_string(Morvane::Platform::DriverSim::NoticeOwnerOf(notification)->id));
    }
    return owners;
}

// Matches the whole label, so counting "1" leaves out "s1" and "e1".
std::size_t CountOf(const std::vector<std::string>& owners, const std::string& owner)
{
    return static_cast<std::size_t>(std::count(owners.begin(), owners.end(), owner));
}

TEST(NoticeQueue, AProcessThatFloodsTheQueuePushesOutItsOwnEarlierNoticesNeverAnothersOrAnyStartOrEnd)
{
    // Room for 100; each process's first 8 always stay. Noise: 1, the attacker: 2.
    NoticeQueue queue(100, 1u << 30, 8);
    EXPECT_TRUE(queue.Add(Start(1)));
    for (int i = 0; i < 150; ++i) {
        queue.Add(WriteBy(1));
    }
    EXPECT_TRUE(queue.Add(Start(2)));
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(queue.Add(WriteBy(2))) << "attacker notice " << i;
    }
    EXPECT_TRUE(queue.Add(End(2)));
    EXPECT_TRUE(queue.Add(WriteBy(1))) << "the flooding process's latest notice stays: an earlier one of its own goes";

    // Process 1's start and 99 of its 150 writes fill the queue. The 32 notices of process 2
    // (start, 30 writes, end) then push out one write of process 1 apiece, leaving 67, and the
    // last write of process 1 replaces an older one. That makes 3 starts and ends + 30 + 67 = 100.
    const std::vector<std::string> owners = Owners(queue);
    EXPECT_EQ(queue.Size(), 100u);
    EXPECT_EQ(CountOf(owners, "2"), 30u);
    EXPECT_EQ(CountOf(owners, "s1") + CountOf(owners, "s2") + CountOf(owners, "e2"), 3u);
    EXPECT_EQ(CountOf(owners, "1"), 100u - 33u);
    // Process 1 offered 150 writes and one more at the end, and 67 remain, so 84 were dropped. A
    // notice that was accepted and later pushed out counts as well as one refused.
    EXPECT_EQ(queue.Dropped(), 151u - 67u);
    EXPECT_EQ(queue.Drops().byOwner.size(), 1u);
    EXPECT_EQ(queue.Drops().byOwner.at(Actor::Process(1)), queue.Dropped());
    // In the order they came: the noise's first eight and its latest, the attacker's, the noise's last.
    EXPECT_EQ(owners.at(0), "s1");
    // Index 0 is the start of process 1, and 66 of its writes follow at 1 to 66. Its 67th is the
    // one added last.
    EXPECT_EQ(owners.at(67), "s2");
    EXPECT_EQ(owners.at(owners.size() - 2), "e2");
    EXPECT_EQ(owners.back(), "1");
}

TEST(NoticeQueue, AHundredProcessesFloodingAtOnceEachKeepAFairShareAndTheirFirstNotices)
{
    const struct {
        const char* what;
        bool interleaved;
    } cases[] = {{"taking turns", true}, {"one after another", false}};
    for (const auto& item : cases) {
        // 5000 notices compete for 1000 places, so a fair share is 10 for each of the 100
        // processes; 9 to 11 allows for rounding. The protected first notices take 800 places at
        // most and cannot fill the queue by themselves.
        NoticeQueue queue(1000, 1u << 30, 8);
        constexpr int kProcesses = 100;
        constexpr int kEach = 50;
        // Taking turns, the processes grow together. One after another, the first 20 fill the
        // queue with 50 notices apiece, and must give places up as later ones arrive.
        for (int round = 0; round < kProcesses * kEach; ++round) {
            const int process = item.interleaved ? round % kProcesses : round / kEach;
            queue.Add(WriteBy(static_cast<std::uint64_t>(process) + 10));
        }
        const std::vector<std::string> owners = Owners(queue);
        EXPECT_EQ(queue.Size(), 1000u) << item.what;
        for (int process = 0; process < kProcesses; ++process) {
            const std::size_t kept = CountOf(owners, std::to_string(process + 10));
            EXPECT_GE(kept, 9u) << item.what << ": process " << process;
            EXPECT_LE(kept, 11u) << item.what << ": process " << process;
        }
        // A latecomer still gets its notices in.
        for (int i = 0; i < 8; ++i) {
            // Eight is the number of first notices the queue protects, so process 999 gets them in
            // although the queue is full.
            EXPECT_TRUE(queue.Add(WriteBy(999))) << item.what;
        }
    }
}

TEST(NoticeQueue, NoticesAlwaysKeptMayPassTheBoundWhenNothingElseCanGoUpToTwiceIt)
{
    // The protected count equals the bound, so process 1 can fill the queue with notices that may
    // not be pushed out.
    NoticeQueue queue(10, 1u << 30, 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(queue.Add(WriteBy(1)));  // all among process 1's first notices
    }
    EXPECT_TRUE(queue.Add(Start(2)));
    EXPECT_TRUE(queue.Add(WriteBy(2))) << "a process's first notice";
    EXPECT_TRUE(queue.Add(End(2)));
    EXPECT_EQ(queue.Size(), 13u);
    // Starts of processes 3 to 9 take the queue from 13 to 20, twice the bound of 10.
    for (std::uint64_t process = 3; queue.Size() < 20; ++process) {
        EXPECT_TRUE(queue.Add(Start(process)));
    }
    EXPECT_FALSE(queue.Add(End(2))) << "past twice the bound even a process's end is dropped";
    EXPECT_EQ(queue.Size(), 20u);
    EXPECT_EQ(queue.Dropped(), 1u);
}

// The owners of the notices the client is still to be told, in order (as Owners).
std::vector<std::string> Untold(const NoticeQueue& queue)
{
    std::vector<std::string> owners = Owners(queue);
    // Told notices stand before the untold ones, so cutting all but the last Untold() labels
    // leaves what is still to be told.
    owners.erase(owners.begin(), owners.end() - static_cast<std::ptrdiff_t>(queue.Untold()));
    return owners;
}

TEST(NoticeQueue, WhatTheClientWasToldWithinTheWindowBeforeItWentIsToldAgainAheadOfTheQueue)
{
    using Clock = NoticeQueue::Clock;
    using std::chrono::seconds;
    const Clock::time_point t0 = Clock::now();
    NoticeQueue notices(100, 1u << 30, 8, seconds(30));
    EXPECT_TRUE(notices.AddTold(Start(1), t0));
    EXPECT_TRUE(notices.AddTold(WriteBy(1), t0));
    EXPECT_TRUE(notices.AddTold(Start(2), t0 + seconds(20)));
    EXPECT_TRUE(notices.AddTold(WriteBy(2), t0 + seconds(20)));
    EXPECT_TRUE(notices.AddTold(WriteBy(1), t0 + seconds(35)));
    // At 35 s the window reaches back to 5 s, so both notices told at 0 s are gone and those told
    // at 20 s stay.
    EXPECT_EQ(Owners(notices), (std::vector<std::string>{"s2", "2", "1"})) << "told more than 30 s ago: forgotten";
    EXPECT_FALSE(notices.HasUntold());
    EXPECT_TRUE(notices.QueuedProcessStarts().empty()) << "a start the client was told is not its to be told";

    // The client goes at 45 s; the next is told the history of 15 s to 45 s, then the queue.
    notices.KeepForNextClient(t0 + seconds(45));
    EXPECT_TRUE(notices.Add(WriteBy(3)));
    EXPECT_EQ(Untold(notices), (std::vector<std::string>{"s2", "2", "1", "3"}));
    EXPECT_EQ(notices.QueuedProcessStarts(), (std::set<std::uint64_t>{2}));
    EXPECT_EQ(notices.NamedProcesses(), (std::set<std::uint64_t>{1, 2, 3}));

    // A notice told at once while others wait goes behind them.
    EXPECT_TRUE(notices.AddTold(WriteBy(4), t0 + seconds(46)));
    EXPECT_EQ(Untold(notices).back(), "4");

    // A hand-over counts once taken: the next client, killed halfway, leaves all of it.
    notices.MarkTold(notices.NextUntold()->position, t0 + seconds(50));
    notices.MarkTold(notices.NextUntold()->position, t0 + seconds(50));
    EXPECT_EQ(notices.Untold(), 3u);
    notices.KeepForNextClient(t0 + seconds(51));
    EXPECT_EQ(Untold(notices), (std::vector<std::string>{"s2", "2", "1", "3", "4"}));

    // Told in full, then the client lives on past the window: the history empties.
    while (const auto next = notices.NextUntold()) {
        notices.MarkTold(next->position, t0 + seconds(52));
    }
    EXPECT_FALSE(notices.HasUntold());
    // At 90 s the window starts at 60 s, so everything told at 52 s leaves. Leaving by age is not
    // a drop, hence the count of 0 below.
    EXPECT_TRUE(notices.AddTold(WriteBy(5), t0 + seconds(90)));
    EXPECT_EQ(Owners(notices), (std::vector<std::string>{"5"}));
    EXPECT_EQ(notices.Dropped(), 0u);
}

TEST(NoticeQueue, AFloodOfOneProcessInTheHistoryPushesOutItsOwnAndItsDropsOfTheWindowAreToldWhenTheClientGoes)
{
    using Clock = NoticeQueue::Clock;
    using std::chrono::seconds;
    const Clock::time_point t0 = Clock::now();
    // Room for 20; each process's first 4 always stay. Noise: 1, the attacker: 2.
    NoticeQueue notices(20, 1u << 30, 4, seconds(30));
    for (int i = 0; i < 10; ++i) {
        notices.AddTold(WriteBy(1), t0);  // 10 told at 0 s
    }
    notices.AddTold(Start(2), t0 + seconds(40));
    for (int i = 0; i < 6; ++i) {
        notices.AddTold(WriteBy(2), t0 + seconds(40));
    }
    for (int i = 0; i < 30; ++i) {
        notices.AddTold(WriteBy(1), t0 + seconds(41));
    }
    // The ten told at 0 s had expired by 40 s. Process 2 then holds 7 of the 20 places, so 13 of
    // the 30 writes told at 41 s remain and 17 were pushed out.
    const std::vector<std::string> owners = Owners(notices);
    EXPECT_EQ(notices.Size(), 20u);
    EXPECT_EQ(CountOf(owners, "2") + CountOf(owners, "s2"), 7u) << "the others keep their share";
    EXPECT_EQ(notices.Dropped(), 0u) << "the client had them: nothing to tell yet";

    // It goes at 50 s: what the history dropped of the window (17 of the 30 told at 41 s; those
    // told at 0 s had left it) is told with the queue's drops.
    notices.KeepForNextClient(t0 + seconds(50));
    EXPECT_EQ(notices.Untold(), 20u);
    // All 20 are untold again and the queue is full, so this write pushes out one more of process
    // 1, which holds 13 against 7. The drop is charged to process 1, not to the sender.
    EXPECT_TRUE(notices.Add(WriteBy(2)));
    EXPECT_EQ(notices.Dropped(), 17u + 1u);
    EXPECT_EQ(notices.Drops().byOwner.at(Actor::Process(1)), 18u);
    // TakeDrops hands over the counts and resets them, so the same drops are not reported twice.
    EXPECT_EQ(notices.TakeDrops().total, 18u);
    EXPECT_EQ(notices.Dropped(), 0u);
}

}  // namespace NoticeQueueTests
