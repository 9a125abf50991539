#pragma once

// Conversion between the three forms of text the system uses: UTF-8 (std::string), wide
// (std::wstring, UTF-32 on Linux) and UTF-16 (std::u16string, and little-endian byte images of
// it at binary boundaries such as registry values and driver records).
//
//   std::wstring name = Utf8ToWide("C:\\Temp");
//   std::vector<std::uint8_t> image = ToUtf16LeBytes(name, /*terminate=*/true);
//   std::wstring back = FromUtf16LeBytes(image.data(), image.size());
//
// Invalid input (bad UTF-8, lone surrogates, code points above U+10FFFF) becomes U+FFFD;
// the Is...Valid functions tell whether a text would convert without replacement.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::Text {

inline constexpr char32_t ReplacementCharacter = 0xFFFD;

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

std::u16string WideToUtf16(std::wstring_view text);
std::wstring Utf16ToWide(std::u16string_view text);

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);

// The number of UTF-16 units the wide text takes.
std::size_t Utf16Length(std::wstring_view text);

// Little-endian UTF-16 image of the text, with one NUL unit appended when terminate is true.
std::vector<std::uint8_t> ToUtf16LeBytes(std::wstring_view text, bool terminate = false);
std::vector<std::uint8_t> ToUtf16LeBytes(std::u16string_view text, bool terminate = false);

// The UTF-16 units of a little-endian image; an odd last byte is ignored. NULs are kept.
std::u16string Utf16FromLeBytes(const std::uint8_t* data, std::size_t size);
// The same, converted to wide text.
std::wstring FromUtf16LeBytes(const std::uint8_t* data, std::size_t size);

}  // namespace Morvane::Platform::Text
