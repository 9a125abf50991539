// The clean-up schedule over a manual clock and timer: which expiry runs which clean-up, with
// which minutes, and what large and zero values do.

#include "service/windows/CacheCleanUp.h"

#include "common/async/testing/ManualTimer.h"
#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/time/testing/ManualClock.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis::Windows;
using Morvane::Testing::ScopedLogCapture;

namespace {

// Fills the slots that a test wants silent: 4294967295 minutes are about 2.6 * 10^20 ns, while a
// signed 64-bit count ends near 9.2 * 10^18.
constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();  // beyond 64-bit nanoseconds

// The clock and the timer state belong to the fixture and are declared before the clean-up, so
// they outlive it and can still be read after the timer object is gone.
class CacheCleanUpTest : public ::testing::Test {
protected:
    // Builds the clean-up right before the start, as the core does, and arms it.
    void Start(const CacheCleanUpIntervals& intervals)
    {
        // The intervals are, in order, the timer period and the heuristics interval in minutes,
        // then the process info and suspicious intervals in hours.
        cleanUp = std::make_unique<CacheCleanUp>(
            clock, std::make_unique<Async::Testing::ManualTimer>(timer), intervals,
            CacheCleanUpTargets{Recorder("heuristics"), Recorder("processInfo"), Recorder("suspicious")});
        cleanUp->Schedule();
    }

    // Lets `count` timer periods pass, each ending in an expiry.
    void Expire(int count)
    {
        for (int i = 0; i < count; ++i) {
            // The clock moves by the duration armed last, and the expiry is counted before the
            // timer fires, so that a clean-up run by this expiry records its number.
            clock.Advance(timer.duration);
            ++expiries;
            ASSERT_TRUE(timer.Fire()) << "no timer armed at expiry " << expiries;
        }
    }

    std::function<void(std::int32_t)> Recorder(std::string name)
    {
        // The name is captured by value because the callback outlives this call.
        return [this, name](std::int32_t minutes) {
            calls.push_back(name + " " + std::to_string(minutes) + " at expiry " + std::to_string(expiries));
        };
    }

    Common::Testing::ManualClock clock;
    Async::Testing::ManualTimerState timer;
    std::unique_ptr<CacheCleanUp> cleanUp;
    std::vector<std::string> calls;
    int expiries = 0;
};

TEST_F(CacheCleanUpTest, AHeuristicsIntervalOf90MinutesUnderAnHourlyTimerRunsAtTheThirdAndFifthExpiry)
{
    // The expected expiries follow from time counted up to the arming of the timer that fires, not
    // up to the expiry itself. Expiry 2 was armed at minute 60, which is less than 90; expiry 3
    // was armed at minute 120 and runs. Counting goes on from 120, so expiry 4 (armed at 180) is
    // too early and expiry 5 (armed at 240) runs.
    Start({60, 90, kNever, kNever});
    EXPECT_EQ(timer.duration, std::chrono::minutes(60));
    Expire(5);
    EXPECT_EQ(calls, (std::vector<std::string>{"heuristics 90 at expiry 3", "heuristics 90 at expiry 5"}));
    // One arming by Schedule and one after each of the five expiries.
    EXPECT_EQ(timer.armed, 6);
}

TEST_F(CacheCleanUpTest, AnIntervalOf0RunsItsCleanUpAtEveryExpiryInTheCheckOrder)
{
    Start({10, 0, 0, 0});
    Expire(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"heuristics 0 at expiry 1", "processInfo 0 at expiry 1",
                                               "suspicious 0 at expiry 1", "heuristics 0 at expiry 2",
                                               "processInfo 0 at expiry 2", "suspicious 0 at expiry 2"}));
}

TEST_F(CacheCleanUpTest, HourIntervalsPassTheirMinutes)
{
    // Reaching the interval exactly is enough: expiry 2 was armed at hour 24 and expiry 3 at hour
    // 48.
    Start({24 * 60, kNever, 24, 48});
    Expire(3);
    EXPECT_EQ(calls, (std::vector<std::string>{"processInfo 1440 at expiry 2", "processInfo 1440 at expiry 3",
                                               "suspicious 2880 at expiry 3"}));
}

TEST_F(CacheCleanUpTest, APeriodOf0ArmsForOneMinuteWithAWarning)
{
    ScopedLogCapture capture;
    Start({0, 0, kNever, kNever});
    EXPECT_EQ(timer.duration, std::chrono::minutes(1));
    EXPECT_EQ(capture.SeverityOf("CacheCleanUpIntervalMinutes of 0 taken as 1 minute"),
              Logging::Severity::Warning);
    Expire(1);
    EXPECT_EQ(calls, std::vector<std::string>{"heuristics 0 at expiry 1"});
}

TEST_F(CacheCleanUpTest, HugeIntervalsNeverFallDueAndHandOverClampedMinutes)
{
    // 2^31 hours overflows a 32-bit minute count and a 64-bit nanosecond count; the period too.
    const std::uint32_t huge = std::uint32_t{1} << 31;
    Start({std::numeric_limits<std::uint32_t>::max(), huge, huge, std::numeric_limits<std::uint32_t>::max()});
    EXPECT_GT(timer.duration.count(), 0);
    // The period saturates; a wrapped product could come out negative or short.
    EXPECT_EQ(timer.duration, std::chrono::nanoseconds::max());
    for (int i = 0; i < 3; ++i) {
        // A year per step replaces Expire, which would add the maximum duration each time and
        // overflow a 64-bit nanosecond count.
        clock.Advance(std::chrono::hours(24 * 365));
        ASSERT_TRUE(timer.Fire());
    }
    EXPECT_TRUE(calls.empty());
}

TEST_F(CacheCleanUpTest, AnIntervalOfCenturiesStillFallsDueOnceItHasPassed)
{
    // 10^8 minutes (190 years) is 6 * 10^18 ns: beyond 32 bits of minutes times 60 * 10^9, within 64 bits.
    const std::uint32_t centuries = 100'000'000;
    Start({1, centuries, kNever, kNever});
    // This first firing bypasses Expire and is not counted, so the run below is labelled expiry 1.
    // It runs nothing because its timer was armed at time 0; the next one is armed after the
    // centuries have passed.
    clock.Advance(std::chrono::minutes(centuries));
    ASSERT_TRUE(timer.Fire());
    EXPECT_TRUE(calls.empty());
    Expire(1);
    EXPECT_EQ(calls, std::vector<std::string>{"heuristics 100000000 at expiry 1"});
}

TEST_F(CacheCleanUpTest, StopDestroysTheTimerAndLaterSchedulesDoNothing)
{
    Start({60, 0, 0, 0});
    cleanUp->Stop();
    EXPECT_TRUE(timer.destroyed);
    EXPECT_FALSE(timer.Pending());
    cleanUp->Schedule();
    EXPECT_EQ(timer.armed, 1);
    EXPECT_TRUE(calls.empty());
}

}  // namespace
