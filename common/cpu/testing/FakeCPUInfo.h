#pragma once

// Recording fake of CPUInfoInterface: the test sets the figure of each process; tracking follows
// AddProcess and RemoveProcess as in the real object (an untracked process has no figure).
//
//   Common::Testing::FakeCPUInfo cpu;
//   cpu.usage[4711] = 80.0;
//   cpu.AddProcess(pid);  cpu.GetProcessCPUUsage(pid);   // 80

#include "common/cpu/CPUInfoInterface.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace Morvane::Dravik::Common::Testing {

class FakeCPUInfo final : public CPUInfoInterface {
public:
    boost::optional<double> GetProcessCPUUsage(ProcessID<SystemWideTag> pid) override
    {
        std::lock_guard guard(lock);
        reads.push_back(pid.Value());
        if (!tracked.contains(pid.Value())) {
            return boost::none;
        }
        const auto figure = usage.find(pid.Value());
        return figure == usage.end() ? 0.0 : figure->second;
    }
    double GetTotalCPUUsage() override
    {
        std::lock_guard guard(lock);
        return total;
    }
    void AddProcess(ProcessID<SystemWideTag> pid) override
    {
        std::lock_guard guard(lock);
        tracked.insert(pid.Value());
    }
    void RemoveProcess(ProcessID<SystemWideTag> pid) override
    {
        std::lock_guard guard(lock);
        tracked.erase(pid.Value());
    }

    std::mutex lock;
    std::map<std::uint32_t, double> usage;  // the figure of a tracked process; 0 when not set
    std::set<std::uint32_t> tracked;
    std::vector<std::uint32_t> reads;       // every GetProcessCPUUsage, in order
    double total = 0;
};

}  // namespace Morvane::Dravik::Common::Testing
