/*
 * Feeds hand-built stack-trace records to ExtractModuleNames and compares the file names it
 * returns. Most cases sit in one table, which covers the size limits, both name encodings and
 * entries that run past the end; a separate test covers spans shorter than the record's own size
 * field.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/testing/LogCapture.h"
#include "detection/ml/StackTraceModules.h"
#include "detection/tests/StackRecordBuilder.h"

namespace Morvane::Dravik::Tervalis::Protection {
namespace {

using Testing::StackRecordBuilder;
using Names = std::vector<std::u16string>;

// An expected nullopt means that the whole extraction fails, even if earlier entries were
// readable; a list with one empty name is a success. logsUnreadableName tells an entry that runs
// past the end, which is logged, from a record that is too short, which fails silently.
struct RecordCase {
    const char* name;
    std::vector<std::uint8_t> record;
    std::optional<Names> expected;
    bool logsUnreadableName = false;
};

// Entries start at byte 36, each with a 4-byte head before its name. u"a.dll" takes 4 + 10 = 14
// bytes, so a size of 36 + 14 ends right after it, and 8 more bytes hold the next head but only 4
// of its 10 name bytes.
std::vector<RecordCase> RecordCases()
{
    // A narrow byte of 0x80 or more widens with its sign, so 0xE9 becomes 0xFFE9 while 0x7F stays
    // as it is.
    return {
        {"FortyOneBytesFail", StackRecordBuilder().SizeField(41).Bytes(), std::nullopt},
        {"FortyTwoBytesWithOneTwoByteEntryGiveOneCharacter", StackRecordBuilder().Utf16(u"a").Bytes(), Names{u"a"}},
        {"FortyTwoBytesWithoutRoomForAName", StackRecordBuilder().SizeField(42).Bytes(), Names{u""}},
        {"NoEntryWhenOnlyFourBytesRemain", StackRecordBuilder().Entry(0, 0).Raw("xx").SizeField(40).Padding(8).Bytes(),
         std::nullopt},
        {"FullPathKeepsTheFileName", StackRecordBuilder().Utf16(u"\\Windows\\System32\\NTDLL.DLL").Bytes(),
         Names{u"NTDLL.DLL"}},
        {"NarrowNameWithoutBackslash", StackRecordBuilder().Narrow("ntdll.dll").Bytes(), Names{u"ntdll.dll"}},
        {"NarrowBytesAreSignExtended", StackRecordBuilder().Narrow("C:\\\xE9t\x7F.dll").Bytes(),
         Names{std::u16string{u'\xFFE9', u't', u'\x7F', u'.', u'd', u'l', u'l'}}},
        {"UnitsNotCharacters", StackRecordBuilder().Utf16(u"\xD83D\\\xDE00x").Bytes(), Names{u"\xDE00x"}},
        {"OddUtf16LengthDropsTheLastByte", StackRecordBuilder().Entry(3, 0).Raw(std::string_view("a\0b", 3)).Bytes(), Names{u"a"}},
        {"EntriesInRecordOrder", StackRecordBuilder().Utf16(u"C:\\a.dll").Narrow("b.exe").Utf16(u"c").Bytes(),
         Names{u"a.dll", u"b.exe", u"c"}},
        {"EntryPastTheSizeFails", StackRecordBuilder().Utf16(u"a.dll").Entry(20, 0).Raw("short").Bytes(),
         std::nullopt, true},
        {"EntryPastTheSizeFieldFailsWhateverFollows",
         StackRecordBuilder().Utf16(u"a.dll").Utf16(u"b.dll").SizeField(36 + 14 + 8).Bytes(), std::nullopt, true},
        {"EntriesAfterTheSizeFieldAreNotRead",
         StackRecordBuilder().Utf16(u"a.dll").Utf16(u"b.dll").SizeField(36 + 14).Bytes(), Names{u"a.dll"}},
        {"SizeFieldPastTheBytesStopsAtTheBytes",
         StackRecordBuilder().Utf16(u"a.dll").Entry(200, 0).Raw("xy").SizeField(1000).Bytes(), std::nullopt, true},
    };
}

TEST(ExtractModuleNames, ReadsTheEntriesOfTheRecord)
{
    for (const auto& test : RecordCases()) {
        // A new capture for each case, so that a line logged by one case cannot count for the
        // next.
        Morvane::Testing::ScopedLogCapture log;
        EXPECT_EQ(ExtractModuleNames(test.record), test.expected) << test.name;
        EXPECT_EQ(log.Contains("[ML] AnalyzeStackTrace can't read image name string"), test.logsUnreadableName)
            << test.name;
    }
}

TEST(ExtractModuleNames, FailsForFewerBytesThanTheSizeField)
{
    // An empty span has no size field to read at all.
    EXPECT_EQ(ExtractModuleNames(std::span<const std::uint8_t>()), std::nullopt);
    const auto record = StackRecordBuilder().Utf16(u"a").Bytes();
    // The record is 36 + 4 + 2 = 42 bytes long and its size field still says 42 when only 41 are
    // handed over.
    EXPECT_EQ(ExtractModuleNames(std::span(record).first(41)), std::nullopt);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Protection
