/*
 * Checks a printf-style formatter against tables that give a format, its arguments, the expected
 * text and the expected result. Both table tests pass each row to FormatPrintf and compare the
 * returned bool as well as the string it fills, and a last test does the same with one very long
 * argument. A plain %s takes wide text in a wide format and narrow text in a narrow one, while %S
 * takes the other kind.
 */
#include "kernel/win/framework/usermode/diagnostics/PrintfFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace Morvane::Kernel::UserMode::Diagnostics;
using Morvane::Kernel::Shared::Diagnostics::TraceArgument;

namespace {

struct WideCase {
    const wchar_t* format;
    std::vector<TraceArgument> arguments;
    std::wstring text;
    // Expected return value of FormatPrintf; only rows that stop at a conversion it cannot format
    // set this to false.
    bool complete = true;
};

struct NarrowCase {
    const char* format;
    std::vector<TraceArgument> arguments;
    std::string text;
    bool complete = true;
};

}  // namespace

TEST(PrintfFormat, WideFormatsFollowTheDriverConventions)
{
    // Declared before the table, so the string outlives the argument made from it.
    const std::wstring owned = L"owned";
    // Size modifiers cut the value: %hu keeps 16 bits of 70000, which leaves 70000 - 65536 = 4464,
    // %hhu keeps 8 bits of 258, which leaves 2, and %hd reads 65535 as -1. A star takes its own
    // argument ahead of the value, so 4 is the width for 7, 3 the width for 8 and 2 the precision
    // for "xyz".
    const std::vector<WideCase> cases{
        {L"plain text\n", {}, L"plain text\n"},
        {L"%s and %S", {L"wide", "narrow"}, L"wide and narrow"},
        {L"%ws|%ls|%hs", {L"w", L"l", "h"}, L"w|l|h"},
        {L"%S", {"caf\xC3\xA9"}, L"caf\u00E9"},
        {L"%s", {owned}, L"owned"},
        {L"%c%C%hc", {L'\u00E9', 'b', 'c'}, L"\u00E9bc"},
        {L"[%5s][%-5s][%.2s]", {L"ab", L"ab", L"abcd"}, L"[   ab][ab   ][ab]"},
        {L"%s %S", {static_cast<const wchar_t*>(nullptr), static_cast<const char*>(nullptr)}, L"(null) (null)"},
        {L"%d %i %u", {-1, -2, -1}, L"-1 -2 4294967295"},
        // Without a size modifier a conversion takes 32 bits, "%l" too; "%I64" and "%ll" take 64.
        {L"%x %lx %I64x %llx", {0x123456789ull, 0x123456789ull, 0x123456789ull, 0x123456789ull},
         L"23456789 23456789 123456789 123456789"},
        {L"%I64u %I64d", {UINT64_MAX, INT64_MIN}, L"18446744073709551615 -9223372036854775808"},
        {L"%hu %hhu %hd", {70000, 258, 65535}, L"4464 2 -1"},
        {L"%08lX-%04hX-%#x", {0xABCu, 0x1Fu, 255}, L"00000ABC-001F-0xff"},
        {L"%04hu%02hu%02hu-%03hu", {2024, 3, 9, 7}, L"20240309-007"},
        {L"0x%p", {reinterpret_cast<void*>(0x1234)}, L"0x0000000000001234"},
        {L"%Iu", {std::size_t{1} << 40}, L"1099511627776"},
        {L"%*d|%-*d|%.*s", {4, 7, 3, 8, 2, L"xyz"}, L"   7|8  |xy"},
        {L"%.3f %e", {1.5, 2.0}, L"1.500 2.000000e+00"},
        {L"100%% sure", {}, L"100% sure"},
        // Conversions that cannot be formatted end the line with the rest of the format.
        {L"count %n here", {nullptr}, L"count %n here", false},
        {L"missing %u and %s", {5}, L"missing 5 and %s", false},
        {L"number as text %s!", {5}, L"number as text %s!", false},
        {L"unknown %k", {1}, L"unknown %k", false},
        {L"trailing %", {}, L"trailing %", false},
    };
    for (const WideCase& c : cases) {
        // The marker has to survive in front of the result: FormatPrintf appends to the string and
        // does not clear it.
        std::wstring output = L">";
        EXPECT_EQ(FormatPrintf(output, c.format, c.arguments), c.complete) << c.format;
        EXPECT_EQ(output, L">" + c.text) << c.format;
    }
}

TEST(PrintfFormat, NarrowFormatsTakeNarrowTextByDefault)
{
    // Wide arguments come out of a narrow format as UTF-8, so U+00E9 turns into the two bytes C3
    // A9 for %S and %C alike.
    const std::vector<NarrowCase> cases{
        {"%s and %S", {"narrow", L"wide"}, "narrow and wide"},
        {"%S", {L"caf\u00E9"}, "caf\xC3\xA9"},
        {"%hs|%ws|%ls", {"h", L"w", L"l"}, "h|w|l"},
        // Narrow text keeps its bytes, also when they are no UTF-8.
        {"%s", {"\xFF\xFE"}, "\xFF\xFE"},
        {"[%4s]", {"ab"}, "[  ab]"},
        {"%c%C", {'a', L'\u00E9'}, "a\xC3\xA9"},
        {"%u%%", {42}, "42%"},
        {"End\n", {}, "End\n"},
    };
    for (const NarrowCase& c : cases) {
        std::string output;
        EXPECT_EQ(FormatPrintf(output, c.format, c.arguments), c.complete) << c.format;
        EXPECT_EQ(output, c.text) << c.format;
    }
}

TEST(PrintfFormat, LongTextIsFormattedCompletely)
{
    // Long enough to overrun a modest fixed buffer; the number behind it shows that formatting
    // goes on after the long piece.
    const std::wstring longText(5000, L'x');
    std::wstring output;
    const std::vector<TraceArgument> arguments{longText, 7};
    EXPECT_TRUE(FormatPrintf(output, L"<%s> %u", arguments));
    EXPECT_EQ(output, L"<" + longText + L"> 7");
}
