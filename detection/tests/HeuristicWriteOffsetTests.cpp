/*
 * Checks the heuristic that looks for one accessor writing many different files at the same offset
 * other than 0. The heuristic keeps the paths per offset itself, apart for each process and
 * connection, and not in the ProcessState. A path stays until Reset, or until the limit is passed
 * and the file turns out to have been written at offset 0 too. The fixture feeds it with empty
 * contents, since these tests vary just the accessor, the path and the offset.
 */
#include "detection/heuristics/HeuristicWriteOffset.h"

#include "detection/HeuristicsState.h"
#include "detection/tests/DetectionTestSupport.h"

#include <gtest/gtest.h>

namespace Morvane::Dravik::Tervalis::Detection::HeuristicWriteOffsetTests {
namespace {

using namespace TestSupport;
using Morvane::Testing::ScopedLogCapture;

// Has to agree with how the log prints Process(7), as the expected messages are put together from
// it.
const std::string Accessor = "[7 (internal), 1007 (system-wide), \"C:\\Tools\\crypter.exe\"]";

class HeuristicWriteOffsetTest : public ::testing::Test {
protected:
    // The size is 4096 at each call whatever the offset, and the result is cleared first so that
    // it belongs to this write alone.
    bool Write(const std::wstring& path, std::uint64_t offset)
    {
        result.reset();
        return heuristic.OnDataChange(state, path, {}, {}, offset, 4096, result);
    }
    static std::wstring File(int number) { return L"C:\\Data\\" + std::to_wstring(number) + L".doc"; }

    // Five files at one offset are allowed; the sixth fires.
    HeuristicWriteOffset heuristic{"Write Offset", 5};
    ProcessState state{Process(7), 0, false, {}};
    HeuristicResult result;
};

TEST_F(HeuristicWriteOffsetTest, SixFilesAtOneOffsetFireWithoutTheTamperedCount)
{
    ScopedLogCapture log;
    for (int file = 1; file <= 5; ++file) {
        EXPECT_FALSE(Write(File(file), 4096)) << file;
    }
    EXPECT_EQ(log.Messages().back(), "[heuristic] \"Write Offset\" ran by " + Accessor +
                                         " on \"C:\\Data\\5.doc\": ['5' writes at offset '4096']");
    EXPECT_FALSE(result.has_value());

    EXPECT_TRUE(Write(File(6), 4096));
    EXPECT_EQ(result, HeuristicType::WriteOffset);
    EXPECT_EQ(MessagesOf(log, Logging::Severity::Warning),
              (std::vector<std::string>{"[heuristic] \"Write Offset\" found suspected malware: [7 (internal), 1007 "
                                        "(system-wide), \"C:\\Tools\\crypter.exe\", " +
                                        std::string(ImageHashText) + "]"}));
    // The count per offset is the heuristic's own, so firing does not add the file to those the
    // state counts for other heuristics.
    EXPECT_FALSE(state.IsFileTempered(File(6)));
    // Every further new file at that offset reports again.
    EXPECT_TRUE(Write(File(7), 4096));
}

TEST_F(HeuristicWriteOffsetTest, AFileCountsOnceAndLetterCaseDoesNotMakeAnotherFile)
{
    ScopedLogCapture log;
    EXPECT_FALSE(Write(L"C:\\Data\\a.doc", 4096));
    EXPECT_FALSE(Write(L"C:\\DATA\\A.DOC", 4096));
    EXPECT_EQ(log.Messages().size(), 1U);
}

TEST_F(HeuristicWriteOffsetTest, WritesAtOffsetZeroNeverLogNorFireAndExcludeTheFile)
{
    ScopedLogCapture log;
    for (int file = 1; file <= 8; ++file) {
        EXPECT_FALSE(Write(File(file), 0));
    }
    EXPECT_TRUE(log.Messages().empty());
    // All eight files are known from offset 0 by now, so none is counted at 4096. Eight would
    // otherwise pass the limit of five.
    for (int file = 1; file <= 8; ++file) {
        EXPECT_FALSE(Write(File(file), 4096));
    }
    EXPECT_TRUE(log.Messages().empty());
}

TEST_F(HeuristicWriteOffsetTest, FilesAlsoWrittenAtZeroAreRemovedInsteadOfFiring)
{
    for (int file = 1; file <= 5; ++file) {
        Write(File(file), 4096);
    }
    // Writing at 0 afterwards does not take the files out at once; that waits until the count at
    // 4096 passes the limit.
    Write(File(1), 0);
    Write(File(2), 0);
    ScopedLogCapture log;
    // File 6 makes six files at 4096, which passes five, so they are now compared with those at
    // offset 0. Files 1 and 2 go, four are left, and nothing fires.
    EXPECT_FALSE(Write(File(6), 4096));
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{
                  "[heuristic] \"Write Offset\" ran by " + Accessor + " on \"C:\\Data\\6.doc\": ['6' writes at offset '4096']",
                  "[heuristic] \"Write Offset\" ran by " + Accessor +
                      ": Removing '2' writes at offset '4096' as these files were also written at offset '0': ['4' "
                      "writes at offset '4096']"}));
    // The next new file is tested again with the reduced count.
    EXPECT_FALSE(Write(File(7), 4096));
    // The four that were left and file 7 make five, which is allowed; file 8 makes six, none of
    // them written at 0.
    EXPECT_TRUE(Write(File(8), 4096));
}

TEST_F(HeuristicWriteOffsetTest, ResetForgetsTheAccessorsWrites)
{
    for (int file = 1; file <= 5; ++file) {
        Write(File(file), 4096);
    }
    EXPECT_EQ(heuristic.TrackedProcessCount(), 1U);
    heuristic.Reset(Process(7));
    EXPECT_EQ(heuristic.TrackedProcessCount(), 0U);
    // Without the reset this would be the sixth file at 4096 and fire; now it is the first.
    EXPECT_FALSE(Write(File(6), 4096));
}

TEST_F(HeuristicWriteOffsetTest, WhatAProcessesEntryHoldsIsCountedInBytesAsPathsComeAndGo)
{
    const ProcessInfo process = Process(7);
    constexpr std::size_t offsetRecord = HeuristicWriteOffset::OffsetRecordOverheadBytes;
    EXPECT_EQ(heuristic.RecordBytes(process), 0U);
    Write(File(1), 0);
    EXPECT_EQ(heuristic.RecordBytes(process), offsetRecord + PathRecordBytes(File(1)));
    Write(File(1), 4096);
    EXPECT_EQ(heuristic.RecordBytes(process), offsetRecord + PathRecordBytes(File(1))) << "written at 0 already";
    Write(File(2), 4096);
    Write(File(2), 4096);
    Write(File(2), 0);
    // Offset 0 holds files 1 and 2, and offset 4096 holds file 2, whose repeated write added
    // nothing. That makes two offset records, with the path of file 2 charged twice.
    std::size_t expected = 2 * offsetRecord + PathRecordBytes(File(1)) + 2 * PathRecordBytes(File(2));
    EXPECT_EQ(heuristic.RecordBytes(process), expected);

    // The sixth file at 4096 takes out the one also written at 0, and gives its bytes back.
    for (int file = 3; file <= 7; ++file) {
        EXPECT_FALSE(Write(File(file), 4096));
        expected += PathRecordBytes(File(file));
    }
    // Just the copy under 4096 is given back; file 2 stays recorded under offset 0, where later
    // writes are compared with it.
    expected -= PathRecordBytes(File(2));
    EXPECT_EQ(heuristic.RecordBytes(process), expected);

    ConnectionState connection(Connection(7), 0, false, {});
    EXPECT_FALSE(heuristic.OnDataChange(connection, File(8), {}, {}, 4096, 10, result));
    EXPECT_EQ(heuristic.RecordBytes(process), expected) << "a connection of the same id is apart";
    heuristic.Reset(process);
    EXPECT_EQ(heuristic.RecordBytes(process), 0U);
}

TEST_F(HeuristicWriteOffsetTest, AProcessAndAConnectionWithOneIdAreApart)
{
    ConnectionState connection(Connection(7), 0, false, {});
    // The two accessors take turns with different files. Were they counted together, the third
    // round would reach 3 + 3 = 6 files and fire.
    for (int file = 1; file <= 5; ++file) {
        Write(File(file), 4096);
        result.reset();
        EXPECT_FALSE(heuristic.OnDataChange(connection, File(file + 10), {}, {}, 4096, 10, result));
    }
    EXPECT_EQ(heuristic.TrackedConnectionCount(), 1U);
    result.reset();
    EXPECT_TRUE(heuristic.OnDataChange(connection, File(16), {}, {}, 4096, 10, result));
    heuristic.Reset(Connection(7));
    EXPECT_EQ(heuristic.TrackedConnectionCount(), 0U);
    // The process still has its five files after the connection's reset, so its sixth fires.
    EXPECT_TRUE(Write(File(6), 4096));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection::HeuristicWriteOffsetTests
