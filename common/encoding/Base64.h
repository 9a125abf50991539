#pragma once

// Base64 text of bytes (RFC 4648), the one base64 helper of the program.
//
//   Base64Encode("tervalis:7")          // "dGVydmFsaXM6Nw=="   standard alphabet, "=" fill kept
//   Base64UrlEncode("\xfb\xff")         // "-_8"                URL alphabet, no fill
//   Base64Decode("dGVydmFsaXM6Nw==")    // "tervalis:7"
//   Base64UrlDecode("AQAB")             // "\x01\x00\x01"       missing fill is restored
//   EncodeBase64("C:\\a.exe", text)      // appends "QzpcYS5leGU=" to text
//   DecodeBase64("QzpcYS5leGU")         // "C:\\a.exe"           the tolerant reader of the icon route
//
// Bytes travel in std::string. There is one decoder; the alphabet and the reading of the "="
// fill are its options, and the named readers below are its three uses. Under the required and
// the optional fill it gives nothing (std::nullopt) for a character outside the alphabet (white
// space included), a "=" anywhere but in the fill at the end, a text whose length cannot come
// from an encoder, or fill that does not match the length. Bits an encoder leaves zero in the
// last character are not checked.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Morvane::Dravik::Common {

enum class Base64Alphabet {
    Standard,  // "A"-"Z", "a"-"z", "0"-"9", "+", "/"
    Url,       // "-" and "_" in place of "+" and "/"
};

// How the decoder reads the "=" fill.
enum class Base64Fill {
    Required,  // the text's length is a multiple of 4, with one or two "=" where needed
    Optional,  // as Required, or the fill left out altogether (then a "=" is refused as any stranger)
    Tolerant,  // the management routes' reading: every "=" at the end is dropped, a "=" inside counts
               // as the value 0, leftover bits at the end are dropped; only a length that leaves 1
               // when divided by 4 (once the end "=" are dropped) is refused besides strangers
};

// The one base64 decoder of the program.
std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, Base64Fill fill);

// Standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/") with "=" fill to a multiple of 4.
std::string Base64Encode(std::string_view bytes);

// URL alphabet ("-" and "_" in place of "+" and "/") without fill.
std::string Base64UrlEncode(std::string_view bytes);

// Standard alphabet, fill required.
std::optional<std::string> Base64Decode(std::string_view text);

// URL alphabet, fill optional.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// Appends the standard form of the bytes (what Base64Encode gives) to text; empty bytes
// append nothing.
void EncodeBase64(std::string_view bytes, std::string& text);
void EncodeBase64(std::span<const std::uint8_t> bytes, std::string& text);

// The reader of the management routes, of the telemetry configuration and of the stored model:
// standard alphabet with the tolerant fill (a peer may leave the fill out, and the icon
// addresses are read with or without it). Throws std::runtime_error "attempt to decode a value
// not in base64 char set" where the decoder gives nothing: any other character outside the
// standard alphabet ("-" and "_" included), and a text whose length without its end "=" leaves 1
// when divided by 4.
std::string DecodeBase64(std::string_view text);

}  // namespace Morvane::Dravik::Common
