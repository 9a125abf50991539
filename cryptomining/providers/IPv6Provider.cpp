/*
 * Uses the IPv6 overload of LiesIn as the matcher's test and, like the IPv4 one, records no last
 * query.
 */
#include "cryptomining/providers/IPv6Provider.h"

#include "cryptomining/providers/NetworkContainment.h"

namespace Morvane::Dravik::CryptominingProtection::Providers {

IPv6Provider::IPv6Provider()
    : MatcherProvider("IPv6", [](const Input& input, const Matcher& matcher) { return LiesIn(input, matcher); }, false)
{
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
