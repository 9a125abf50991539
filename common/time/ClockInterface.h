#pragma once

#include <chrono>

namespace Morvane::Dravik::Common {

// A monotonic clock for intervals and ages: signed 64-bit nanoseconds that never go backwards.
class ClockInterface {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~ClockInterface() = default;
    virtual TimePoint Now() const = 0;
    virtual TimePoint NowHighResolution() const = 0;
};

}  // namespace Morvane::Dravik::Common
