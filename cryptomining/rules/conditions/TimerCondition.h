#pragma once

// Holds once for every timer of its own that expired for the process; every evaluation in which
// its nested condition holds (or that has none) and no timer has expired arms one more.

#include "common/time/ClockInterface.h"
#include "cryptomining/providers/TimerProviderInterface.h"
#include "cryptomining/rules/ConditionInterface.h"

#include <chrono>

namespace Morvane::Dravik::CryptominingProtection::Rules {

class TimerCondition final : public ConditionInterface {
public:
    // Takes the next timer id of the process-wide counter.
    TimerCondition(const Common::ClockInterface& clock, Providers::TimerProviderInterface& provider,
                   std::chrono::nanoseconds duration, ConditionPtr nested);
    bool IsSatisfied(const ProcessId& pid) override;

    Providers::TimerId Id() const { return timerId_; }

private:
    Providers::TimerId timerId_;
    const Common::ClockInterface& clock_;
    Providers::TimerProviderInterface& provider_;
    std::chrono::nanoseconds duration_;
    ConditionPtr nested_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
