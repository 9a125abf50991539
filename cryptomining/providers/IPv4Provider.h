#pragma once

// The destination addresses of processes (host networks) against the rules' IPv4 networks.

#include "cryptomining/providers/MatcherProvider.h"

namespace Morvane::Dravik::CryptominingProtection::Providers {

class IPv4Provider final : public MatcherProvider<IPv4MatcherProviderInterface> {
public:
    IPv4Provider();
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
