/*
 * Derives the wait before a password check from a count of recent failures and the time of the
 * last one. Record updates both and NextWait reads them, under one lock.
 */
#include "protocol/server/PasswordCheckPacer.h"

#include <algorithm>

namespace Morvane::Dravik::Tervalis::Http {

PasswordCheckPacer::PasswordCheckPacer(const Common::ClockInterface& clock) : clock_(clock) {}

// Reads the shared state without locking; callers already hold lock_, which is not recursive.
int PasswordCheckPacer::FailuresInBurst() const
{
    if (!lastFailure_ || clock_.Now() - *lastFailure_ > BurstGap) {
        return 0;
    }
    return failures_;
}

std::chrono::nanoseconds PasswordCheckPacer::NextWait() const
{
    std::lock_guard guard(lock_);
    const int beyond = FailuresInBurst() - FailuresBeforeWaiting;
    if (beyond < 0) {
        return std::chrono::nanoseconds::zero();
    }
    // 1 s doubled per failure beyond the fifth; the shift stays small enough not to overflow.
    const std::chrono::seconds wait = FirstWait * (std::int64_t{1} << std::min(beyond, 8));
    // Five failures give 1 s, six 2 s, nine 16 s; ten would give 32 s and are capped at 30.
    return std::min<std::chrono::nanoseconds>(wait, LongestWait);
}

bool PasswordCheckPacer::Record(bool matched)
{
    std::lock_guard guard(lock_);
    if (matched) {
        failures_ = 0;
        lastFailure_.reset();
        return false;
    }
    failures_ = FailuresInBurst() + 1;
    lastFailure_ = clock_.Now();
    return failures_ == FailuresBeforeWaiting;
}

}  // namespace Morvane::Dravik::Tervalis::Http
