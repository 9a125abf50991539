/*
 * Answers both time queries from std::chrono::steady_clock, so their results can be compared with
 * each other.
 */
#include "common/time/Clock.h"

namespace Morvane::Dravik::Common {

Clock::TimePoint Clock::Now() const
{
    return std::chrono::steady_clock::now();
}

Clock::TimePoint Clock::NowHighResolution() const
{
    return std::chrono::steady_clock::now();
}

}  // namespace Morvane::Dravik::Common
