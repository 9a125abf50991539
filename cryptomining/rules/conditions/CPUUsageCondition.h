#pragma once

#include "cryptomining/providers/CPUUsageProviderInterface.h"
#include "cryptomining/rules/ConditionInterface.h"

namespace Morvane::Dravik::CryptominingProtection::Rules {

// Holds when the process has a CPU figure from Minimum to Maximum, both included. Throws
// std::runtime_error for bounds outside 0..100 or crossed.
class CPUUsageCondition final : public ConditionInterface {
public:
    CPUUsageCondition(Providers::CPUUsageProviderInterface& provider, double minimum, double maximum);
    bool IsSatisfied(const ProcessId& pid) override;

private:
    Providers::CPUUsageProviderInterface& provider_;
    double minimum_;
    double maximum_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
