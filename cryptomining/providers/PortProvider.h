#pragma once

// The destination ports of processes against inclusive port ranges. Keeps each process's last
// port.

#include "cryptomining/providers/MatcherProvider.h"

namespace Morvane::Dravik::CryptominingProtection::Providers {

class PortProvider final : public MatcherProvider<PortMatcherProviderInterface> {
public:
    PortProvider();
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
