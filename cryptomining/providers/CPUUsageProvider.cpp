/*
 * Passes monitoring starts, stops and usage queries straight to the CPU information object it
 * owns, and keeps no per-process state itself. That object must be given: every method
 * dereferences it without a null test.
 */
#include "cryptomining/providers/CPUUsageProvider.h"

#include <utility>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

CPUUsageProvider::CPUUsageProvider(std::unique_ptr<Common::CPUInfoInterface> cpuInfo) : cpuInfo_(std::move(cpuInfo)) {}

void CPUUsageProvider::MonitorProcess(const ProcessId& pid)
{
    cpuInfo_->AddProcess(pid);
}

void CPUUsageProvider::UnmonitorProcess(const ProcessId& pid)
{
    cpuInfo_->RemoveProcess(pid);
}

std::optional<double> CPUUsageProvider::GetCPUUsage(const ProcessId& pid)
{
    if (const auto usage = cpuInfo_->GetProcessCPUUsage(pid)) {
        return *usage;
    }
    return std::nullopt;
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
