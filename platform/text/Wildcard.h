#pragma once

// Wildcard matching of a whole text: '*' matches any run of characters, '?' any one.
//
//   MatchesWildcard(L"*.log", L"trace.LOG", Case::Insensitive)   // true

#include <string_view>

namespace Morvane::Platform::Text {

enum class Case { Sensitive, Insensitive };

bool MatchesWildcard(std::wstring_view mask, std::wstring_view text, Case mode);

}  // namespace Morvane::Platform::Text
