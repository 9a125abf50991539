#pragma once

// The framework's form of UTF-8 decoding: a C string or a counted buffer that ends at its first
// NUL byte, decoded by the system's one decoder (Platform::Text::DecodeUtf8) with one U+FFFD for
// each byte of a sequence cut short; overlong forms, surrogates and values beyond U+10FFFF also
// become U+FFFD. The result tells whether the input was well-formed.

#include <cstddef>
#include <string>
#include <string_view>

namespace Morvane::Kernel::UserMode {

// A count of all ones: decode up to the NUL byte.
inline constexpr std::size_t kUntilNul = static_cast<std::size_t>(-1);

// Replaces the content of text by the decoding of at most count bytes, stopping earlier at a NUL
// byte. Wide characters are whole code points. Returns true when every sequence was well-formed.
bool DecodeUtf8(std::wstring& text, const char* bytes, std::size_t count = kUntilNul);

// The decoding of the whole view (which may hold NUL bytes only as its end).
std::wstring DecodeUtf8(std::string_view bytes);

}  // namespace Morvane::Kernel::UserMode
