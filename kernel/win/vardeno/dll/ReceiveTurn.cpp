#include "kernel/win/vardeno/dll/ReceiveTurn.h"

#include <chrono>

namespace Morvane::Kernel::Usermode::Minifilter {

namespace {

using Clock = std::chrono::steady_clock;

// How long a callback of the holder runs before a free worker takes the turn over: longer than
// a callback that only answers (one that logs a line and queues its notice for analysis takes
// 30 to 110 µs on two busy cores of a virtual machine), short against anything that waits.
constexpr std::int64_t kHandOverNanoseconds = 250'000;

std::int64_t Now()
{
    // Never 0, which stands for "no callback".
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() | 1;
}

Clock::time_point TimePoint(std::int64_t nanoseconds)
{
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds)));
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
    ++callbacks_;
    if (watched_ && !watcherIdle_) {
        return;  // the watching worker keeps its own time
    }
    // The watching worker sleeps until a callback begins, or nobody watches yet and a sleeping
    // worker is woken to watch.
    std::condition_variable& wake = watched_ ? watcher_ : changed_;
    const bool anyone = watched_ || sleeping_ != 0;
    watcherIdle_ = false;
    lock.unlock();
    if (anyone) {
        wake.notify_one();
    }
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
    {
        std::lock_guard lock(lock_);
        if (holding_ != ticket) {
            return;
        }
        taken_ = false;
        handlingSince_ = 0;
        ++changes_;
    }
    watcher_.notify_all();
    changed_.notify_all();
}

void ReceiveTurn::Stop()
{
    {
        std::lock_guard lock(lock_);
        stopped_ = true;
        ++changes_;
    }
    watcher_.notify_all();
    changed_.notify_all();
}

// With the lock held: whether the holder's callback has lasted long enough to take the turn over.
bool ReceiveTurn::MayTakeOver() const
{
    return handlingSince_ != 0 && Now() - handlingSince_ >= kHandOverNanoseconds;
}

// Called with the lock held while the turn is held: one free worker at a time watches the holder
// (Watch); the others sleep until woken. Returns with the lock held; the caller looks again.
void ReceiveTurn::WaitForChange(std::unique_lock<std::mutex>& lock)
{
    if (watched_) {
        ++sleeping_;
        changed_.wait(lock);
        --sleeping_;
        return;
    }
    watched_ = true;
    Watch(lock);
    watched_ = false;
    watcherIdle_ = false;
}

// With the lock held: sleeps until the turn changes hands or the holder's callback has lasted the
// hand-over time, looking at the holder on its own time (see the header).
void ReceiveTurn::Watch(std::unique_lock<std::mutex>& lock)
{
    const std::uint64_t seen = changes_;
    std::uint64_t looked = callbacks_;
    while (changes_ == seen && !MayTakeOver()) {
        const bool flowing = callbacks_ != looked;
        looked = callbacks_;
        if (handlingSince_ != 0) {
            watcher_.wait_until(lock, TimePoint(handlingSince_ + kHandOverNanoseconds));
        } else if (flowing) {
            watcher_.wait_until(lock, TimePoint(Now() + kHandOverNanoseconds));
        } else {
            watcherIdle_ = true;
            watcher_.wait(lock);
            watcherIdle_ = false;
        }
    }
}

}  // namespace Morvane::Kernel::Usermode::Minifilter
