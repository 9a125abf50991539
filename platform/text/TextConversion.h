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
// the Is...Valid functions tell whether a text would convert without replacement. DecodeUtf8 is
// the one UTF-8 decoder of the system and lets a caller choose what bad input does.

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

// What DecodeUtf8 does with bytes that are not well-formed UTF-8 (overlong forms, encoded
// surrogates, values above U+10FFFF, bytes that cannot lead, sequences cut short).
enum class BadUtf8 {
    // One U+FFFD for each broken sequence: a sequence cut short is replaced with the continuation
    // bytes it had, and decoding goes on at the next lead byte. What Utf8ToWide does.
    ReplaceSequence,
    // One U+FFFD for each byte of a sequence cut short ("\xE2\x82b" gives two and a 'b'); other
    // faults as ReplaceSequence. What the driver framework's trace and error texts show.
    ReplaceEachByte,
    // Stop at the first fault: text is left empty and the call returns false.
    Fail,
};

// Replaces the content of text by the decoding of all the bytes (NUL bytes included). Returns
// true when every sequence was well-formed; false otherwise, with text holding the decoding with
// replacements, or empty with BadUtf8::Fail.
//   std::wstring text;
//   DecodeUtf8("a\xC3\xA9", text);                          // true,  L"a\u00E9"
//   DecodeUtf8("\xE2\x82" "b", text, BadUtf8::ReplaceEachByte);  // false, L"\uFFFD\uFFFDb"
bool DecodeUtf8(std::string_view bytes, std::wstring& text, BadUtf8 bad = BadUtf8::ReplaceSequence);

// Each byte becomes the wide character of the same value (0x00 to 0xFF), with no code-page
// conversion: for narrow text that is not UTF-8, or whose bytes are to be shown as they are.
std::wstring WidenBytes(std::string_view bytes);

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
