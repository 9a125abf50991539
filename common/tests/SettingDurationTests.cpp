/*
 * Checks how a configured count times a unit becomes a duration: raised to a floor when too small,
 * capped at the largest nanosecond value when too big, with one warning whenever the result was
 * altered. A table drives the conversion under a log capture, and the warning texts rely on the
 * duration wording tested separately at the end.
 */
#include "common/time/SettingDuration.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace Morvane::Dravik::Common::SettingDurationTests {
namespace {

using namespace std::chrono_literals;

TEST(SettingDurationTest, CountTimesUnitNeverBelowTheFloorAndNeverWrapped)
{
    // Nanoseconds in 64 bits reach about 9.22e9 s. The largest 32-bit count is 4.29e9, so it fits
    // in seconds, but in minutes it is about 2.58e11 s and must be capped.
    constexpr auto largest = std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    const struct {
        std::uint64_t count;
        std::chrono::nanoseconds unit;
        std::chrono::nanoseconds floor;
        std::chrono::nanoseconds expected;
        const char* warning;  // the one line logged, or nothing
    } cases[] = {
        {120, 1s, 1s, 120s, nullptr},
        {1, 1s, 1s, 1s, nullptr},
        {0, 1s, 1s, 1s, "Setting of 0 taken as 1 s"},
        {0, 1min, 1min, 1min, "Setting of 0 taken as 1 minute"},
        {0, 1min, 5s, 5s, "Setting of 0 taken as 5 s"},
        {2, 1s, 5s, 5s, "Setting of 2 taken as 5 s"},
        {0, 1h, 0s, 0s, nullptr},  // a floor of 0 keeps 0
        {most, 1s, 1s, std::chrono::seconds(most), nullptr},
        {most, 1min, 1min, largest, "Setting of 4294967295 exceeds the largest duration; taken as 9223372036854775807 ns"},
        {most, 1h, 0s, largest, "Setting of 4294967295 exceeds the largest duration; taken as 9223372036854775807 ns"},
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.count) + " x " + DurationText(c.unit);
        // A fresh capture for each row keeps an earlier row's warning out of this row's count.
        Morvane::Testing::ScopedLogCapture log;
        EXPECT_EQ(SettingDuration("Setting", c.count, c.unit, c.floor), c.expected) << name;
        const auto records = log.Records();
        if (c.warning == nullptr) {
            EXPECT_TRUE(records.empty()) << name << ": " << records.front().message;
        } else {
            // Stops the test on a wrong count, because the next lines index the first record.
            ASSERT_EQ(records.size(), 1u) << name;
            EXPECT_EQ(records[0].message, c.warning) << name;
            EXPECT_EQ(records[0].severity, static_cast<int>(Logging::Severity::Warning)) << name;
        }
    }
}

// A larger unit is used only when it divides evenly: 90 s stays in seconds, while 30 min is
// written in minutes.
TEST(SettingDurationTest, DurationsInTheWordsOfTheWarnings)
{
    EXPECT_EQ(DurationText(1s), "1 s");
    EXPECT_EQ(DurationText(90s), "90 s");
    EXPECT_EQ(DurationText(1min), "1 minute");
    EXPECT_EQ(DurationText(30min), "30 minutes");
    EXPECT_EQ(DurationText(1h), "1 hour");
    EXPECT_EQ(DurationText(250ms), "250 ms");
    EXPECT_EQ(DurationText(0s), "0 s");
}

}  // namespace
}  // namespace Morvane::Dravik::Common::SettingDurationTests
