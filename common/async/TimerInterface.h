#pragma once

#include <chrono>
#include <functional>

namespace Morvane::Dravik::Async {

// A one-shot timer whose handler runs on the thread of one executor. Periodic work arms the
// timer again from its handler.
class TimerInterface {
public:
    virtual ~TimerInterface() = default;

    // Arms the timer: the handler runs once, after the duration, unless the timer is armed
    // again or cancelled first. Arming an armed timer cancels its pending wait.
    virtual void ExpiresFromNow(std::chrono::nanoseconds duration, std::function<void()> handler) = 0;

    // Cancels every pending wait; their handlers are not called.
    virtual void Cancel() = 0;
};

}  // namespace Morvane::Dravik::Async
