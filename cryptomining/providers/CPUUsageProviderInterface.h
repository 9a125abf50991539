#pragma once

#include "contracts/cryptomining/providers/ProviderInterface.h"

#include <optional>

namespace Morvane::Dravik::CryptominingProtection::Providers {

class CPUUsageProviderInterface : public ProviderInterface {
public:
    // Percent of the machine's processor time since the previous sample; nothing when the
    // process is not monitored.
    virtual std::optional<double> GetCPUUsage(const ProcessId& pid) = 0;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
