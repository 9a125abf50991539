#pragma once

// The DNS query names of processes against wide regular expressions; an expression must match
// the whole name. Keeps each process's last query.

#include "cryptomining/providers/MatcherProvider.h"

namespace Morvane::Dravik::CryptominingProtection::Providers {

class DNSProvider final : public MatcherProvider<RegexMatcherProviderInterface> {
public:
    DNSProvider();
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
