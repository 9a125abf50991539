/*
 * Plugs LiesIn into the shared matcher; with recording off, GetLastMatch and GetLastInput return
 * nothing for this provider.
 */
#include "cryptomining/providers/IPv4Provider.h"

#include "cryptomining/providers/NetworkContainment.h"

namespace Morvane::Dravik::CryptominingProtection::Providers {

IPv4Provider::IPv4Provider()
    : MatcherProvider("IPv4", [](const Input& input, const Matcher& matcher) { return LiesIn(input, matcher); }, false)
{
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
