#pragma once

// Text shown to people with its control characters escaped, so that a name holding a line break
// cannot start a forged line of a log or of a tool's listing:
//
//   EscapeControlCharacters(L"a\nb\x01")        // "a\\nb\\x01" (as UTF-8)
//   EscapeControlCharacters(L"x \"y\" & z", true)  // "x &\"y&\" && z"
//
// Escapes: \n, \r, \t, \xNN for the other C0 controls and DEL, \uNNNN for the C1 controls and the
// line and paragraph separators (U+2028, U+2029). With markQuotes, '"' and '&' get a '&' before
// them. Everything else is written as UTF-8. The log's quoting (common/windows/QuotedUtf8.h) is
// built on it.

#include <string>
#include <string_view>

namespace Morvane::Platform::Text {

std::string EscapeControlCharacters(std::wstring_view text, bool markQuotes = false);

}  // namespace Morvane::Platform::Text
