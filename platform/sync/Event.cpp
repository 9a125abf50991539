/*
 * Keeps each event as a flag under a mutex, with two ways to wake a thread. A single wait sleeps
 * on the event's own condition variable, while WaitForAny puts one Waiter in the list of every
 * event it watches. Being woken is only a hint: a thread has its event once TryConsumeLocked
 * succeeds, so one Set of an auto-reset event satisfies one wait. Locks are taken in the order
 * event, then waiter.
 */
#include "platform/sync/Event.h"

#include <algorithm>

namespace Morvane::Platform::Sync {

// A thread in WaitForAny: every event it waits on notifies it when set.
struct Event::Waiter {
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;

    void Notify()
    {
        std::lock_guard lock(mutex);
        woken = true;
        wake.notify_all();
    }
};

Event::Event(ResetMode mode, bool initiallySet) : mode_(mode), set_(initiallySet) {}

Event::~Event() = default;

void Event::Set()
{
    std::vector<Waiter*> waiters;
    {
        std::lock_guard lock(mutex_);
        set_ = true;
        waiters = waiters_;
        if (mode_ == ResetMode::Manual) {
            changed_.notify_all();
        } else {
            changed_.notify_one();
        }
        // Notify the multi-waiters while holding the lock, so none can unregister and vanish.
        for (Waiter* waiter : waiters) {
            waiter->Notify();
        }
    }
}

void Event::Reset()
{
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool Event::IsSet() const
{
    std::lock_guard lock(mutex_);
    return set_;
}

bool Event::TryConsumeLocked()
{
    if (!set_) {
        return false;
    }
    if (mode_ == ResetMode::Automatic) {
        set_ = false;
    }
    return true;
}

bool Event::Wait(std::chrono::nanoseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (!TryConsumeLocked()) {
        // The flag is tested once more after a time-out, so a Set that came just at the deadline
        // still counts.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            return TryConsumeLocked();
        }
    }
    return true;
}

void Event::Wait()
{
    std::unique_lock lock(mutex_);
    while (!TryConsumeLocked()) {
        changed_.wait(lock);
    }
}

std::optional<std::size_t> WaitForAny(const std::vector<Event*>& events, std::chrono::nanoseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Event::Waiter waiter;
    const auto tryAll = [&]() -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i] == nullptr) {
                continue;
            }
            std::lock_guard lock(events[i]->mutex_);
            if (events[i]->TryConsumeLocked()) {
                return i;
            }
        }
        return std::nullopt;
    };
    // Registering comes before the first test; a Set between a test and a later registration would
    // wake nobody.
    for (Event* event : events) {
        if (event != nullptr) {
            std::lock_guard lock(event->mutex_);
            event->waiters_.push_back(&waiter);
        }
    }
    std::optional<std::size_t> result;
    for (;;) {
        {
            std::lock_guard lock(waiter.mutex);
            // Cleared before the events are tested: a Set after the test then leaves it true, and
            // the wait below returns at once.
            waiter.woken = false;
        }
        result = tryAll();
        if (result) {
            break;
        }
        std::unique_lock lock(waiter.mutex);
        if (!waiter.wake.wait_until(lock, deadline, [&] { return waiter.woken; })) {
            // Set locks an event and then the waiter, so holding the waiter while tryAll locks
            // events could deadlock.
            lock.unlock();
            result = tryAll();
            break;
        }
    }
    // The waiter lives on this stack frame and must leave every list before the function returns.
    for (Event* event : events) {
        if (event != nullptr) {
            std::lock_guard lock(event->mutex_);
            auto& list = event->waiters_;
            list.erase(std::remove(list.begin(), list.end(), &waiter), list.end());
        }
    }
    return result;
}

}  // namespace Morvane::Platform::Sync
