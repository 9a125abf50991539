/*
 * Tells whether a request already has a header line by comparing each line's beginning with a name
 * and its colon. Case folding covers ASCII letters alone, independent of the locale.
 */
#include "agent_client/ZubRequest.h"

#include <algorithm>

namespace {

char AsciiLower(char character)
{
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    // The size test must come first: std::equal takes its length from prefix and would read past a
    // shorter text.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
}

}  // namespace

bool ZubRequest::HasAuthorizationHeader() const
{
    return HasHeaderPrefix("Authorization:");
}

bool ZubRequest::HasExpectHeader() const
{
    return HasHeaderPrefix("Expect:");
}

bool ZubRequest::HasHeaderPrefix(std::string_view prefix) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [prefix](const std::string& line) { return StartsWithIgnoringCase(line, prefix); });
}
