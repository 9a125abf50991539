/*
 * Pins down strict conversion between UTF-8 and wide text in both directions: well-formed input
 * gives exact output, and malformed input throws instead of being replaced or dropped. The
 * expected values need a wide character that holds a full code point, since U+1F600 is one element
 * here and not a surrogate pair.
 */
#include "common/encoding/StrictUtf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

using namespace Morvane::Dravik::Common;

namespace {

// Passes only if the conversion throws a range_error with this exact text. A normal return is
// recorded as a failure, and another exception type escapes to the test framework, which fails the
// test.
template <typename Conversion>
void ExpectBadConversion(Conversion conversion, const std::string& label)
{
    try {
        conversion();
        ADD_FAILURE() << label << " converted";
    } catch (const std::range_error& error) {
        EXPECT_STREQ(error.what(), "bad conversion") << label;
    }
}

TEST(StrictUtf8, Utf8ToWideConvertsWellFormedTextAndThrowsOnTheRest)
{
    // Strings with an embedded NUL are built with an explicit length, as a plain literal would end
    // at the NUL. The cut sequence before "b" is split into two literals because a hex escape
    // would take the b as another digit.
    const struct {
        std::string label;
        std::string bytes;
        std::optional<std::wstring> wide;  // nothing: throws
    } cases[] = {
        {"empty", "", L""},
        {"ASCII", "C:\\Temp\\a.txt", L"C:\\Temp\\a.txt"},
        {"two-byte form", "Zo\xC3\xA9", L"Zo\u00E9"},
        {"beyond U+FFFF is one wide character", "\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600))},
        {"NUL kept", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"overlong slash", "\xC0\xAF", std::nullopt},
        {"overlong three-byte NUL", "\xE0\x80\x80", std::nullopt},
        {"lone surrogate", "\xED\xA0\x80", std::nullopt},
        {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"cut sequence", "ab\xE2\x82", std::nullopt},
        {"cut sequence before ASCII", "\xE2\x82" "b", std::nullopt},
        {"continuation byte alone", "\x80", std::nullopt},
        {"Latin-1 byte", "Zo\xE9", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.wide) {
            EXPECT_EQ(Utf8ToWide(c.bytes), *c.wide) << c.label;
        } else {
            ExpectBadConversion([&] { return Utf8ToWide(c.bytes); }, c.label);
        }
    }
}

TEST(StrictUtf8, StrictWideToUtf8EncodesScalarValuesAndThrowsOnTheRest)
{
    EXPECT_EQ(StrictWideToUtf8(L""), "");
    EXPECT_EQ(StrictWideToUtf8(L"Zo\u00E9"), "Zo\xC3\xA9");
    EXPECT_EQ(StrictWideToUtf8(std::wstring(1, wchar_t(0x1F600))), "\xF0\x9F\x98\x80");
    // U+10FFFF is the last code point, F4 8F BF BF; the next sequence, F4 90 80 80, is refused in
    // the other direction.
    EXPECT_EQ(StrictWideToUtf8(std::wstring(1, wchar_t(0x10FFFF))), "\xF4\x8F\xBF\xBF");
    EXPECT_EQ(StrictWideToUtf8(std::wstring(L"a\0b", 3)), std::string("a\0b", 3));

    const struct {
        std::string label;
        wchar_t character;
    } bad[] = {
        {"high surrogate", wchar_t(0xD800)},
        {"low surrogate", wchar_t(0xDFFF)},
        {"above U+10FFFF", wchar_t(0x110000)},
        {"negative", wchar_t(-1)},
    };
    for (const auto& c : bad) {
        // The valid "ok" in front shows that a bad character later in the text still makes the
        // whole conversion throw.
        ExpectBadConversion([&] { return StrictWideToUtf8(std::wstring(L"ok") + c.character); }, c.label);
    }
}

}  // namespace
