#pragma once

// A wildcard path or registry text turned into an ECMAScript pattern: backslashes doubled, each
// of / [ - ] { } ( ) + ? . , ^ $ | # & = ! preceded by a backslash, a '*' at the end become ".*"
// and any other '*' "(.*)". Nothing else is added: no anchors, letter case kept; '?' is an
// ordinary character.
//
//   EscapeRegex(L"C:\\Data\\*.log")    // L"C:\\\\Data\\\\(.*)\\.log"
//   EscapeRegex(L"C:\\Data\\*")        // L"C:\\\\Data\\\\.*"

#include <string>

namespace Morvane::Dravik::Tervalis::Protection {

std::wstring EscapeRegex(const std::wstring& text);

}  // namespace Morvane::Dravik::Tervalis::Protection
