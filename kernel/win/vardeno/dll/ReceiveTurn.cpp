#include "kernel/win/vardeno/dll/ReceiveTurn.h"

#include <chrono>
#include <thread>

namespace Morvane::Kernel::Usermode::Minifilter {

namespace {

using Clock = std::chrono::steady_clock;

// How long a callback of the holder runs before a free worker takes the turn over: longer than
// a callback that only answers, short against anything that waits.
constexpr std::int64_t kHandOverNanoseconds = 50'000;

// How long the holder may wait in the port before the watching worker sleeps: longer than the
// gap between the messages of a steady flow.
constexpr std::int64_t kWatchNanoseconds = 100'000;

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
    ++callbacks_;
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
}

// With the lock held: whether the holder's callback has lasted long enough to take the turn over.
bool ReceiveTurn::MayTakeOver() const
{
    const std::int64_t since = handlingSince_.load();
    return since != 0 && Now() - since >= kHandOverNanoseconds;
}

// With the lock held: makes sure a free worker watches, waking a sleeping one when none does.
void ReceiveTurn::WakeWatcher(std::unique_lock<std::mutex>& lock)
{
    const bool wake = !watched_ && sleeping_ != 0;
    lock.unlock();
    if (wake) {
        changed_.notify_one();
    }
}

// Called with the lock held while the turn is held: one free worker at a time watches the
// holder until the turn changes hands, the holder's callback lasts long enough to take the
// turn over, or the holder has waited in the port a while; the others, and the watching one
// then, sleep until woken. Returns with the lock held; the caller looks again.
void ReceiveTurn::WaitForChange(std::unique_lock<std::mutex>& lock)
{
    if (!watched_) {
        watched_ = true;
        const std::uint64_t seen = changes_.load();
        lock.unlock();
        std::int64_t lastCallback = Now();
        std::uint64_t callbacksSeen = callbacks_.load();
        for (;;) {
            if (changes_.load() != seen) {
                break;
            }
            const std::int64_t since = handlingSince_.load();
            const std::int64_t now = Now();
            if (since != 0 && now - since >= kHandOverNanoseconds) {
                break;
            }
            if (const std::uint64_t callbacks = callbacks_.load(); since != 0 || callbacks != callbacksSeen) {
                callbacksSeen = callbacks;
                lastCallback = now;
            } else if (now - lastCallback >= kWatchNanoseconds) {
                break;
            }
            std::this_thread::yield();
        }
        lock.lock();
        watched_ = false;
        if (changes_.load() != seen || handlingSince_.load() != 0) {
            return;
        }
    }
    ++sleeping_;
    changed_.wait(lock);
    --sleeping_;
}

}  // namespace Morvane::Kernel::Usermode::Minifilter
