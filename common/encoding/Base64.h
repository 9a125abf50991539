#pragma once

// Base64 text of bytes (RFC 4648), the one base64 helper of the program.
//
//   Base64Encode("tervalis:7")          // "dGVydmFsaXM6Nw=="   standard alphabet, "=" fill kept
//   Base64UrlEncode("\xfb\xff")         // "-_8"                URL alphabet, no fill
//   Base64Decode("dGVydmFsaXM6Nw==")    // "tervalis:7"
//   Base64UrlDecode("AQAB")             // "\x01\x00\x01"       missing fill is restored
//   EncodeBase64("C:\\a.exe", text)      // appends "QzpcYS5leGU=" to text
//   DecodeBase64("QzpcYS5leGU")         // "C:\\a.exe"           the lenient reader of the icon route
//
// Bytes travel in std::string. Base64Decode and Base64UrlDecode give nothing (std::nullopt) for a character outside
// the alphabet (white space included), a "=" anywhere but in the fill at the end, a text whose
// length cannot come from an encoder, or fill that does not match the length. Bits an encoder
// leaves zero in the last character are not checked.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Morvane::Dravik::Common {

// Standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/") with "=" fill to a multiple of 4.
std::string Base64Encode(std::string_view bytes);

// URL alphabet ("-" and "_" in place of "+" and "/") without fill.
std::string Base64UrlEncode(std::string_view bytes);

// Standard alphabet; the text's length is a multiple of 4, with one or two "=" where needed.
std::optional<std::string> Base64Decode(std::string_view text);

// URL alphabet; the "=" fill may be left out, and is then restored before decoding.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// Appends the standard form of the bytes (what Base64Encode gives) to text; empty bytes
// append nothing.
void EncodeBase64(std::string_view bytes, std::string& text);
void EncodeBase64(std::span<const std::uint8_t> bytes, std::string& text);

// The lenient decoder of the management routes: every "=" at the end is dropped, a "=" inside
// counts as the value 0, leftover bits at the end are dropped. Throws std::runtime_error
// "attempt to decode a value not in base64 char set" for any other character outside the
// standard alphabet ("-" and "_" included) and for a text whose length without its end "="
// leaves 1 when divided by 4.
std::string DecodeBase64(std::string_view text);

}  // namespace Morvane::Dravik::Common
