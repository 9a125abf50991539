#pragma once

// One kind of log line that a stream of requests could repeat without end (a refused request,
// say): the first one is written, later ones within the period are only counted, and the first
// one after the period is written with the count of those left out. So no request stream can
// rotate the log's other lines away.
//
//   RateLimitedLine refused(clock);   // one a minute
//   if (const auto left = refused.Admit()) {
//       LOG_WARNING << "Request refused" << RateLimitedLine::Note(*left);   // " (41 more since the last line)"
//   }
//
// Any thread may call.

#include "common/time/ClockInterface.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace Morvane::Dravik::Logging {

class RateLimitedLine {
public:
    explicit RateLimitedLine(const Common::ClockInterface& clock,
                             std::chrono::nanoseconds period = std::chrono::minutes(1));

    // Nothing when this occurrence is only counted; else the count of those left out since the
    // last written one.
    std::optional<std::uint64_t> Admit();

    // " (N more since the last line)", or nothing for 0.
    static std::string Note(std::uint64_t leftOut);

private:
    const Common::ClockInterface& clock_;
    const std::chrono::nanoseconds period_;
    std::mutex lock_;
    std::optional<Common::ClockInterface::TimePoint> lastWritten_;
    std::uint64_t leftOut_ = 0;
};

}  // namespace Morvane::Dravik::Logging
