#pragma once

#include "common/cpu/CPUInfoInterface.h"

#include <boost/core/noncopyable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace Morvane::Dravik::Common::Windows {

// Processor use from the kernel and user times of processes and of the machine. A process is
// sampled at most every 250 ms; queries in between return the last value.
class CPUInfo : public CPUInfoInterface, private boost::noncopyable {
public:
    CPUInfo();
    // With a millisecond tick source of the caller's (tests).
    explicit CPUInfo(std::function<std::uint64_t()> tickCount);
    ~CPUInfo() override;

    boost::optional<double> GetProcessCPUUsage(ProcessID<SystemWideTag> pid) override;
    double GetTotalCPUUsage() override;
    void AddProcess(ProcessID<SystemWideTag> pid) override;
    void RemoveProcess(ProcessID<SystemWideTag> pid) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Morvane::Dravik::Common::Windows
