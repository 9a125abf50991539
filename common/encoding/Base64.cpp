/*
 * Turns bytes into base64 text and back, with one encoder and one decoder behind the public
 * functions. Encoding goes through Append, told which alphabet to use and whether to write the "="
 * fill. Decoding first settles the fill by the chosen mode, then hands the remaining characters
 * and a lookup table to DecodeUnfilled. The tables are compile-time constants, so calls share no
 * mutable state.
 */
#include "common/encoding/Base64.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace Morvane::Dravik::Common {
namespace {

constexpr std::string_view StandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t NotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> DecodingTable(std::string_view alphabet)
{
    std::array<std::uint8_t, 256> table{};
    table.fill(NotInAlphabet);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto StandardTable = DecodingTable(StandardAlphabet);
constexpr auto UrlTable = DecodingTable(UrlAlphabet);

// An alphabet's table where "=" stands for 0 (the tolerant fill takes a "=" inside the text so).
constexpr std::array<std::uint8_t, 256> WithEqualsAsZero(std::array<std::uint8_t, 256> table)
{
    table[static_cast<unsigned char>('=')] = 0;
    return table;
}

// Kept apart from the strict tables, which must go on refusing "=" for the other two modes.
constexpr auto TolerantStandardTable = WithEqualsAsZero(StandardTable);
constexpr auto TolerantUrlTable = WithEqualsAsZero(UrlTable);

void Append(std::string& text, std::string_view bytes, std::string_view alphabet, bool fill)
{
    // Rounds up to whole groups: 10 bytes give (10 + 2) / 3 * 4 = 16 characters. Growing text may
    // move its storage, so bytes must not be a view into text.
    text.reserve(text.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                    static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                    static_cast<unsigned char>(bytes[i + 2]);
        text += alphabet[group >> 18 & 0x3F];
        text += alphabet[group >> 12 & 0x3F];
        text += alphabet[group >> 6 & 0x3F];
        text += alphabet[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero. With the URL alphabet, 0xFB 0xFF makes the group
        // 0xFBFF00, whose upper three values 62, 63 and 60 give "-_8".
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) {
            group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        text += alphabet[group >> 18 & 0x3F];
        text += alphabet[group >> 12 & 0x3F];
        if (rest == 2) {
            text += alphabet[group >> 6 & 0x3F];
        }
        if (fill) {
            // One byte left over gives two characters and two "="; two bytes give three characters
            // and one "=".
            text.append(3 - rest, '=');
        }
    }
}

std::string Encode(std::string_view bytes, std::string_view alphabet, bool fill)
{
    std::string text;
    Append(text, bytes, alphabet, fill);
    return text;
}

// Decodes a text without fill; its length modulo 4 is 0, 2 or 3.
std::optional<std::string> DecodeUnfilled(std::string_view text, const std::array<std::uint8_t, 256>& table)
{
    // A single character over carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char character : text) {
        const std::uint8_t value = table[static_cast<unsigned char>(character)];
        if (value == NotInAlphabet) {
            return std::nullopt;
        }
        // At most 12 bits are pending at a time; older ones stay above them and are masked off
        // below. "AQAB" has the values 0, 16, 0, 1 and gives a byte after its second, third and
        // fourth character: 1, 0, 1.
        bits = bits << 6 | value;
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>(bits >> count & 0xFF);
        }
    }
    return bytes;
}

// The text without its "=" fill, or nothing when the fill does not fit a length of 4 * k.
std::optional<std::string_view> WithoutFill(std::string_view text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t end = text.size();
    // Takes off two at most. A third stays in the text and the strict table then refuses it:
    // "A===" leaves "A=".
    while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) {
        --end;
    }
    const std::size_t fill = text.size() - end;
    if (fill > 0 && end % 4 + fill != 4) {
        return std::nullopt;
    }
    return text.substr(0, end);
}

}  // namespace

void EncodeBase64(std::string_view bytes, std::string& text)
{
    Append(text, bytes, StandardAlphabet, true);
}

void EncodeBase64(std::span<const std::uint8_t> bytes, std::string& text)
{
    EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), text);
}

std::string DecodeBase64(std::string_view text)
{
    auto bytes = Base64Decode(text, Base64Alphabet::Standard, Base64Fill::Tolerant);
    if (!bytes) {
        throw std::runtime_error("attempt to decode a value not in base64 char set");
    }
    return std::move(*bytes);
}

std::string Base64Encode(std::string_view bytes)
{
    return Encode(bytes, StandardAlphabet, true);
}

std::string Base64UrlEncode(std::string_view bytes)
{
    return Encode(bytes, UrlAlphabet, false);
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, Base64Fill fill)
{
    const bool url = alphabet == Base64Alphabet::Url;
    switch (fill) {
    case Base64Fill::Tolerant: {
        // "QzpcYS5leGU=" and "QzpcYS5leGU" both come down to 11 characters. An empty text, or one
        // of nothing but "=", has no last other character and decodes to empty bytes.
        const std::size_t end = text.find_last_not_of('=');
        return DecodeUnfilled(text.substr(0, end == std::string_view::npos ? 0 : end + 1),
                              url ? TolerantUrlTable : TolerantStandardTable);
    }
    case Base64Fill::Optional:
        // A length off a multiple of 4 means the fill was left out. Other lengths go on to the
        // required check, which also accepts text that needs no fill.
        if (text.size() % 4 != 0) {
            return DecodeUnfilled(text, url ? UrlTable : StandardTable);  // left out: a "=" is a stranger
        }
        break;
    case Base64Fill::Required: break;
    }
    const auto unfilled = WithoutFill(text);
    return unfilled ? DecodeUnfilled(*unfilled, url ? UrlTable : StandardTable) : std::nullopt;
}

std::optional<std::string> Base64Decode(std::string_view text)
{
    return Base64Decode(text, Base64Alphabet::Standard, Base64Fill::Required);
}

std::optional<std::string> Base64UrlDecode(std::string_view text)
{
    return Base64Decode(text, Base64Alphabet::Url, Base64Fill::Optional);
}

}  // namespace Morvane::Dravik::Common
