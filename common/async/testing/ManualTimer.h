#pragma once

// Test double of TimerInterface: a timer that fires only when the test says so.
//
//   Async::Testing::ManualTimerState state;
//   auto timer = std::make_unique<Async::Testing::ManualTimer>(state);   // hand to the component
//   state.Fire();                    // runs the armed handler once, as its executor would
//   state.armed, state.duration      // how often and for how long it was armed
//
// The state outlives the timer, so a test can see that the component destroyed it.

#include "common/async/TimerInterface.h"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace Morvane::Dravik::Async::Testing {

struct ManualTimerState {
    std::function<void()> handler;
    std::chrono::nanoseconds duration{0};
    int armed = 0;
    int made = 0;
    bool destroyed = false;

    bool Pending() const { return static_cast<bool>(handler); }

    // Runs the pending handler once; false when none is pending.
    bool Fire()
    {
        auto pending = std::exchange(handler, nullptr);
        if (!pending) {
            return false;
        }
        pending();
        return true;
    }
};

class ManualTimer final : public TimerInterface {
public:
    explicit ManualTimer(ManualTimerState& state) : state_(state)
    {
        ++state_.made;
        state_.destroyed = false;
    }
    ~ManualTimer() override
    {
        state_.handler = nullptr;
        state_.destroyed = true;
    }
    ManualTimer(const ManualTimer&) = delete;
    ManualTimer& operator=(const ManualTimer&) = delete;

    void ExpiresFromNow(std::chrono::nanoseconds duration, std::function<void()> handler) override
    {
        state_.duration = duration;
        state_.handler = std::move(handler);
        ++state_.armed;
    }
    void Cancel() override { state_.handler = nullptr; }

private:
    ManualTimerState& state_;
};

// A factory that makes manual timers over the one state.
inline std::function<std::unique_ptr<TimerInterface>()> ManualTimerFactory(ManualTimerState& state)
{
    return [&state] { return std::make_unique<ManualTimer>(state); };
}

}  // namespace Morvane::Dravik::Async::Testing
