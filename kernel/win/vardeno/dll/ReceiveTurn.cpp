#include "kernel/win/vardeno/dll/ReceiveTurn.h"

#include <chrono>

namespace Morvane::Kernel::Usermode::Minifilter {

namespace {

using Clock = std::chrono::steady_clock;

// How long a callback of the holder runs before a free worker takes the turn over: longer than
// a callback that only answers, short against anything that waits.
constexpr std::int64_t kHandOverNanoseconds = 50'000;

std::int64_t Now()
{
    // Never 0, which stands for "no callback".
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() | 1;
}

}  // namespace

bool ReceiveTurn::Acquire(Ticket& ticket)
{
    std::unique_lock lock(lock_);
    for (;;) {
        if (stopped_) {
            return false;
        }
        if (!taken_ || MayTakeOver()) {
            taken_ = true;
            handlingSince_ = 0;
            ++changes_;
            ticket = ++holding_;
            return true;
        }
        WaitForChange(lock);
    }
}

void ReceiveTurn::BeginHandling()
{
    std::unique_lock lock(lock_);
    handlingSince_ = Now();
    WakeWatcher(lock);
}

bool ReceiveTurn::EndHandling(Ticket ticket)
{
    std::lock_guard lock(lock_);
    if (holding_ != ticket) {
        return false;
    }
    handlingSince_ = 0;
    return true;
}

void ReceiveTurn::Release(Ticket ticket)
{
    std::unique_lock lock(lock_);
    if (holding_ != ticket) {
        return;
    }
    taken_ = false;
    handlingSince_ = 0;
    ++changes_;
    WakeWatcher(lock);
}

void ReceiveTurn::Stop()
{
    {
        std::lock_guard lock(lock_);
        stopped_ = true;
        ++changes_;
    }
    changed_.notify_all();
    watcher_.notify_all();
}

// With the lock held: whether the holder's callback has lasted long enough to take the turn over.
bool ReceiveTurn::MayTakeOver() const
{
    return handlingSince_ != 0 && Now() - handlingSince_ >= kHandOverNanoseconds;
}

// With the lock held: wakes the watching worker to look at the turn, or a sleeping one to watch
// it when none does.
void ReceiveTurn::WakeWatcher(std::unique_lock<std::mutex>& lock)
{
    const bool watched = watched_;
    const bool wake = watched || sleeping_ != 0;
    lock.unlock();
    if (watched) {
        watcher_.notify_one();
    } else if (wake) {
        changed_.notify_one();
    }
}

// Called with the lock held while the turn is held: one free worker at a time watches the
// holder until the turn changes hands or the holder's callback has lasted long enough to take
// the turn over, sleeping meanwhile (untimed while the holder has no callback, until the
// callback's hand-over time while it has one); the others sleep until woken. Returns with the
// lock held; the caller looks again.
void ReceiveTurn::WaitForChange(std::unique_lock<std::mutex>& lock)
{
    if (watched_) {
        ++sleeping_;
        changed_.wait(lock);
        --sleeping_;
        return;
    }
    watched_ = true;
    const std::uint64_t seen = changes_;
    while (changes_ == seen) {
        if (handlingSince_ == 0) {
            watcher_.wait(lock);
            continue;
        }
        const std::int64_t handOver = handlingSince_ + kHandOverNanoseconds;
        if (Now() >= handOver) {
            break;
        }
        watcher_.wait_until(lock, Clock::time_point(std::chrono::nanoseconds(handOver)));
    }
    watched_ = false;
}

}  // namespace Morvane::Kernel::Usermode::Minifilter
