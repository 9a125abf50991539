#pragma once

#include "common/time/ClockInterface.h"

namespace Morvane::Dravik::Common {

// The system's monotonic clock; both operations read the same clock.
class Clock final : public ClockInterface {
public:
    TimePoint Now() const override;
    TimePoint NowHighResolution() const override;
};

}  // namespace Morvane::Dravik::Common
