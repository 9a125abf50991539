/*
 * Declares a monitor that compares total processor use with a list of percentage limits. It owns
 * its timer and its processor reader, while the executor is borrowed and must outlive it. Limits
 * may be added before or after Start, since each check reads the current list.
 */
#pragma once

#include "common/cpu/CPUInfoInterface.h"
#include "contracts/service/PerfMonitorInterface.h"

#include <cstdint>
#include <vector>

namespace Morvane::Dravik::Async {
class ExecutorInterface;
}

namespace Morvane::Dravik::Tervalis {

struct PerfThreshold {
    enum class Kind : std::uint32_t { Lower = 0, Upper = 1 };
    Kind kind = Kind::Lower;
    double value = 0;  // percent of the total processor time
};

class PerfMonitor final : public PerfMonitorInterface {
public:
    PerfMonitor(Async::ExecutorInterface& executor, std::unique_ptr<Common::CPUInfoInterface> cpuInfo);
    ~PerfMonitor() override;
    PerfMonitor(const PerfMonitor&) = delete;
    PerfMonitor& operator=(const PerfMonitor&) = delete;

    void Start(std::unique_ptr<Async::TimerInterface> timer, std::chrono::nanoseconds period) override;
    void Stop() override;
    void RegisterUpperThreshold(double value) override;
    void RegisterLowerThreshold(double value) override;

    // One check: reads the machine's processor use once and logs every threshold it passes.
    void CheckThresholds();

private:
    void ScheduleCheck();
    void Register(PerfThreshold::Kind kind, double value);

    Async::ExecutorInterface& executor_;
    // Null before Start, after Stop and when Start was given no timer.
    std::unique_ptr<Async::TimerInterface> timer_;
    std::chrono::nanoseconds period_{0};
    std::unique_ptr<Common::CPUInfoInterface> cpuInfo_;
    // Not locked, so registering must not overlap a check that walks the list. Equal limits are
    // kept, and each is logged.
    std::vector<PerfThreshold> thresholds_;
};

}  // namespace Morvane::Dravik::Tervalis
