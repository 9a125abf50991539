/*
 * Checks the row of 31 numbers built from a stack's module names, and the hash that serves as the
 * stack's key. Slots 0 to 14 take the first names, slots 15 to 29 the last ones, and slot 30 the
 * count. Names become their dictionary numbers after ASCII lower-casing, while the key is taken
 * from the names as they are spelled.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "detection/ml/StackFeatures.h"

namespace Morvane::Dravik::Tervalis::Protection {
namespace {

using Names = std::vector<std::u16string>;

// Copying char by char into UTF-16 is right here because the text is plain ASCII.
std::u16string Numbered(int i)
{
    const std::string text = "m" + std::to_string(i) + ".dll";
    return std::u16string(text.begin(), text.end());
}

// m1.dll -> 1, ..., m40.dll -> 40.
ModuleDictionary NumberedDictionary()
{
    ModuleDictionary dictionary;
    for (int i = 1; i <= 40; ++i) {
        dictionary[Numbered(i)] = i;
    }
    return dictionary;
}

TEST(StackFeatures, FortyNamesFillTheFirstSlotsWithTheFirstFifteenAndTheLastWithTheLastFifteen)
{
    Names names;
    for (int i = 1; i <= 40; ++i) {
        names.push_back(Numbered(i));
    }
    // Names 16 to 25 fall between the two ends and show only in the count. Slot 15 holds 26 and
    // slot 29 holds 40.
    const StackFeatureRow row = BuildStackFeatures(names, NumberedDictionary());
    for (int slot = 0; slot < 15; ++slot) {
        EXPECT_EQ(row[slot], static_cast<float>(slot + 1)) << slot;
        EXPECT_EQ(row[15 + slot], static_cast<float>(26 + slot)) << 15 + slot;
    }
    EXPECT_EQ(row[30], 40.0f);
}

TEST(StackFeatures, FewNamesFillBothEndsAndLeaveTheMiddleZero)
{
    // The last names are aligned to the right: 3 and 7 stand in slots 0 and 1 and again in slots
    // 28 and 29.
    const StackFeatureRow row = BuildStackFeatures({Numbered(3), Numbered(7)}, NumberedDictionary());
    const StackFeatureRow expected = {3, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 7, 2};
    EXPECT_EQ(row, expected);
}

TEST(StackFeatures, EqualConsecutiveNamesFillOneSlotButCountInTheLastFeature)
{
    // The three spellings of m2.dll are neighbours and share one slot. The second m1.dll is not
    // next to the first, so it gets its own: 1, 2, 1 from five names.
    const StackFeatureRow row =
        BuildStackFeatures({Numbered(1), u"M2.DLL", u"m2.dll", u"M2.dll", Numbered(1)}, NumberedDictionary());
    EXPECT_EQ(row[0], 1.0f);
    EXPECT_EQ(row[1], 2.0f);
    EXPECT_EQ(row[2], 1.0f);
    EXPECT_EQ(row[3], 0.0f);
    EXPECT_EQ(row[27], 1.0f);
    EXPECT_EQ(row[28], 2.0f);
    EXPECT_EQ(row[29], 1.0f);
    EXPECT_EQ(row[30], 5.0f);
}

TEST(StackFeatures, UnknownNameIsTheQuietNaN)
{
    const StackFeatureRow row = BuildStackFeatures({u"unknown.dll"}, NumberedDictionary());
    // Compared as bits, because a NaN is unequal even to itself and EXPECT_EQ on the floats would
    // fail.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(row[0]), 0x7FC00000U);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(row[29]), 0x7FC00000U);
    EXPECT_EQ(row[30], 1.0f);
}

TEST(StackFeatures, LowerCasesAsciiLettersOnly)
{
    const ModuleDictionary dictionary{{u"ntdll.dll", 5}, {u"\u00C9t\u00C9.dll", 6}};
    const StackFeatureRow ascii = BuildStackFeatures({u"NTDLL.DLL"}, dictionary);
    const StackFeatureRow accented = BuildStackFeatures({u"\u00C9T\u00C9.DLL"}, dictionary);
    EXPECT_EQ(ascii[0], 5.0f);
    EXPECT_EQ(accented[0], 6.0f);
}

TEST(StackKey, IsFnv1aOverTheUtf16LeBytesOfTheNamesJoined)
{
    // No names leave the 64-bit FNV offset basis unchanged.
    EXPECT_EQ(StackKey({}), 0xcbf29ce484222325ULL);
    EXPECT_EQ(StackKey({u"ab"}), 0xab40d7820d408076ULL);
    // Names are joined without a separator, so this stack has the same key as the single name
    // "ab".
    EXPECT_EQ(StackKey({u"a", u"b"}), 0xab40d7820d408076ULL);
    EXPECT_NE(StackKey({u"NTDLL.DLL"}), StackKey({u"ntdll.dll"}));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Protection
