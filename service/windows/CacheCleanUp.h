#pragma once

// The periodic clean-up of the caches of dead processes: one timer, re-armed from its own
// handler, and three checks run at each expiry in this order: the heuristics states, the process
// information, the suspicious and restoration processes. A check is due when at least its
// interval has passed since it last ran; due times are measured from the time at which the
// expiry was armed, not from the expiry itself.
//
//   CacheCleanUp cleanUp(clock, std::move(timer), {60, 90, 24, 24},
//       {[&](std::int32_t m) { vardeno.RemoveDeadProcesses(m); }, ...});
//   cleanUp.Schedule();   // first expiry after 60 minutes
//   cleanUp.Stop();       // destroys the timer: no handler runs or re-arms afterwards
//
// All arithmetic is signed 64-bit nanoseconds and saturates: an interval too large to express
// never falls due, and the minutes handed to a target are clamped to the largest signed 32-bit
// value. A period of 0 would re-arm back to back and starve the other tasks of the timer's
// executor: it arms for one minute instead, with a warning at construction.
//
// Threads: Schedule, Stop, the handler and the destructor all run on the timer's executor
// ("TervalisService"); the owner destroys this object there or after that executor has stopped,
// so that no handler outlives it.

#include "common/async/TimerInterface.h"
#include "common/time/ClockInterface.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace Morvane::Dravik::Tervalis::Windows {

// The four Cache values that the clean-up uses, as the settings give them.
struct CacheCleanUpIntervals {
    std::uint32_t cacheCleanUpIntervalMinutes = 0;
    std::uint32_t processHeuristicsCleanUpIntervalMinutes = 0;
    std::uint32_t processInfoCleanUpIntervalHours = 0;
    std::uint32_t suspiciousProcessCleanUpIntervalHours = 0;
};

// What each check calls, with the interval in minutes. The suspicious-process target removes
// both the suspicious processes and the restoration processes.
struct CacheCleanUpTargets {
    std::function<void(std::int32_t minutes)> removeDeadHeuristics;
    std::function<void(std::int32_t minutes)> removeDeadProcessInfo;
    std::function<void(std::int32_t minutes)> removeDeadSuspiciousProcesses;
};

class CacheCleanUp {
public:
    // Reads the clock once for each of the three time stamps.
    CacheCleanUp(const Common::ClockInterface& clock, std::unique_ptr<Async::TimerInterface> timer,
                 const CacheCleanUpIntervals& intervals, CacheCleanUpTargets targets);
    CacheCleanUp(const CacheCleanUp&) = delete;
    CacheCleanUp& operator=(const CacheCleanUp&) = delete;

    // Arms the timer for one period; nothing once stopped.
    void Schedule();
    // Destroys the timer; later Schedule calls do nothing.
    void Stop();

    // The timer period: cacheCleanUpIntervalMinutes, one minute for 0.
    std::chrono::nanoseconds Period() const noexcept { return period_; }

private:
    struct Check {
        std::chrono::nanoseconds interval;
        std::int32_t minutes;
        Common::ClockInterface::TimePoint last;
        std::function<void(std::int32_t)> target;
    };

    void OnExpiry(Common::ClockInterface::TimePoint armedAt);

    const Common::ClockInterface& clock_;
    std::unique_ptr<Async::TimerInterface> timer_;
    std::chrono::nanoseconds period_;
    std::array<Check, 3> checks_;
};

}  // namespace Morvane::Dravik::Tervalis::Windows
