#include "cryptomining/providers/PortProvider.h"

namespace Morvane::Dravik::CryptominingProtection::Providers {

PortProvider::PortProvider()
    : MatcherProvider(
          "Port", [](std::uint16_t port, const PortRange& range) { return range.first <= port && port <= range.second; },
          true)
{
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
