/*
 * Runs a TimerProvider on a hand-driven clock and timer, so that deadlines pass only when a test
 * advances the clock and ticks come only when it fires the timer. The fixture's callback records
 * the ids of the processes a tick reports. Together the tests separate the two ways of learning of
 * an expired entry: HasExpired consumes it, a tick reports it and leaves it in place. They also
 * check how UnmonitorProcess and Stop remove entries, and what remains possible without a timer.
 */
#include "cryptomining/providers/TimerProvider.h"

#include "common/async/testing/ManualTimer.h"
#include "common/testing/LogCapture.h"
#include "common/time/testing/ManualClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace Morvane::Dravik::CryptominingProtection::Providers::TimerProviderTests {
namespace {

using namespace std::chrono_literals;
using Morvane::Testing::ScopedLogCapture;

const ProcessId Pid{4711};
const ProcessId OtherPid{4712};

class TimerProviderTest : public ::testing::Test {
protected:
    TimerProviderTest()
    {
        provider.Callback = [this](const ProcessId& pid) { calls.push_back(pid.Value()); };
    }

    // The provider is built on the clock and the timer state, so both are declared before it and
    // outlive it.
    Common::Testing::ManualClock clock;
    Async::Testing::ManualTimerState timer;
    TimerProvider provider{clock, Async::Testing::ManualTimerFactory(timer), 1s};
    std::vector<std::uint32_t> calls;
};

TEST_F(TimerProviderTest, EachEntryMakesOneHasExpiredTrue)
{
    struct Case {
        const char* name;
        std::vector<std::chrono::nanoseconds> durations;
        std::chrono::nanoseconds wait;
        int expired;
    };
    const std::vector<Case> cases = {
        {"duration 0", {0s}, 0s, 1},
        {"two of one id", {1s, 2s}, 2s, 2},
        {"future deadline", {5s}, 4s, 0},
    };
    // Each row has an id of its own, so that an entry left by one row cannot answer for the next.
    TimerId timerId = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ++timerId;
        for (const auto duration : row.durations) {
            provider.AddTimer(Pid, timerId, duration);
        }
        clock.Advance(row.wait);
        for (int i = 0; i < row.expired; ++i) {
            EXPECT_TRUE(provider.HasExpired(Pid, timerId));
        }
        // Each true answer has used up one entry: in the second row the entries of 1s and 2s give
        // two, and this third question finds none.
        EXPECT_FALSE(provider.HasExpired(Pid, timerId));
        EXPECT_FALSE(provider.HasExpired(OtherPid, timerId));
    }
    clock.Advance(1s);  // the future entry is still in place
    // The 4s of the row and this 1s make exactly 5s: an entry counts as expired at its deadline,
    // not only after it.
    EXPECT_TRUE(provider.HasExpired(Pid, timerId));
}

TEST_F(TimerProviderTest, LogLineGivesWholeSeconds)
{
    ScopedLogCapture log;
    provider.AddTimer(Pid, 1, 30s);
    // 1.5 seconds are logged as 1: the fraction is cut off, not rounded.
    provider.AddTimer(Pid, 1, 1500ms);
    EXPECT_TRUE(log.Contains("Adding timer event for 4711 (system-wide) to trigger 30 second(s) later"));
    EXPECT_TRUE(log.Contains("Adding timer event for 4711 (system-wide) to trigger 1 second(s) later"));
}

TEST_F(TimerProviderTest, UnmonitoringRemovesTheProcessEntriesAndLogsOnlyWhenThereWereSome)
{
    provider.AddTimer(Pid, 1, 0s);
    provider.AddTimer(Pid, 2, 0s);
    provider.AddTimer(OtherPid, 1, 0s);
    // The capture begins after the adds, whose own log lines would otherwise spoil the exact
    // comparison below.
    ScopedLogCapture log;
    provider.UnmonitorProcess(Pid);
    // The second call finds nothing left to remove and must not log again.
    provider.UnmonitorProcess(Pid);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Cleared 2 timer(s) for unmonitored process 4711 (system-wide)"});
    EXPECT_FALSE(provider.HasExpired(Pid, 1));
    EXPECT_TRUE(provider.HasExpired(OtherPid, 1));
}

TEST_F(TimerProviderTest, TickCallsOncePerProcessWithExpiredEntriesAndRearms)
{
    provider.Start();
    ASSERT_TRUE(timer.Pending());
    EXPECT_EQ(timer.duration, 1s);
    provider.AddTimer(Pid, 1, 0s);
    provider.AddTimer(Pid, 2, 0s);
    provider.AddTimer(OtherPid, 1, 10s);
    ASSERT_TRUE(timer.Fire());
    // Two due entries of one process make a single call, and the other process is not due before
    // 10s.
    EXPECT_EQ(calls, std::vector<std::uint32_t>{4711});
    EXPECT_TRUE(timer.Pending());

    // Entries stay until consumed: the next tick reports again.
    calls.clear();
    clock.Advance(10s);
    ASSERT_TRUE(timer.Fire());
    // Sorted, so that the test does not depend on the order in which one tick reports the
    // processes.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::uint32_t>{4711, 4712}));
}

TEST_F(TimerProviderTest, StopRemovesEntriesAndStartTicksAgainOnANewTimer)
{
    provider.Start();
    provider.Start();
    EXPECT_EQ(timer.made, 1);
    provider.AddTimer(Pid, 1, 0s);
    provider.Stop();
    EXPECT_TRUE(timer.destroyed);
    EXPECT_FALSE(provider.HasExpired(Pid, 1));

    provider.Start();
    EXPECT_EQ(timer.made, 2);
    // The entry added before Stop is gone, so the tick needs a new one to report.
    provider.AddTimer(Pid, 1, 0s);
    ASSERT_TRUE(timer.Fire());
    EXPECT_EQ(calls, std::vector<std::uint32_t>{4711});
}

TEST(TimerProviderWithoutTimerTest, StartArmsNothingButTimersStillAnswer)
{
    Common::Testing::ManualClock clock;
    TimerProvider provider{clock, [] { return std::unique_ptr<Async::TimerInterface>(); }, std::chrono::seconds(1)};
    ScopedLogCapture log;
    provider.Start();
    provider.AddTimer(Pid, 1, std::chrono::seconds(0));
    EXPECT_TRUE(provider.HasExpired(Pid, 1));
    provider.Stop();  // no timer: the entries stay
    provider.AddTimer(Pid, 1, std::chrono::seconds(0));
    // HasExpired consumed the first entry, so this second Stop is the one that has an entry to
    // keep.
    provider.Stop();
    EXPECT_TRUE(provider.HasExpired(Pid, 1));
}

}  // namespace
}  // namespace Morvane::Dravik::CryptominingProtection::Providers::TimerProviderTests
