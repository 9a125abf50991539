#pragma once

// Test double of Async::TimerInterface: remembers the last arming and runs its handler only
// when the test fires it, on the test's thread.
//
//   auto timer = std::make_unique<ManualTimer>();
//   ManualTimer& graphTimer = *timer;            // keep a reference before handing it over
//   Component component(std::move(timer));
//   EXPECT_EQ(graphTimer.LastDuration(), std::chrono::seconds(5));
//   graphTimer.Fire();                           // the handler runs once; it may arm again
//
// Cancel and a new arming drop the pending handler.

#include "common/async/TimerInterface.h"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace Morvane::Testing {

class ManualTimer final : public Morvane::Dravik::Async::TimerInterface {
public:
    void ExpiresFromNow(std::chrono::nanoseconds duration, std::function<void()> handler) override
    {
        ++armings_;
        lastDuration_ = duration;
        handler_ = std::move(handler);
    }
    void Cancel() override { handler_ = nullptr; }

    // Runs the pending handler, if any, and returns whether there was one.
    bool Fire()
    {
        auto handler = std::exchange(handler_, nullptr);
        if (!handler) {
            return false;
        }
        handler();
        return true;
    }

    bool Armed() const { return static_cast<bool>(handler_); }
    int Armings() const { return armings_; }
    std::optional<std::chrono::nanoseconds> LastDuration() const { return lastDuration_; }

private:
    std::function<void()> handler_;
    int armings_ = 0;
    std::optional<std::chrono::nanoseconds> lastDuration_;
};

}  // namespace Morvane::Testing
