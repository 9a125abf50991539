/*
 * Exercises the per-accessor record behind the ransomware heuristics, for processes and for
 * connections. Each test feeds file events with chosen times straight into a state object, then
 * checks the returned verdict, the stored entries, the byte counters and the exact log lines. Time
 * moves only when a test calls SetLastTime, so the window is the distance from the start time
 * passed in to that value. The thresholds are static members shared by all states of one accessor
 * type, so a test that changes one has to put it back before it ends.
 */
#include "detection/HeuristicsState.h"

#include "detection/testing/RecordingHeuristic.h"
#include "detection/tests/DetectionTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using namespace TestSupport;
using Morvane::Testing::ScopedLogCapture;
namespace Severity = Logging::Severity;

// Times are in nanoseconds: 1500 * 1'000'000 added to Start shows up in the log as 1500
// milliseconds.
constexpr std::int64_t Second = 1'000'000'000;
constexpr std::int64_t Start = 5'000 * Second;

// GoogleTest builds a new fixture for each test, so entries and counts never carry over from one
// test to the next; the static thresholds do.
class HeuristicsStateTest : public ::testing::Test {
protected:
    // The window opens at Start. The UntrustedProcess flag is set here so that the reset test can
    // check that it survives.
    ProcessState state{Process(7), Start, false, Flags<4, FileIOContext>(FileIOContext::UntrustedProcess)};
    Testing::RecordingHeuristic heuristic{"Data Encryption"};
};

TEST_F(HeuristicsStateTest, TheSixthDistinctTamperedFileMakesTheAccessorSuspected)
{
    ScopedLogCapture log;
    state.SetLastTime(Start + 1500 * 1'000'000);
    // The maximum is 5 and must be exceeded: files 1 to 5 return false, and the sixth is the first
    // to return true.
    for (int file = 1; file <= 5; ++file) {
        EXPECT_FALSE(state.AddTemperedFile(L"C:\\Data\\" + std::to_wstring(file) + L".doc", heuristic)) << file;
    }
    EXPECT_TRUE(state.AddTemperedFile(L"C:\\Data\\6.doc", heuristic));
    // The verdict is not given just once: each further new file above the maximum returns true
    // again.
    EXPECT_TRUE(state.AddTemperedFile(L"C:\\Data\\7.doc", heuristic));

    log.Clear();
    // A file already counted returns false even though the state is over its maximum, and logs
    // nothing. The path differs only in letter case, so this also shows that the comparison
    // ignores case.
    EXPECT_FALSE(state.AddTemperedFile(L"c:\\data\\6.DOC", heuristic));
    EXPECT_TRUE(log.Messages().empty());

    EXPECT_TRUE(state.IsFileTempered(L"C:\\DATA\\1.doc"));
    EXPECT_FALSE(state.IsFileTempered(L"C:\\Data\\8.doc"));
}

TEST_F(HeuristicsStateTest, TamperedFileLinesNameTheCountTheWindowAndTheIdentity)
{
    ScopedLogCapture log;
    // The window in the log line is last time minus first time, so this has to be set before the
    // files are added.
    state.SetLastTime(Start + 1500 * 1'000'000);
    for (int file = 1; file <= 6; ++file) {
        state.AddTemperedFile(L"C:\\Data\\" + std::to_wstring(file) + L".doc", heuristic);
    }
    // Each new file writes one info line with the running count, while the warning appears only
    // for the sixth, which crosses the maximum. The size is asserted first because info[0] is read
    // next.
    const auto info = MessagesOf(log, Severity::Info);
    ASSERT_EQ(info.size(), 6U);
    EXPECT_EQ(info[0], "[heuristic] \"Data Encryption\" triggered by [7 (internal), 1007 (system-wide), "
                       "\"C:\\Tools\\crypter.exe\"] with 1 tempered files within 1500 milliseconds (maximum is 5 "
                       "within 30 seconds)");
    EXPECT_EQ(MessagesOf(log, Severity::Warning),
              (std::vector<std::string>{"[heuristic] \"Data Encryption\" found suspected malware: [7 (internal), "
                                        "1007 (system-wide), \"C:\\Tools\\crypter.exe\", " +
                                        std::string(ImageHashText) + "]"}));
}

TEST_F(HeuristicsStateTest, StoredContentsAreCappedPerAccessorTheOldestDroppedFirst)
{
    const std::size_t chunk = 1024 * 1024;
    // Eight chunks more than fit whole. 0.doc shrinks to 16 bytes on the first pass, which still
    // leaves the cap's whole chunks plus seven to be stored, so the oldest entries have to go.
    const std::size_t files = ProcessState::MaxStoredContentBytes / chunk + 8;
    for (std::size_t file = 0; file < files; ++file) {
        state.RecordFileEntry(L"C:\\Data\\" + std::to_wstring(file) + L".doc", std::string(chunk, 'x'), 0,
                              FileEntryKind::PriorContent);
        // A file written again moves to the back of the order.
        state.RecordFileEntry(L"C:\\Data\\0.doc", std::string(16, 'y'), 0, FileEntryKind::PriorContent);
    }
    EXPECT_LE(state.StoredContentBytes(), ProcessState::MaxStoredContentBytes);
    // 0.doc was recorded first but is recorded again on every pass, which leaves 1.doc as the
    // oldest entry.
    EXPECT_EQ(state.FindEntry(L"C:\\Data\\1.doc"), nullptr) << "the oldest goes first";
    ASSERT_NE(state.FindEntry(L"C:\\Data\\0.doc"), nullptr) << "recorded again last";
    ASSERT_NE(state.FindEntry(L"C:\\Data\\" + std::to_wstring(files - 1) + L".doc"), nullptr);
}

// Entries without contents (renames of files never written, first writes whose contents were
// left out) count their paths and bookkeeping: ever more files touched stay within the cap.
TEST_F(HeuristicsStateTest, EntriesWithoutContentsAreCappedToo)
{
    // Even numbers record an entry with empty contents, odd ones rename a file that has no entry
    // yet. If only content bytes were counted, the total would stay at zero and nothing would ever
    // be dropped.
    const std::size_t files = 200'000;
    for (std::size_t file = 0; file < files; ++file) {
        const std::wstring path = L"C:\\Data\\" + std::to_wstring(file) + L".doc";
        if (file % 2 == 0) {
            state.RecordFileEntry(path, {}, 0, FileEntryKind::NewContent);
        } else {
            state.RenameFileEntry(path, path + L".locked");
        }
    }
    EXPECT_LE(state.StoredContentBytes(), ProcessState::MaxStoredContentBytes);
    EXPECT_LT(state.FileEntryCount(), files);
    EXPECT_EQ(state.FindEntry(L"C:\\Data\\0.doc"), nullptr) << "the oldest goes first";
    // The last number, 199999, is odd, so that file was renamed and is found under its .locked
    // path, which maps back to the name it had before.
    const std::wstring last = L"C:\\Data\\" + std::to_wstring(files - 1) + L".doc";
    ASSERT_NE(state.FindEntry(last + L".locked"), nullptr);
    EXPECT_EQ(state.FindFileEntry(last + L".locked"), last);
}

TEST_F(HeuristicsStateTest, TheWindowExpiresAtItsLengthInWholeSeconds)
{
    ScopedLogCapture log;
    // 29.9 seconds counts as 29 whole seconds, below the limit of 30; rounding to the nearest
    // second would expire the window too early.
    state.SetLastTime(Start + 29'900'000'000);
    EXPECT_FALSE(state.IsExpired());
    state.SetLastTime(Start + 30 * Second);
    EXPECT_TRUE(state.IsExpired());
    // Exactly one line for two calls: IsExpired logs only when it returns true.
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  "[heuristic] Resetting heuristics for process [7 (internal), 1007 (system-wide), "
                                  "\"C:\\Tools\\crypter.exe\"] since it last tempered with a file 30 seconds ago"}));
}

TEST_F(HeuristicsStateTest, ResetStartsANewWindowAndKeepsTheFileMap)
{
    state.RecordFileEntry(L"C:\\Data\\a.doc", "content", 0, FileEntryKind::Checked);
    state.AddTemperedFile(L"C:\\Data\\a.doc", heuristic);
    state.AddCreatedFile(L"C:\\Data\\b.doc");
    // Reset takes the last time as the new first time, so this value is the one expected from
    // FirstTime below.
    state.SetLastTime(Start + 40 * Second);

    // Capture starts after the tampered file was added, so that its info line is not among the
    // messages compared.
    ScopedLogCapture log;
    state.Reset();

    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"[heuristic] Resetting heuristics for accessor [7 (internal), "
                                                        "1007 (system-wide), \"C:\\Tools\\crypter.exe\"]"}));
    EXPECT_EQ(state.FirstTime(), Start + 40 * Second);
    EXPECT_FALSE(state.IsFileTempered(L"C:\\Data\\a.doc"));
    // The file map outlives the window, so a file can still be traced to its first path after a
    // reset. The lookup ignores case but returns the spelling that was recorded.
    EXPECT_EQ(state.FindFileEntry(L"C:\\DATA\\A.DOC"), L"C:\\Data\\a.doc");
    EXPECT_TRUE(state.ContextFlags().Test(FileIOContext::UntrustedProcess));
}

TEST_F(HeuristicsStateTest, LetterCaseVariantsAreOneEntry)
{
    state.RecordFileEntry(L"C:\\Data\\Report.doc", "old", 10, FileEntryKind::PriorContent);
    // Recording the same file again replaces content, offset and kind, but the path keeps its
    // first spelling.
    state.RecordFileEntry(L"c:\\data\\REPORT.DOC", "new", 20, FileEntryKind::Checked);
    ASSERT_EQ(state.FileEntryCount(), 1U);
    const FileEntry* entry = state.FindEntry(L"C:\\DATA\\report.doc");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->path, L"C:\\Data\\Report.doc");
    EXPECT_EQ(entry->content, "new");
    EXPECT_EQ(entry->offset, 20U);
    EXPECT_EQ(entry->kind, FileEntryKind::Checked);

    state.EraseFileEntry(L"C:\\DATA\\REPORT.DOC");
    EXPECT_EQ(state.FindEntry(L"C:\\Data\\Report.doc"), nullptr);
}

TEST_F(HeuristicsStateTest, RenameFileEntryCarriesTheFirstPath)
{
    state.RecordFileEntry(L"C:\\Data\\a.doc", "bytes", 4, FileEntryKind::Checked);
    // Two renames in a row: the entry moves from a.doc to b.doc to c.locked, its key changing each
    // time while its path stays a.doc. The contents move along and the kind turns from Checked to
    // Renamed.
    state.RenameFileEntry(L"C:\\Data\\a.doc", L"C:\\Data\\b.doc");
    state.RenameFileEntry(L"C:\\Data\\b.doc", L"C:\\Data\\c.locked");
    EXPECT_EQ(state.FindEntry(L"C:\\Data\\a.doc"), nullptr);
    EXPECT_EQ(state.FindEntry(L"C:\\Data\\b.doc"), nullptr);
    const FileEntry* entry = state.FindEntry(L"C:\\Data\\c.locked");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->path, L"C:\\Data\\a.doc");
    EXPECT_EQ(entry->content, "bytes");
    EXPECT_EQ(entry->kind, FileEntryKind::Renamed);
}

TEST_F(HeuristicsStateTest, RenameFileEntryWithoutAnEntryNamesTheOldPath)
{
    // Nothing was recorded for x.doc, so the rename itself creates an entry under the new name,
    // with empty contents and offset 0, that points back to the old path.
    state.RenameFileEntry(L"C:\\Data\\x.doc", L"C:\\Data\\x.zzzzz");
    const FileEntry* entry = state.FindEntry(L"C:\\Data\\x.zzzzz");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->content, "");
    EXPECT_EQ(entry->offset, 0U);
    EXPECT_EQ(entry->kind, FileEntryKind::Renamed);
    EXPECT_EQ(state.FindFileEntry(L"C:\\Data\\x.zzzzz"), L"C:\\Data\\x.doc");
}

TEST_F(HeuristicsStateTest, RenameFileEntryBetweenCaseVariantsKeepsTheEntry)
{
    state.RecordFileEntry(L"C:\\Data\\a.doc", "bytes", 0, FileEntryKind::Checked);
    // Both names are the same key. The entry must be neither erased as the old name nor treated as
    // a rename onto a known path, which would leave its kind at Checked.
    state.RenameFileEntry(L"C:\\Data\\a.doc", L"C:\\Data\\A.DOC");
    const FileEntry* entry = state.FindEntry(L"C:\\Data\\a.doc");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->content, "bytes");
    EXPECT_EQ(entry->kind, FileEntryKind::Renamed);
    EXPECT_EQ(state.FileEntryCount(), 1U);
}

TEST_F(HeuristicsStateTest, RenameFileEntryOntoAKnownPathKeepsThatEntry)
{
    state.RecordFileEntry(L"C:\\Data\\a.doc", "a", 0, FileEntryKind::Checked);
    state.RecordFileEntry(L"C:\\Data\\b.doc", "b", 0, FileEntryKind::Checked);
    // The target already has an entry, and that one wins unchanged, kind included; the entry of
    // the old name is dropped.
    state.RenameFileEntry(L"C:\\Data\\a.doc", L"C:\\Data\\b.doc");
    EXPECT_EQ(state.FindEntry(L"C:\\Data\\a.doc"), nullptr);
    ASSERT_NE(state.FindEntry(L"C:\\Data\\b.doc"), nullptr);
    EXPECT_EQ(state.FindEntry(L"C:\\Data\\b.doc")->content, "b");
    EXPECT_EQ(state.FindEntry(L"C:\\Data\\b.doc")->kind, FileEntryKind::Checked);
}

TEST_F(HeuristicsStateTest, CreateDeleteFiresWhenBothCountsPassTheThresholdInOneFolder)
{
    ScopedLogCapture log;
    // Both counts must exceed 30 in the same folder. 31 creations pass, but with no deletions yet
    // nothing fires.
    for (int file = 1; file <= 31; ++file) {
        EXPECT_FALSE(state.AddCreatedFile(L"C:\\Data\\new" + std::to_wstring(file) + L".enc"));
    }
    for (int file = 1; file <= 30; ++file) {
        EXPECT_FALSE(state.AddDeletedFile(L"C:\\Data\\old" + std::to_wstring(file) + L".doc"));
        // Files of another folder count there only.
        EXPECT_FALSE(state.AddDeletedFile(L"C:\\Other\\old" + std::to_wstring(file) + L".doc"));
    }
    // Deleting a file it created takes the name out instead of counting.
    EXPECT_FALSE(state.AddDeletedFile(L"C:\\DATA\\NEW31.ENC"));
    // Now 31 deletions but only 30 creations, because new31.enc was taken out just before: still
    // no verdict.
    EXPECT_FALSE(state.AddDeletedFile(L"C:\\Data\\old31.doc"));
    // Whichever comes last, the creation or the deletion, fires.
    EXPECT_TRUE(state.AddCreatedFile(L"C:\\Data\\new31.enc"));
    EXPECT_TRUE(state.AddDeletedFile(L"C:\\Data\\old32.doc"));
    EXPECT_EQ(MessagesOf(log, Severity::Warning).back(),
              "[heuristic] \"Create Delete Full Read\" found suspected malware: [7 (internal), 1007 (system-wide), "
              "\"C:\\Tools\\crypter.exe\", " +
                  std::string(ImageHashText) + "]");
}

TEST_F(HeuristicsStateTest, AFolderHoldsAtMost501CreatedNamesWhileDeletesStillCount)
{
    // Raised to the number of names a folder can hold, so that the creation count can reach the
    // threshold but never pass it.
    HeuristicsState<ProcessInfo>::FileCreateDeleteThresholdCount = 501;
    for (int file = 1; file <= 502; ++file) {
        state.AddCreatedFile(L"C:\\Data\\new" + std::to_wstring(file));
    }
    bool fired = false;
    for (int file = 1; file <= 502; ++file) {
        // Keeps only the last result, when 502 deletions are above 501 and the created names alone
        // hold the verdict back.
        fired = state.AddDeletedFile(L"C:\\Data\\old" + std::to_wstring(file));
    }
    // 501 names are not more than 501: the 502nd creation was not recorded.
    EXPECT_FALSE(fired);
    // With 500 as the threshold, the 501 names held are enough and the next deletion fires.
    HeuristicsState<ProcessInfo>::FileCreateDeleteThresholdCount = 500;
    EXPECT_TRUE(state.AddDeletedFile(L"C:\\Data\\old503"));
    // Back to 30, which the create and delete test relies on. The checks above use EXPECT, which
    // does not leave the test on failure, so this line is still reached.
    HeuristicsState<ProcessInfo>::FileCreateDeleteThresholdCount = 30;
}

// What the engine bounds the states of ended processes by: every path and name the state keeps
// besides its file entries, counted as it comes and as it goes.
TEST_F(HeuristicsStateTest, TamperedFilesAndFolderRecordsAreCountedInBytesAsTheyComeAndGo)
{
    const std::wstring name = std::wstring(196, L'n') + L".enc";
    // A folder costs the characters of its path plus a fixed overhead, once, however many names it
    // holds.
    const std::size_t dataFolder = std::wstring(L"C:\\Data").size() * sizeof(wchar_t) +
                                   ProcessState::FolderRecordOverheadBytes;
    EXPECT_EQ(state.RecordBytes(), 0U);
    state.AddCreatedFile(L"C:\\Data\\" + name);
    EXPECT_EQ(state.RecordBytes(), dataFolder + PathRecordBytes(name));
    EXPECT_GE(state.RecordBytes(), 200 * sizeof(wchar_t)) << "the name's characters count";
    state.AddCreatedFile(L"c:\\DATA\\" + name);
    EXPECT_EQ(state.RecordBytes(), dataFolder + PathRecordBytes(name)) << "one name in either letter case";
    state.AddTemperedFile(L"C:\\Data\\a.doc", heuristic);
    state.AddTemperedFile(L"C:\\DATA\\A.DOC", heuristic);
    const std::size_t tampered = PathRecordBytes(L"C:\\Data\\a.doc");
    EXPECT_EQ(state.RecordBytes(), dataFolder + PathRecordBytes(name) + tampered);

    // Deleting the created file gives its name back; a deletion elsewhere adds only its folder.
    std::wstring upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::towupper);
    // The name is matched without regard to case and its bytes are given back, but the folder's
    // own record stays.
    state.AddDeletedFile(L"C:\\Data\\" + upper);
    EXPECT_EQ(state.RecordBytes(), dataFolder + tampered);
    state.AddDeletedFile(L"C:\\Other\\old.doc");
    const std::size_t otherFolder = std::wstring(L"C:\\Other").size() * sizeof(wchar_t) +
                                    ProcessState::FolderRecordOverheadBytes;
    EXPECT_EQ(state.RecordBytes(), dataFolder + otherFolder + tampered);

    // A folder's names stop at its bound, and so do their bytes.
    for (int file = 0; file < 600; ++file) {
        state.AddCreatedFile(L"C:\\Data\\" + std::to_wstring(file) + name);
    }
    std::size_t names = 0;
    // The first names are the ones kept, in order of creation. They are summed one by one because
    // their lengths differ with the digits of the number.
    for (int file = 0; file < static_cast<int>(ProcessState::MaxCreatedNamesPerFolder); ++file) {
        names += PathRecordBytes(std::to_wstring(file) + name);
    }
    EXPECT_EQ(state.RecordBytes(), dataFolder + otherFolder + tampered + names);

    state.Reset();
    EXPECT_EQ(state.RecordBytes(), 0U);
}

TEST(ConnectionHeuristicsState, ExpiryLogsTheProcessTextWithTheConnection)
{
    // A connection is described by its id and SID instead of an image path; the rest of the line
    // is the same as for a process.
    ConnectionState state(Connection(5), Start, false, {});
    state.SetLastTime(Start + 31 * Second);
    ScopedLogCapture log;
    EXPECT_TRUE(state.IsExpired());
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"[heuristic] Resetting heuristics for process [5, "
                                                        "S-1-5-21-7-1001 (SID)] since it last tempered with a file "
                                                        "31 seconds ago"}));
}

TEST(ConnectionHeuristicsState, ThresholdsAreKeptPerAccessorType)
{
    // Lowers the maximum for connections alone. The second file then exceeds it for the
    // connection, while the process, still at 5, accepts both.
    ConnectionState::MaxAllowedChangeCount = 1;
    ConnectionState connection(Connection(5), Start, false, {});
    ProcessState process(Process(5), Start, false, {});
    Testing::RecordingHeuristic heuristic("probe");
    EXPECT_FALSE(connection.AddTemperedFile(L"C:\\a", heuristic));
    EXPECT_TRUE(connection.AddTemperedFile(L"C:\\b", heuristic));
    EXPECT_FALSE(process.AddTemperedFile(L"C:\\a", heuristic));
    EXPECT_FALSE(process.AddTemperedFile(L"C:\\b", heuristic));
    ConnectionState::MaxAllowedChangeCount = 5;
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
