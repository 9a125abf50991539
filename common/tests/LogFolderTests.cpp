/*
 * Checks the two clean-up steps for a log folder: pruning the oldest logs and removing links that
 * carry a log file's name. Both take the name pattern and may touch matching entries alone, so the
 * tests mix in other names and other kinds of entries that have to survive. Write times are set by
 * hand, since age decides which log goes first.
 */
#include "common/logging/LogFolder.h"
#include "common/testing/TempDir.h"
#include "common/tests/LogFiles.h"

#include <gtest/gtest.h>

#include <chrono>

namespace Morvane::Dravik::Logging::LogFolderTests {

namespace fs = std::filesystem;
using namespace Morvane::Testing;

namespace {

// The counter may have any number of digits and .gz is optional, so plain and compressed logs are
// treated alike.
const std::wregex Pattern(LR"(^tervalis\.([0-9]{8,})-([0-9]{6,})-([0-9]{6,})\.([0-9]+)\.log(\.gz)?$)");

std::string LogName(int counter)
{
    // Odd counters get the compressed name: 1 ends in .1.log.gz and 2 in .2.log, so a run of
    // counters covers both forms.
    return "tervalis.20210304-101112-345678." + std::to_string(counter) + (counter % 2 ? ".log.gz" : ".log");
}

// A matching file whose last write lies the given number of hours in the past.
void MakeLog(const fs::path& folder, int counter, int hoursOld)
{
    const auto file = folder / LogName(counter);
    WriteFile(file, "x");
    // Has to follow the write, which would set the time to now.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(hoursOld));
}

}  // namespace

TEST(PruneOldLogs, LeavesRoomForOneMoreFile)
{
    struct Case {
        int files;
        std::size_t remaining;
    };
    // A limit of 10 leaves at most 9 files: 12 lose three, 10 lose one, and 9 or 1 stay as they
    // are.
    const Case cases[] = {{12, 9}, {10, 9}, {9, 9}, {1, 1}};
    for (const auto& c : cases) {
        TempDir dir;
        for (int i = 0; i < c.files; ++i) {
            MakeLog(dir.Path(), i, 100 - i);  // higher counters are newer
        }
        WriteFile(dir.Path() / "notes.log", "not ours");
        // A folder with a matching name must be neither removed nor counted; if it counted, the
        // case with 9 files would lose one.
        fs::create_directory(dir.Path() / LogName(98));

        PruneOldLogs(Pattern, dir.Path(), 10);

        std::vector<std::string> expected = {LogName(98), "notes.log"};
        // The lowest counters are the oldest, so the last ones survive: for 12 files those from 3
        // to 11.
        for (int i = c.files - static_cast<int>(c.remaining); i < c.files; ++i) {
            expected.push_back(LogName(i));
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(FileNames(dir.Path()), expected) << c.files;
    }
}

TEST(PruneOldLogs, FilesOfTheSameAgeGoInPathOrder)
{
    TempDir dir;
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i : {2, 1, 3}) {
        WriteFile(dir.Path() / LogName(i), "x");
        fs::last_write_time(dir.Path() / LogName(i), when);
    }
    // A limit of 2 leaves one file. The times are equal, so the paths decide: 1 and 2 go and 3
    // stays, whatever the order of creation.
    PruneOldLogs(Pattern, dir.Path(), 2);
    EXPECT_EQ(FileNames(dir.Path()), std::vector<std::string>{LogName(3)});
}

TEST(LogFolderCleanUp, MissingFolderOrFileIsLeftAlone)
{
    TempDir dir;
    WriteFile(dir.Path() / "file", "x");
    for (const auto& folder : {dir.Path() / "missing", dir.Path() / "file"}) {
        // A limit of 1 keeps no existing log, so the call would remove whatever it took for one.
        EXPECT_NO_THROW(PruneOldLogs(Pattern, folder, 1));
        EXPECT_TRUE(RemoveLinkedLogFiles(Pattern, folder).empty());
    }
    EXPECT_EQ(ReadFile(dir.Path() / "file"), "x");
}

TEST(RemoveLinkedLogFiles, RemovesLinksNamedLikeLogFilesAndNotTheirTargets)
{
    TempDir dir;
    const auto logs = dir.Path() / "Logs";
    fs::create_directory(logs);
    const auto target = dir.Path() / "precious";
    WriteFile(target, "keep me");
    fs::create_symlink(target, logs / LogName(0));
    // This link's target does not exist, so it is found only if the link itself is examined and
    // not what it points to.
    fs::create_symlink(dir.Path() / "nowhere", logs / LogName(1));
    fs::create_symlink(target, logs / "other.log");
    WriteFile(logs / LogName(2), "a real log");

    auto removed = RemoveLinkedLogFiles(Pattern, logs);
    std::sort(removed.begin(), removed.end());

    EXPECT_EQ(removed, (std::vector<fs::path>{logs / LogName(0), logs / LogName(1)}));
    EXPECT_EQ(FileNames(logs), (std::vector<std::string>{"other.log", LogName(2)}));
    EXPECT_EQ(ReadFile(target), "keep me");
}

}  // namespace Morvane::Dravik::Logging::LogFolderTests
