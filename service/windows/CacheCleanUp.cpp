/*
 * Turns the interval settings into durations and runs three clean-up checks from one self-renewing
 * timer. Schedule hands the timer a handler carrying the arming time; OnExpiry arms the next
 * round, then compares that time with each check's own stamp. The timer pointer doubles as the
 * running flag: Stop empties it, and Schedule then does nothing.
 */
#include "service/windows/CacheCleanUp.h"

#include "common/time/SettingDuration.h"

#include <limits>

namespace Morvane::Dravik::Tervalis::Windows {

namespace {

// Callers multiply hours by 60 in 64 bits first, so a large setting cannot wrap before this limit:
// 24 hours give 1440, and anything above 2147483647 becomes 2147483647.
std::int32_t ClampedMinutes(std::uint64_t minutes)
{
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(minutes < largest ? minutes : largest);
}

}  // namespace

CacheCleanUp::CacheCleanUp(const Common::ClockInterface& clock, std::unique_ptr<Async::TimerInterface> timer,
                           const CacheCleanUpIntervals& intervals, CacheCleanUpTargets targets)
    : clock_(clock),
      timer_(std::move(timer)),
      // A period of 0 would run the clean-up back to back: the shortest period is a minute.
      period_(Common::SettingDuration("CacheCleanUpIntervalMinutes", intervals.cacheCleanUpIntervalMinutes,
                                      std::chrono::minutes(1), std::chrono::minutes(1))),
      // An interval of 0 runs its clean-up at every expiry of the timer.
      checks_{
          Check{Common::SettingDuration("ProcessHeuristicsCleanUpIntervalMinutes",
                                        intervals.processHeuristicsCleanUpIntervalMinutes, std::chrono::minutes(1)),
                ClampedMinutes(intervals.processHeuristicsCleanUpIntervalMinutes), clock.Now(),
                std::move(targets.removeDeadHeuristics)},
          Check{Common::SettingDuration("ProcessInfoCleanUpIntervalHours", intervals.processInfoCleanUpIntervalHours,
                                        std::chrono::hours(1)),
                ClampedMinutes(std::uint64_t{intervals.processInfoCleanUpIntervalHours} * 60), clock.Now(),
                std::move(targets.removeDeadProcessInfo)},
          Check{Common::SettingDuration("SuspiciousProcessCleanUpIntervalHours",
                                        intervals.suspiciousProcessCleanUpIntervalHours, std::chrono::hours(1)),
                ClampedMinutes(std::uint64_t{intervals.suspiciousProcessCleanUpIntervalHours} * 60),
                clock.Now(), std::move(targets.removeDeadSuspiciousProcesses)},
      }
{
}

void CacheCleanUp::Schedule()
{
    if (!timer_) {
        return;
    }
    const auto armedAt = clock_.Now();
    timer_->ExpiresFromNow(period_, [this, armedAt] { OnExpiry(armedAt); });
}

void CacheCleanUp::Stop()
{
    timer_.reset();
}

void CacheCleanUp::OnExpiry(Common::ClockInterface::TimePoint armedAt)
{
    // Re-arming first keeps the targets' running time out of the next period; armedAt is this
    // round's own copy and does not change.
    Schedule();
    for (auto& check : checks_) {
        // With a 60-minute period and a 90-minute interval, the expiries at 60 and 120 carry 0 and
        // 60 and skip; the one at 180 carries 120 and runs.
        if (armedAt - check.last < check.interval) {
            continue;
        }
        // Calling an empty std::function would throw; the stamp below moves on either way.
        if (check.target) {
            check.target(check.minutes);
        }
        check.last = armedAt;
    }
}

}  // namespace Morvane::Dravik::Tervalis::Windows
