#pragma once

// The base of every provider of facts about processes that the cryptomining engine evaluates.

#include "common/identity/ProcessID.h"

namespace Morvane::Dravik::CryptominingProtection::Providers {

using ProcessId = Common::ProcessID<Common::SystemWideTag>;

class ProviderInterface {
public:
    virtual ~ProviderInterface() = default;
    virtual void MonitorProcess(const ProcessId& pid) = 0;
    virtual void UnmonitorProcess(const ProcessId& pid) = 0;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
