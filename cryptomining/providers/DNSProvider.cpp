/*
 * Supplies just the regex test; MatcherProvider does the locking and also records names that match
 * nothing.
 */
#include "cryptomining/providers/DNSProvider.h"

namespace Morvane::Dravik::CryptominingProtection::Providers {

DNSProvider::DNSProvider()
    : MatcherProvider(
          "DNS", [](const std::wstring& name, const boost::wregex& expression) { return boost::regex_match(name, expression); },
          true)
{
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
