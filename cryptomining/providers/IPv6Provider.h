#pragma once

// The destination addresses of processes (host networks) against the rules' IPv6 networks.

#include "cryptomining/providers/MatcherProvider.h"

namespace Morvane::Dravik::CryptominingProtection::Providers {

class IPv6Provider final : public MatcherProvider<IPv6MatcherProviderInterface> {
public:
    IPv6Provider();
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
