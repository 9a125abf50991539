#include "cryptomining/rules/conditions/TimerCondition.h"

#include <utility>

namespace Morvane::Dravik::CryptominingProtection::Rules {

namespace {

// Never reset, so timer ids stay distinct across rule updates. Rules are built on one thread.
Providers::TimerId nextTimerId = 0;

}  // namespace

TimerCondition::TimerCondition(const Common::ClockInterface& clock, Providers::TimerProviderInterface& provider,
                               std::chrono::nanoseconds duration, ConditionPtr nested)
    : timerId_(nextTimerId++), clock_(clock), provider_(provider), duration_(duration), nested_(std::move(nested))
{
}

bool TimerCondition::IsSatisfied(const ProcessId& pid)
{
    if (provider_.HasExpired(pid, timerId_)) {
        return true;
    }
    if (!nested_ || nested_->IsSatisfied(pid)) {
        provider_.AddTimer(pid, timerId_, duration_);
    }
    return false;
}

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
