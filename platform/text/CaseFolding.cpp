/*
 * Folds wide characters to upper case by code point arithmetic and builds comparison, prefix and
 * suffix tests and a hash on that one mapping. Because everything goes through the
 * single-character ToUpper, equality, order and hash agree with each other. The mapping is fixed
 * in code and reads no locale, so results do not change with the process settings.
 */
#include "platform/text/CaseFolding.h"

#include "platform/text/TextConversion.h"

#include <algorithm>
#include <functional>

namespace Morvane::Platform::Text {

namespace {

// Pairs laid out as upper at even and lower at odd code points.
bool IsEvenOddPairLower(char32_t c)
{
    // The ranges leave gaps on purpose: 0x131, the dotless i, would otherwise become 0x130, the
    // dotted capital I. Example: 0x101 is odd and in the first range, so it counts as the lower
    // case of 0x100.
    return ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177) ||
            (c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F) ||
            (c >= 0x3D8 && c <= 0x3EF)) &&
           (c & 1) != 0;
}

// Pairs laid out as upper at odd and lower at even code points.
bool IsOddEvenPairLower(char32_t c)
{
    return ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E) || (c >= 0x4C1 && c <= 0x4CE)) && (c & 1) == 0;
}

}  // namespace

wchar_t ToUpper(wchar_t wide) noexcept
{
    const auto c = static_cast<char32_t>(wide);
    if (c < 0x80) {
        return (c >= U'a' && c <= U'z') ? static_cast<wchar_t>(c - 0x20) : wide;
    }
    // In these ranges the capital lies exactly 0x20 lower. 0xF7 is the division sign and would
    // turn into the multiplication sign 0xD7; 0x3C2 is the final sigma, handled below.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F) || (c >= 0xFF41 && c <= 0xFF5A)) {
        return static_cast<wchar_t>(c - 0x20);
    }
    // The capital of this letter lies outside Latin-1; subtracting 0x20 would give 0xDF, the sharp
    // s.
    if (c == 0xFF) {
        return static_cast<wchar_t>(0x178);
    }
    // Both lower-case sigmas fold to the same capital, so they compare equal.
    if (c == 0x3C2) {
        return static_cast<wchar_t>(0x3A3);
    }
    // The accented Greek letters have no common distance to their capitals. Others in the range
    // fall through unchanged.
    if (c >= 0x3AC && c <= 0x3CE) {
        switch (c) {
        case 0x3AC: return static_cast<wchar_t>(0x386);
        case 0x3AD: return static_cast<wchar_t>(0x388);
        case 0x3AE: return static_cast<wchar_t>(0x389);
        case 0x3AF: return static_cast<wchar_t>(0x38A);
        case 0x3CC: return static_cast<wchar_t>(0x38C);
        case 0x3CD: return static_cast<wchar_t>(0x38E);
        case 0x3CE: return static_cast<wchar_t>(0x38F);
        default: break;
        }
    }
    if (c >= 0x450 && c <= 0x45F) {
        return static_cast<wchar_t>(c - 0x50);
    }
    if (c >= 0x561 && c <= 0x586) {
        return static_cast<wchar_t>(c - 0x30);
    }
    if (IsEvenOddPairLower(c) || IsOddEvenPairLower(c)) {
        return static_cast<wchar_t>(c - 1);
    }
    return wide;
}

std::wstring ToUpper(std::wstring_view text)
{
    std::wstring out(text);
    for (auto& c : out) {
        c = ToUpper(c);
    }
    return out;
}

int CompareNoCase(std::wstring_view a, std::wstring_view b) noexcept
{
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        // The cast makes the order unsigned whatever the signedness of wchar_t.
        const auto x = static_cast<char32_t>(ToUpper(a[i]));
        const auto y = static_cast<char32_t>(ToUpper(b[i]));
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    // With an equal common part the shorter text sorts first, so "ab" comes before "ABC".
    return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) noexcept
{
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) noexcept
{
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::wstring_view text, std::wstring_view suffix) noexcept
{
    // The size test comes first because the subtraction would wrap around for a suffix longer than
    // the text.
    return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    // ASCII maps to ASCII and nothing else does (a byte that is no UTF-8 decodes to U+FFFD), so
    // when one side is ASCII the texts are equal only byte for byte, letters in either case. An
    // environment look-up compares every variable's name this way, without decoding.
    const auto ascii = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if (ascii(b) || ascii(a)) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   // The unsigned cast keeps bytes from 0x80 up positive; they fold to values that
                   // are still not ASCII, so they cannot match the ASCII side.
                   return ToUpper(static_cast<unsigned char>(x)) == ToUpper(static_cast<unsigned char>(y));
               });
    }
    return EqualsNoCase(Utf8ToWide(a), Utf8ToWide(b));
}

std::size_t NoCaseHash::operator()(std::wstring_view text) const noexcept
{
    std::size_t hash = 1469598103934665603ull;
    for (wchar_t c : text) {
        // Hashing the folded character gives texts that differ only in case the same hash, which
        // unordered containers require.
        hash ^= static_cast<std::size_t>(ToUpper(c));
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace Morvane::Platform::Text
