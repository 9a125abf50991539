#pragma once

#include "common/async/TimerInterface.h"

#include <chrono>
#include <memory>

namespace Morvane::Dravik::Tervalis {

// Watches the processor use of the whole machine against thresholds and logs each check that
// finds it above an upper or below a lower threshold.
class PerfMonitorInterface {
public:
    virtual ~PerfMonitorInterface() = default;

    // Checks every period on the timer's executor until stopped; an empty timer checks never.
    virtual void Start(std::unique_ptr<Async::TimerInterface> timer, std::chrono::nanoseconds period) = 0;
    virtual void Stop() = 0;
    // Thresholds are percentages from 0 to 100; register them before starting.
    virtual void RegisterUpperThreshold(double value) = 0;
    virtual void RegisterLowerThreshold(double value) = 0;
};

}  // namespace Morvane::Dravik::Tervalis
