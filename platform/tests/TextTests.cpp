/*
 * Pins down the conversions between wide text, UTF-8 and UTF-16, then the comparison of text
 * without regard to case. Tables of inputs run through the conversion functions in both
 * directions, with broken input expected to turn into U+FFFD or to fail, as the caller chooses.
 * The case tests put the same pairs through the wide and the UTF-8 overloads, which have to agree,
 * and check the hash against the comparison.
 */
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

namespace Morvane::Platform::Text {
namespace {

TEST(TextConversion, RoundTripsThroughEveryForm)
{
    // The last text carries its length, 3 + 1 + 6 = 10, because construction from a bare literal
    // would stop at the embedded null.
    const std::wstring texts[] = {L"", L"abc", L"C:\\Program Files\\x", L"Grüße", L"日本語", L"\U0001F600 smile",
                                  std::wstring(L"nul\0inside", 10)};
    for (const auto& text : texts) {
        EXPECT_EQ(Utf8ToWide(WideToUtf8(text)), text);
        EXPECT_EQ(Utf16ToWide(WideToUtf16(text)), text);
        EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(WideToUtf8(text))), WideToUtf8(text));
        const auto image = ToUtf16LeBytes(text, true);
        // Two bytes per UTF-16 unit, plus the terminator that the true argument asks for: "abc"
        // gives 2 * (3 + 1) = 8 bytes. The next check leaves the last 2 bytes out to get the text
        // back without it.
        EXPECT_EQ(image.size(), 2 * (Utf16Length(text) + 1));
        EXPECT_EQ(FromUtf16LeBytes(image.data(), image.size() - 2), text);
    }
}

TEST(TextConversion, KnownEncodings)
{
    EXPECT_EQ(WideToUtf8(L"\u00e9"), "\xc3\xa9");
    EXPECT_EQ(WideToUtf16(L"\U0001F600"), std::u16string(u"\xD83D\xDE00"));
    // Counts UTF-16 units, not characters: one for the letter and a surrogate pair for the emoji.
    EXPECT_EQ(Utf16Length(L"a\U0001F600"), 3u);
    // Without the second argument no terminator is added; U+20AC is stored low byte first, as AC
    // 20.
    const auto image = ToUtf16LeBytes(std::wstring_view(L"A\u20ac"));
    EXPECT_EQ(image, (std::vector<std::uint8_t>{0x41, 0x00, 0xAC, 0x20}));
}

TEST(TextConversion, InvalidInputBecomesReplacementCharacter)
{
    const struct {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"a\xff" "b", L"a\uFFFDb"},
        {"\xc3", L"\uFFFD"},               // truncated sequence
        {"\xc0\xaf", L"\uFFFD"},           // overlong '/'
        {"\xed\xa0\x80", L"\uFFFD"},       // encoded surrogate
        {"\xe2\x82" "x", L"\uFFFDx"},      // broken in the middle, resynchronised
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.utf8;
        EXPECT_FALSE(IsValidUtf8(c.utf8)) << c.utf8;
    }
    EXPECT_TRUE(IsValidUtf8("Grüße \xf0\x9f\x98\x80"));
    EXPECT_EQ(Utf16ToWide(std::u16string(u"a") + char16_t(0xD800) + u"b"), L"a\uFFFDb");
    // Three bytes hold one whole unit; the odd byte at the end is dropped, not replaced.
    const std::uint8_t odd[] = {0x41, 0x00, 0x42};
    EXPECT_EQ(FromUtf16LeBytes(odd, sizeof odd), L"A");
}

TEST(TextConversion, DecodeUtf8ReplacesPerSequenceOrPerByteOrFailsAsAsked)
{
    // E2 82 begins a three-byte form that "b" breaks off: ReplaceSequence gives one U+FFFD for the
    // two bytes, ReplaceEachByte gives two. Fail leaves no text at all, not even the good "ok"
    // before the bad bytes.
    const struct {
        std::string bytes;
        BadUtf8 bad;
        std::wstring text;
        bool wellFormed;
    } cases[] = {
        {"a\xC3\xA9", BadUtf8::Fail, L"a\u00E9", true},
        {std::string("a\0b", 3), BadUtf8::ReplaceSequence, std::wstring(L"a\0b", 3), true},
        {"\xE2\x82" "b", BadUtf8::ReplaceSequence, L"\uFFFDb", false},
        {"\xE2\x82" "b", BadUtf8::ReplaceEachByte, L"\uFFFD\uFFFDb", false},
        {"\xE2\x82" "b", BadUtf8::Fail, L"", false},
        {"\xC0\xAF" "x", BadUtf8::ReplaceEachByte, L"\uFFFDx", false},  // overlong: one for the whole form
        {"\xF8\x88", BadUtf8::ReplaceSequence, L"\uFFFD\uFFFD", false},  // bytes that cannot lead
        {"ok\xED\xA0\x80", BadUtf8::Fail, L"", false},
    };
    for (const auto& c : cases) {
        // Filled beforehand to show that the output is replaced, not appended to, and is emptied
        // on failure.
        std::wstring text = L"previous";
        EXPECT_EQ(DecodeUtf8(c.bytes, text, c.bad), c.wellFormed) << c.bytes << " " << static_cast<int>(c.bad);
        EXPECT_EQ(text, c.text) << c.bytes << " " << static_cast<int>(c.bad);
    }
    // No decoding here: each byte becomes the character of the same value.
    EXPECT_EQ(WidenBytes("\xC3\xA9"), L"\u00C3\u00A9");
}

TEST(CaseFolding, ComparesLikeWindowsNames)
{
    // Folding maps one character to one character, so "ß" does not match "SS".
    const struct {
        const wchar_t* a;
        const wchar_t* b;
        bool equal;
    } cases[] = {
        {L"SystemRoot", L"SYSTEMROOT", true}, {L"grüße", L"GRÜSSE", false}, {L"ÄÖÜé", L"äöüÉ", true},
        {L"Ωмега", L"ωМЕГА", true},           {L"ÿ", L"Ÿ", true},           {L"Ł", L"ł", true},
        {L"abc", L"abd", false},              {L"abc", L"ab", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EqualsNoCase(std::wstring_view(c.a), std::wstring_view(c.b)), c.equal) << WideToUtf8(c.a);
        EXPECT_EQ(EqualsNoCase(WideToUtf8(c.a), WideToUtf8(c.b)), c.equal) << WideToUtf8(c.a);
        // Equal names must hash alike, or a hashed container using both would miss entries that
        // differ in case.
        if (c.equal) {
            EXPECT_EQ(NoCaseHash{}(c.a), NoCaseHash{}(c.b));
        }
    }
    // UTF-8 text whose one side is ASCII and whose other is not, or holds bytes that are no UTF-8.
    EXPECT_FALSE(EqualsNoCase(std::string_view("E"), std::string_view("\xC3\x89")));
    EXPECT_FALSE(EqualsNoCase(std::string_view("ab"), std::string_view("a\xFF")));
    EXPECT_TRUE(EqualsNoCase(std::string_view("a\xFF"), std::string_view("A\xFE")));  // both U+FFFD
    // Plain code order would put "BANANA" first, as 'B' (66) is below 'a' (97); folding has to
    // come before the ordering.
    EXPECT_LT(CompareNoCase(L"apple", L"BANANA"), 0);
    EXPECT_TRUE(StartsWithNoCase(L"C:\\Windows\\x", L"c:\\WINDOWS"));
    EXPECT_TRUE(EndsWithNoCase(L"report.DOCX", L".docx"));
}

}  // namespace
}  // namespace Morvane::Platform::Text
