#pragma once

// Processor use: of the whole machine, and of processes that a caller registers.
//
//   cpu.AddProcess(pid);
//   cpu.GetProcessCPUUsage(pid);   // 0 at first (the baseline), then the share since the last sample
//   cpu.GetTotalCPUUsage();        // percent of all processors since the previous call

#include "common/identity/ProcessID.h"

#include <boost/optional/optional.hpp>

namespace Morvane::Dravik::Common {

class CPUInfoInterface {
public:
    virtual ~CPUInfoInterface() = default;
    // Percent of the whole machine's processor time (all processors together, 0 to 100); empty
    // when the process is not tracked.
    virtual boost::optional<double> GetProcessCPUUsage(ProcessID<SystemWideTag> pid) = 0;
    virtual double GetTotalCPUUsage() = 0;
    virtual void AddProcess(ProcessID<SystemWideTag> pid) = 0;
    virtual void RemoveProcess(ProcessID<SystemWideTag> pid) = 0;
};

}  // namespace Morvane::Dravik::Common
