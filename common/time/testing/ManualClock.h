#pragma once

// Test double of ClockInterface: a clock that stands still until the test moves it.
//
//   Common::Testing::ManualClock clock;
//   clock.Advance(std::chrono::minutes(5));
//   component.Sweep();                      // sees a time five minutes after the start
//
// Both operations answer the same time. Any thread may read and move it.

#include "common/time/ClockInterface.h"

#include <atomic>
#include <chrono>

namespace Morvane::Dravik::Common::Testing {

class ManualClock final : public ClockInterface {
public:
    TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(nanoseconds_.load())); }
    TimePoint NowHighResolution() const override { return Now(); }

    void Advance(std::chrono::nanoseconds by) { nanoseconds_ += by.count(); }

private:
    // Starts well after zero, as a real monotonic clock does.
    std::atomic<std::int64_t> nanoseconds_{std::int64_t{1'000'000'000'000}};
};

}  // namespace Morvane::Dravik::Common::Testing
