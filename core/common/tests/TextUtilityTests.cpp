/*
 * Tests small text helpers that do not depend on each other: UTF-8 decoding, widening of single
 * bytes, splitting at delimiters and lower-casing. Each test walks a table or a few direct calls.
 * DecodeUtf8 and MakeLowerCase change a string passed by reference and return a bool, so both
 * results are checked; the other helpers return their result.
 */
#include "kernel/win/framework/usermode/text/DecodeUtf8.h"
#include "kernel/win/framework/usermode/text/SplitAtAny.h"
#include "kernel/win/framework/usermode/text/WidenAnsi.h"
#include "platform/text/LowerCase.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

using namespace Morvane::Kernel::UserMode;
using Morvane::Platform::Text::MakeLowerCase;
using Morvane::Platform::Text::ToLowerCopy;

TEST(DecodeUtf8, DecodesAndFlagsEachForm)
{
    struct Case {
        std::string bytes;
        std::wstring text;
        bool wellFormed;
    };
    // E2 82 AC, for example, gives 0x2000 + 0x80 + 0x2C = U+20AC. C0 80 would be an overlong zero,
    // ED A0 80 the surrogate U+D800 and F4 90 80 80 the value 0x110000, one past the limit. In the
    // last row E2 lacks its third byte and is replaced alone, then 82 counts as a stray byte,
    // which makes two replacements before the 'b'.
    const std::vector<Case> cases{
        {"", L"", true},
        {"plain", L"plain", true},
        {"a\xC3\xA9", L"a\u00E9", true},
        {"\xE2\x82\xAC", L"\u20AC", true},
        {"\xF0\x9F\x98\x80", L"\U0001F600", true},
        {"\xF4\x8F\xBF\xBF", L"\U0010FFFF", true},
        // Overlong forms and surrogates decode to the replacement character.
        {"\xC0\x80", L"\uFFFD", false},
        {"\xE0\x80\xAF", L"\uFFFD", false},
        {"\xF0\x80\x80\xAF", L"\uFFFD", false},
        {"\xED\xA0\x80", L"\uFFFD", false},
        {"\xED\xBF\xBFx", L"\uFFFDx", false},
        // Beyond U+10FFFF: one replacement for the four bytes.
        {"\xF4\x90\x80\x80z", L"\uFFFDz", false},
        // A stray continuation byte and bytes that cannot lead: one replacement per byte.
        {"\x80", L"\uFFFD", false},
        {"\xF8\x88", L"\uFFFD\uFFFD", false},
        {"\xFF" "a", L"\uFFFDa", false},
        // A missing continuation byte: replacement for the lead, then go on with the next byte.
        {"\xC3" "a", L"\uFFFDa", false},
        {"\xE2\x82" "b", L"\uFFFD\uFFFDb", false},
    };
    for (const Case& c : cases) {
        // The old content must be gone afterwards: DecodeUtf8 replaces the string, it does not
        // append.
        std::wstring text = L"previous content";
        EXPECT_EQ(DecodeUtf8(text, c.bytes.c_str()), c.wellFormed) << c.bytes;
        EXPECT_EQ(text, c.text) << c.bytes;
    }
}

TEST(DecodeUtf8, StopsAtTheCountOrTheNulByte)
{
    struct Case {
        std::string bytes;
        std::size_t count;
        std::wstring text;
        bool wellFormed;
    };
    // Whichever comes first ends the text: with a count of 5, "ab\0cd" still stops at the NUL
    // after two characters. In the last row the NUL follows a lead byte; it ends the text and is
    // not taken for a continuation byte.
    const std::vector<Case> cases{
        {"abc", 0, L"", true},
        {"abc", 2, L"ab", true},
        {std::string("ab\0cd", 5), 5, L"ab", true},
        // A sequence cut short by the count: one replacement per byte.
        {"\xE2\x82\xAC", 2, L"\uFFFD\uFFFD", false},
        {std::string("\xC3\0", 2), kUntilNul, L"\uFFFD", false},
    };
    for (const Case& c : cases) {
        std::wstring text;
        EXPECT_EQ(DecodeUtf8(text, c.bytes.data(), c.count), c.wellFormed);
        EXPECT_EQ(text, c.text);
    }
    std::wstring text = L"x";
    // A null pointer counts as empty text even with a count of 4: the result is true and the old
    // content is cleared.
    EXPECT_TRUE(DecodeUtf8(text, nullptr, 4));
    EXPECT_EQ(text, L"");
}

TEST(WidenAnsi, EachByteBecomesOneCharacter)
{
    EXPECT_EQ(WidenAnsi(std::string_view("\xE9")), L"\u00E9");
    // Each byte value becomes the code point of the same number, so C3 A9 stays two characters,
    // where DecodeUtf8 would make one.
    EXPECT_EQ(WidenAnsi(std::string_view("\xC3\xA9")), L"\u00C3\u00A9");
    EXPECT_EQ(WidenAnsi(std::string_view("\xFF\x01")), L"\u00FF\u0001");

    // The length 4 cuts off "xyz", and the returned buffer is terminated right after the fourth
    // character.
    const auto buffer = WidenAnsi("abc\xE9xyz", 4);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::wstring(buffer.get()), L"abc\u00E9");
    EXPECT_EQ(WidenAnsi(nullptr, 3), nullptr);
    // A negative length gives an empty, terminated buffer, whereas null input above gives null.
    EXPECT_EQ(std::wstring(WidenAnsi("abc", -1).get()), L"");
}

TEST(SplitAtAny, DropsEmptyPieces)
{
    struct Case {
        std::wstring text;
        std::wstring delimiters;
        std::list<std::wstring> pieces;
    };
    // The delimiters are a set of single characters, not a sequence. Runs of them and those at
    // either end leave no empty pieces, and an empty set leaves the text whole.
    const std::vector<Case> cases{
        {L"C:\\a\\\\b/", L"\\/", {L"C:", L"a", L"b"}},
        {L"", L"\\/", {}},
        {L"\\\\//", L"\\/", {}},
        {L"no delimiter", L"\\/", {L"no delimiter"}},
        {L"/lead/trail/", L"/", {L"lead", L"trail"}},
        {L"a,b;c", L",;", {L"a", L"b", L"c"}},
        {L"abc", L"", {L"abc"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitAtAny(c.text, c.delimiters), c.pieces) << c.text;
    }
}

TEST(LowerCase, MapsEveryCharacter)
{
    struct Case {
        std::wstring text;
        std::wstring lower;
    };
    const std::vector<Case> cases{
        {L"", L""},
        {L"C:\\Windows\\SYSTEM32", L"c:\\windows\\system32"},
        {L"\u00C9T\u00C9 \u0394", L"\u00E9t\u00E9 \u03B4"},
        {L"already lower 123", L"already lower 123"},
    };
    for (const Case& c : cases) {
        std::wstring text = c.text;
        // Works in place, hence the copy; it also has to lower letters beyond ASCII, such as
        // U+00C9 to U+00E9.
        EXPECT_TRUE(MakeLowerCase(text));
        EXPECT_EQ(text, c.lower);
    }
    // The C run-time mapping of the "C" locale lowers ASCII letters only.
    EXPECT_EQ(ToLowerCopy(L"ABC\u00C9"), L"abc\u00C9");
}
