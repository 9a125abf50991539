#pragma once

#include "contracts/cryptomining/providers/ProviderInterface.h"

namespace Morvane::Dravik::CryptominingProtection::Providers {

class WindowVisibilityProviderInterface : public ProviderInterface {
public:
    // Whether the process has shown a visible top-level window since it was monitored.
    virtual bool IsVisible(const ProcessId& pid) = 0;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
