/*
 * Samples processor use at a fixed period and logs the registered limits that it passes. Start
 * takes over the timer and arms it; each expiry runs CheckThresholds and then arms the timer again
 * through ScheduleCheck. Stop destroys the timer, after which ScheduleCheck does nothing.
 */
#include "service/windows/PerfMonitor.h"

#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis {

PerfMonitor::PerfMonitor(Async::ExecutorInterface& executor, std::unique_ptr<Common::CPUInfoInterface> cpuInfo)
    : executor_(executor), cpuInfo_(std::move(cpuInfo))
{
}

PerfMonitor::~PerfMonitor()
{
    Stop();
}

void PerfMonitor::Start(std::unique_ptr<Async::TimerInterface> timer, std::chrono::nanoseconds period)
{
    timer_ = std::move(timer);
    period_ = period;
    if (!timer_) {
        LOG_WARNING << "No timer could be created; Performance Monitor updates won't be scheduled";
        return;
    }
    ScheduleCheck();
}

void PerfMonitor::Stop()
{
    timer_.reset();
}

void PerfMonitor::ScheduleCheck()
{
    if (timer_) {
        // The callback holds a bare this, which is why the destructor drops the timer through
        // Stop. The period counts from the end of a check, not from its start.
        timer_->ExpiresFromNow(period_, [this] {
            CheckThresholds();
            ScheduleCheck();
        });
    }
}

void PerfMonitor::RegisterUpperThreshold(double value)
{
    Register(PerfThreshold::Kind::Upper, value);
}

void PerfMonitor::RegisterLowerThreshold(double value)
{
    Register(PerfThreshold::Kind::Lower, value);
}

void PerfMonitor::Register(PerfThreshold::Kind kind, double value)
{
    // Written so that NaN fails too.
    if (!(value >= 0 && value <= 100)) {
        LOG_WARNING << "Invalid threshold to register to Perf Monitor";
        return;
    }
    thresholds_.push_back({kind, value});
}

void PerfMonitor::CheckThresholds()
{
    const double usage = cpuInfo_->GetTotalCPUUsage();
    for (const auto& threshold : thresholds_) {
        // Both comparisons are strict: at a usage of 80, an upper limit of 80 logs nothing and one
        // of 79 does.
        if (threshold.kind == PerfThreshold::Kind::Lower && threshold.value > usage) {
            LOG_INFO << "CPU usage is lower than " << threshold.value;
        } else if (threshold.kind == PerfThreshold::Kind::Upper && threshold.value < usage) {
            LOG_INFO << "CPU usage is higher than " << threshold.value;
        }
    }
}

}  // namespace Morvane::Dravik::Tervalis
