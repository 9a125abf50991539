/*
 * Compares a process's CPU figure with a fixed range; bad bounds are refused at construction, so
 * evaluation does not check them again.
 */
#include "cryptomining/rules/conditions/CPUUsageCondition.h"

#include <stdexcept>

namespace Morvane::Dravik::CryptominingProtection::Rules {

CPUUsageCondition::CPUUsageCondition(Providers::CPUUsageProviderInterface& provider, double minimum, double maximum)
    : provider_(provider), minimum_(minimum), maximum_(maximum)
{
    if (minimum_ < 0) {
        throw std::runtime_error("Invalid range for CPU usage condition: Minimum < 0");
    }
    // Equal bounds pass: 50 and 50 accept a figure of exactly 50.
    if (minimum_ > maximum_) {
        throw std::runtime_error("Invalid range for CPU usage condition: Minimum > Maximum");
    }
    if (maximum_ > 100) {
        throw std::runtime_error("Invalid range for CPU usage condition: Maximum > 100");
    }
}

bool CPUUsageCondition::IsSatisfied(const ProcessId& pid)
{
    const auto usage = provider_.GetCPUUsage(pid);
    // Without a figure the condition fails, even for 0 to 100.
    return usage && minimum_ <= *usage && *usage <= maximum_;
}

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
