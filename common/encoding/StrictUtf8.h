#pragma once

// The checking conversions between UTF-8 and wide text: where the lenient ones of
// platform/text (Platform::Text::Utf8ToWide, WideToUtf8) put U+FFFD in place of what they
// cannot convert, these throw, so that a request or response with broken text fails instead of
// carrying a changed text.
//
//   Utf8ToWide("Zo\xC3\xA9")          // L"Zo\u00E9", one wide character per code point
//   Utf8ToWide("\xC0\xAF")            // throws std::range_error "bad conversion" (overlong form)
//   StrictWideToUtf8(L"Zo\u00E9")     // "Zo\xC3\xA9"
//   StrictWideToUtf8(L"\xD800")       // throws std::range_error "bad conversion" (a surrogate)
//
// Both keep NUL characters.

#include <string>
#include <string_view>

namespace Morvane::Dravik::Common {

// Well-formed UTF-8 to wide text. Throws std::range_error "bad conversion" for an overlong form,
// an encoded surrogate, a value above U+10FFFF, a byte that cannot lead, or a sequence cut short.
std::wstring Utf8ToWide(std::string_view text);

// Wide text to UTF-8. Throws std::range_error "bad conversion" when a wide character is no
// Unicode scalar value (a surrogate, a value above U+10FFFF, a negative value).
std::string StrictWideToUtf8(std::wstring_view text);

}  // namespace Morvane::Dravik::Common
