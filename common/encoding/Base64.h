#pragma once

// Base64 text of bytes (RFC 4648), the one base64 helper of the program.
//
//   Base64Encode("tervalis:7")          // "dGVydmFsaXM6Nw=="   standard alphabet, "=" fill kept
//   Base64UrlEncode("\xfb\xff")         // "-_8"                URL alphabet, no fill
//   Base64Decode("dGVydmFsaXM6Nw==")    // "tervalis:7"
//   Base64UrlDecode("AQAB")             // "\x01\x00\x01"       missing fill is restored
//
// Bytes travel in std::string. Decoding gives nothing (std::nullopt) for a character outside
// the alphabet (white space included), a "=" anywhere but in the fill at the end, a text whose
// length cannot come from an encoder, or fill that does not match the length. Bits an encoder
// leaves zero in the last character are not checked.

#include <optional>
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

}  // namespace Morvane::Dravik::Common
