#pragma once

// Which processes have shown a visible top-level window: the windows are enumerated every
// refresh interval on the executor of the factory's timers, and a process stays in the set
// until it is removed.

#include "cryptomining/providers/ProcessWindowsMonitorInterface.h"
#include "cryptomining/providers/TimerFactory.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_set>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

class ProcessWindowsMonitor final : public ProcessWindowsMonitorInterface {
public:
    ProcessWindowsMonitor(TimerFactory timerFactory, std::chrono::nanoseconds refreshInterval);

    // Arms the next refresh (asking the factory for a timer the first time).
    void Start() override;
    // Gives up the timer, cancelling the pending refresh.
    void Stop() override;
    void Refresh();
    void RemoveProcess(std::uint32_t pid) override;
    bool HasVisibleWindow(std::uint32_t pid) const override;

private:
    mutable std::shared_mutex lock_;
    TimerFactory timerFactory_;
    std::unique_ptr<Async::TimerInterface> timer_;
    std::chrono::nanoseconds refreshInterval_;
    std::unordered_set<std::uint32_t> visible_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
