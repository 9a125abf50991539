/*
 * Decides under one mutex whether a repeated line is written or just counted.
 */
#include "common/logging/RateLimitedLine.h"

namespace Morvane::Dravik::Logging {

RateLimitedLine::RateLimitedLine(const Common::ClockInterface& clock, std::chrono::nanoseconds period)
    : clock_(clock), period_(period)
{
}

// With a one-minute period, calls at 0, 10, 50 and 60 seconds give 0, nothing, nothing and 2;
// counted calls don't extend the period.
std::optional<std::uint64_t> RateLimitedLine::Admit()
{
    std::lock_guard guard(lock_);
    const auto now = clock_.Now();
    if (lastWritten_ && now - *lastWritten_ < period_) {
        ++leftOut_;
        return std::nullopt;
    }
    lastWritten_ = now;
    const std::uint64_t leftOut = leftOut_;
    leftOut_ = 0;
    return leftOut;
}

std::string RateLimitedLine::Note(std::uint64_t leftOut)
{
    return leftOut == 0 ? std::string() : " (" + std::to_string(leftOut) + " more since the last line)";
}

}  // namespace Morvane::Dravik::Logging
