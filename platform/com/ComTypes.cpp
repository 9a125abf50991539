/*
 * Converts GUIDs between their text and the 16 bytes of a ComGuid. ParseGuid and GuidText both
 * walk the text as 16 pairs of hex digits and map each pair through the same table, so a parsed
 * GUID prints as the same GUID, in upper case and with braces.
 */
#include "platform/com/ComTypes.h"

namespace Morvane::Platform::Com {

namespace {

// The byte order of the text's 16 byte pairs: Data1, Data2 and Data3 are stored little-endian.
constexpr std::array<int, 16> kByteOfPair = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

}  // namespace

std::optional<ComGuid> ParseGuid(std::wstring_view text)
{
    // Braces are optional but come as a pair: a single one leaves 37 characters, which the length
    // check refuses.
    if (text.size() == 38 && text.front() == L'{' && text.back() == L'}') {
        text = text.substr(1, 36);
    }
    if (text.size() != 36 || text[8] != L'-' || text[13] != L'-' || text[18] != L'-' || text[23] != L'-') {
        return std::nullopt;
    }
    ComGuid guid;
    std::size_t position = 0;
    for (int pair = 0; pair < 16; ++pair) {
        if (text[position] == L'-') {
            ++position;
        }
        const int high = HexDigit(text[position]);
        const int low = HexDigit(text[position + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Text starting with 0A0B0C0D is stored as 0D 0C 0B 0A, since pair 0 goes to byte 3.
        guid.bytes[kByteOfPair[pair]] = static_cast<std::uint8_t>(high * 16 + low);
        position += 2;
    }
    return guid;
}

std::wstring GuidText(const ComGuid& guid)
{
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring text = L"{";
    for (int pair = 0; pair < 16; ++pair) {
        // Dashes before these pairs give the 8-4-4-4-12 grouping that ParseGuid expects.
        if (pair == 4 || pair == 6 || pair == 8 || pair == 10) {
            text.push_back(L'-');
        }
        const std::uint8_t byte = guid.bytes[kByteOfPair[pair]];
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xF]);
    }
    text.push_back(L'}');
    return text;
}

}  // namespace Morvane::Platform::Com
