#pragma once

// The CPU usage of monitored processes, forwarded unchanged from a CPU information object of its
// own.

#include "common/cpu/CPUInfoInterface.h"
#include "cryptomining/providers/CPUUsageProviderInterface.h"

#include <memory>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

class CPUUsageProvider final : public CPUUsageProviderInterface {
public:
    explicit CPUUsageProvider(std::unique_ptr<Common::CPUInfoInterface> cpuInfo);

    void MonitorProcess(const ProcessId& pid) override;
    void UnmonitorProcess(const ProcessId& pid) override;
    std::optional<double> GetCPUUsage(const ProcessId& pid) override;

private:
    std::unique_ptr<Common::CPUInfoInterface> cpuInfo_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
