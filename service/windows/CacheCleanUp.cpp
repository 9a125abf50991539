#include "service/windows/CacheCleanUp.h"

#include "common/logging/Logger.h"

#include <limits>

namespace Morvane::Dravik::Tervalis::Windows {

namespace {

constexpr std::int64_t kNanosecondsPerMinute = 60'000'000'000;
constexpr std::int64_t kMinutesPerHour = 60;

// count × unit, or the largest duration when that does not fit.
std::chrono::nanoseconds SaturatingProduct(std::uint64_t count, std::int64_t unitNanoseconds)
{
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    if (count > static_cast<std::uint64_t>(largest / unitNanoseconds)) {
        return std::chrono::nanoseconds(largest);
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(count) * unitNanoseconds);
}

std::int32_t ClampedMinutes(std::uint64_t minutes)
{
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(minutes < largest ? minutes : largest);
}

std::chrono::nanoseconds TimerPeriod(std::uint32_t minutes)
{
    if (minutes == 0) {
        LOG_WARNING << "The cache clean-up interval is 0 minutes; the clean-up runs every minute instead";
        return std::chrono::minutes(1);
    }
    return SaturatingProduct(minutes, kNanosecondsPerMinute);
}

}  // namespace

CacheCleanUp::CacheCleanUp(const Common::ClockInterface& clock, std::unique_ptr<Async::TimerInterface> timer,
                           const CacheCleanUpIntervals& intervals, CacheCleanUpTargets targets)
    : clock_(clock),
      timer_(std::move(timer)),
      period_(TimerPeriod(intervals.cacheCleanUpIntervalMinutes)),
      checks_{
          Check{SaturatingProduct(intervals.processHeuristicsCleanUpIntervalMinutes, kNanosecondsPerMinute),
                ClampedMinutes(intervals.processHeuristicsCleanUpIntervalMinutes), clock.Now(),
                std::move(targets.removeDeadHeuristics)},
          Check{SaturatingProduct(intervals.processInfoCleanUpIntervalHours, kMinutesPerHour * kNanosecondsPerMinute),
                ClampedMinutes(std::uint64_t{intervals.processInfoCleanUpIntervalHours} * kMinutesPerHour), clock.Now(),
                std::move(targets.removeDeadProcessInfo)},
          Check{SaturatingProduct(intervals.suspiciousProcessCleanUpIntervalHours,
                                  kMinutesPerHour * kNanosecondsPerMinute),
                ClampedMinutes(std::uint64_t{intervals.suspiciousProcessCleanUpIntervalHours} * kMinutesPerHour),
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
    Schedule();
    for (auto& check : checks_) {
        if (armedAt - check.last < check.interval) {
            continue;
        }
        if (check.target) {
            check.target(check.minutes);
        }
        check.last = armedAt;
    }
}

}  // namespace Morvane::Dravik::Tervalis::Windows
