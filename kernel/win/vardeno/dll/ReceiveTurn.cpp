#include "kernel/win/vardeno/dll/ReceiveTurn.h"

#include <chrono>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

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

}  // namespace

ReceiveTurn::ReceiveTurn()
    : timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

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
    if (watched_) {
        SetTimer(handlingSince_ + kHandOverNanoseconds);
        return;
    }
    WakeWatcher(lock);  // a sleeping worker, to watch
}

bool ReceiveTurn::EndHandling(Ticket ticket)
{
    std::lock_guard lock(lock_);
    if (holding_ != ticket) {
        return false;
    }
    handlingSince_ = 0;
    SetTimer(0);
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
    if (wake_.Valid()) {
        const std::uint64_t one = 1;
        (void)!::write(wake_.Get(), &one, sizeof one);
    }
}

// With the lock held: whether the holder's callback has lasted long enough to take the turn over.
bool ReceiveTurn::MayTakeOver() const
{
    return handlingSince_ != 0 && Now() - handlingSince_ >= kHandOverNanoseconds;
}

// With the lock held: sets the hand-over timer to expire at the time (steady clock, nanoseconds),
// or clears it (0).
void ReceiveTurn::SetTimer(std::int64_t at)
{
    if (!timer_.Valid() || (at == 0 && !timerSet_)) {
        return;
    }
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
    ::timerfd_settime(timer_.Get(), TFD_TIMER_ABSTIME, &when, nullptr);
    timerSet_ = at != 0;
}

// With the lock held: tells the watching worker that the turn changed, or wakes a sleeping one
// to watch it when none does.
void ReceiveTurn::WakeWatcher(std::unique_lock<std::mutex>& lock)
{
    const bool watched = watched_;
    const bool sleeping = sleeping_ != 0;
    lock.unlock();
    if (watched && wake_.Valid()) {
        const std::uint64_t one = 1;
        (void)!::write(wake_.Get(), &one, sizeof one);
    } else if (watched || sleeping) {
        changed_.notify_all();  // also the watching worker, when it looks without descriptors
    }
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
    SetTimer(0);
    watched_ = false;
}

// With the lock held: sleeps until the turn changes hands or the holder's callback has lasted the
// hand-over time. Each wake-up reads what woke it before it looks at the turn, so that a change
// made after the look wakes the next sleep.
void ReceiveTurn::Watch(std::unique_lock<std::mutex>& lock)
{
    const std::uint64_t seen = changes_;
    SetTimer(handlingSince_ != 0 ? handlingSince_ + kHandOverNanoseconds : 0);
    while (changes_ == seen && !MayTakeOver()) {
        if (!timer_.Valid() || !wake_.Valid()) {
            changed_.wait_for(lock, std::chrono::nanoseconds(kHandOverNanoseconds));
            continue;
        }
        lock.unlock();
        pollfd events[2] = {{timer_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        ::poll(events, 2, -1);
        std::uint64_t count = 0;
        (void)!::read(timer_.Get(), &count, sizeof count);
        (void)!::read(wake_.Get(), &count, sizeof count);
        lock.lock();
    }
}

}  // namespace Morvane::Kernel::Usermode::Minifilter
