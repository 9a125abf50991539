/*
 * Steps a manual clock past a 60-second limiter, so refusals and counts can be checked without
 * real waiting.
 */
#include "common/logging/RateLimitedLine.h"

#include "common/time/testing/ManualClock.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Morvane::Dravik::Common::Testing::ManualClock;
using Morvane::Dravik::Logging::RateLimitedLine;

TEST(RateLimitedLine, TheFirstLineThenOneAPeriodWithTheCountLeftOut)
{
    ManualClock clock;
    RateLimitedLine line(clock, 60s);
    EXPECT_EQ(line.Admit(), 0u);
    for (int i = 0; i < 5; ++i) {
        clock.Advance(10s);
        EXPECT_EQ(line.Admit(), std::nullopt) << i;
    }
    // Reaches 59 s, still inside the period. This sixth refusal joins the five at 10 to 50 s,
    // hence 6 at 60 s.
    clock.Advance(9s);
    EXPECT_EQ(line.Admit(), std::nullopt);
    clock.Advance(1s);
    EXPECT_EQ(line.Admit(), 6u) << "a minute after the last written line";
    clock.Advance(5min);
    EXPECT_EQ(line.Admit(), 0u);
    EXPECT_EQ(RateLimitedLine::Note(0), "");
    EXPECT_EQ(RateLimitedLine::Note(6), " (6 more since the last line)");
}

}  // namespace
