#pragma once

// How long the next uninstall-password check waits, so that a guesser on this machine gets
// nowhere: checks run at once until five failures follow one another (each within a minute of
// the one before); from then on each further check waits 1 s, 2 s, 4 s, ... up to 30 s. A right
// password, or a minute without a failure, ends the burst.
//
//   PasswordCheckPacer pacer(clock);
//   std::this_thread::sleep_for(pacer.NextWait());   // 0 while there is no burst
//   pacer.Record(matched);                           // true once per burst: log the slow-down
//
// Every operation may be called from any thread.

#include "common/time/ClockInterface.h"

#include <chrono>
#include <mutex>
#include <optional>

namespace Morvane::Dravik::Tervalis::Http {

class PasswordCheckPacer {
public:
    static constexpr int FailuresBeforeWaiting = 5;
    static constexpr std::chrono::seconds BurstGap{60};
    static constexpr std::chrono::seconds FirstWait{1};
    static constexpr std::chrono::seconds LongestWait{30};

    explicit PasswordCheckPacer(const Common::ClockInterface& clock);

    // The wait before the next check, from the failures recorded so far.
    std::chrono::nanoseconds NextWait() const;
    // Records the outcome of one check; true when this failure starts the slowing down of a
    // burst (the one time per burst that it is worth a log line).
    bool Record(bool matched);

private:
    // The failures of the running burst; 0 when the last one is older than the gap.
    int FailuresInBurst() const;

    const Common::ClockInterface& clock_;
    mutable std::mutex lock_;
    int failures_ = 0;
    std::optional<Common::ClockInterface::TimePoint> lastFailure_;
};

}  // namespace Morvane::Dravik::Tervalis::Http
