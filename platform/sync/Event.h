#pragma once

// Events with the semantics of Windows event objects, and timed waits on one or several.
//
//   auto event = std::make_shared<Event>(Event::ResetMode::Manual);
//   ... another thread: event->Set();
//   if (event->Wait(std::chrono::milliseconds(1000))) { ... }   // false on time-out
//   std::optional<std::size_t> which = WaitForAny({a.get(), b.get()}, timeout);
//
// A manual-reset event stays signalled until Reset; an auto-reset event releases one waiter
// and returns to the non-signalled state. Waits use the steady clock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace Morvane::Platform::Sync {

class Event {
public:
    enum class ResetMode { Manual, Automatic };

    explicit Event(ResetMode mode = ResetMode::Manual, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Signalled now (does not consume an auto-reset event).
    bool IsSet() const;

    // Waits until signalled; true when signalled, false on time-out.
    bool Wait(std::chrono::nanoseconds timeout);
    void Wait();

private:
    friend std::optional<std::size_t> WaitForAny(const std::vector<Event*>& events, std::chrono::nanoseconds timeout);
    struct Waiter;
    bool TryConsumeLocked();

    const ResetMode mode_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool set_;
    std::vector<Waiter*> waiters_;
};

// Waits until one of the events is signalled and returns its index (consuming it when it is
// an auto-reset event), or nothing on time-out. Null entries are ignored.
std::optional<std::size_t> WaitForAny(const std::vector<Event*>& events, std::chrono::nanoseconds timeout);

}  // namespace Morvane::Platform::Sync
