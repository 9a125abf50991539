#include "kernel/win/vardeno/dll/ReceiveTurn.h"

#include <chrono>
#include <thread>

namespace Morvane::Kernel::Usermode::Minifilter {

namespace {

// How long a free worker watches for the turn before it sleeps: longer than the gap between the
// messages of a steady flow, too short to matter on an idle machine.
constexpr auto kWatchTime = std::chrono::microseconds(50);

}  // namespace

bool ReceiveTurn::Acquire()
{
    std::unique_lock lock(lock_);
    for (;;) {
        if (stopped_) {
            return false;
        }
        if (!taken_) {
            taken_ = true;
            return true;
        }
        WaitForChange(lock);
    }
}

void ReceiveTurn::Release()
{
    std::unique_lock lock(lock_);
    taken_ = false;
    ++changes_;
    // A watching worker takes the turn by itself; otherwise a sleeping one is woken for it.
    const bool wake = !watched_ && sleeping_ != 0;
    lock.unlock();
    if (wake) {
        changed_.notify_one();
    }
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

// Called with the lock held while the turn is taken: one free worker at a time watches a short
// while for a change; the others, and the watching one after its time, sleep until woken. Returns
// with the lock held; the caller looks again.
void ReceiveTurn::WaitForChange(std::unique_lock<std::mutex>& lock)
{
    const std::uint64_t seen = changes_.load();
    if (!watched_) {
        watched_ = true;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kWatchTime;
        while (changes_.load() == seen && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        lock.lock();
        watched_ = false;
        if (changes_.load() != seen) {
            return;
        }
    }
    ++sleeping_;
    changed_.wait(lock);
    --sleeping_;
}

}  // namespace Morvane::Kernel::Usermode::Minifilter
