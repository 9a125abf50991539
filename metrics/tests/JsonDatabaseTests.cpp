/*
 * Checks a store that keeps events as a JSON array in memory and writes the array to a file. Many
 * tests open a second database on the same path, because what it reads shows what really reached
 * the disk. Damaged files are moved aside, failed writes keep their event in memory, and a full
 * store gives up its oldest event.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "metrics/JsonDatabase.h"
#include "metrics/tests/StatisticsTestSupport.h"

namespace Morvane::Dravik::Tervalis::Metrics::JsonDatabaseTests {

namespace {

namespace fs = std::filesystem;
using Morvane::Dravik::Tervalis::Metrics::JsonDatabase;
using Morvane::Dravik::Tervalis::Metrics::Testing::DataFolder;
using Morvane::Dravik::Tervalis::Metrics::Testing::FileSizeLimit;
using Morvane::Dravik::Tervalis::Metrics::Testing::StatisticsFolder;
using Morvane::Testing::ReadFileText;
using Morvane::Testing::ScopedLogCapture;

const std::wstring AnalyticsFile = DataFolder + L"\\Statistics\\analytics.json";
// The file path as the log lines show it, in quotes and with single backslashes.
const std::string Quoted = "\"C:\\ProgramData\\Tervalis\\Statistics\\analytics.json\"";

// The backslash in "dp" makes a round trip through the file cover JSON escaping as well.
Json::Value Event(int number)
{
    Json::Value event;
    event["qt"] = number;
    event["dp"] = "C:\\x" + std::to_string(number);
    return event;
}

class JsonDatabaseTest : public ::testing::Test {
protected:
    fs::path File() const { return folder_.Folder() / "analytics.json"; }
    std::size_t SetAsideCount() const
    {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(folder_.Folder())) {
            // Matches the start of the name only, since the part after the dash differs from one
            // kept file to the next.
            count += entry.path().filename().string().rfind("analytics.json.unreadable-", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    StatisticsFolder folder_;
};

TEST_F(JsonDatabaseTest, NoFileAtStartIsOneReadErrorAndAnEmptyArray)
{
    const ScopedLogCapture log;
    const JsonDatabase database(AnalyticsFile);
    EXPECT_TRUE(database.GetData().isArray());
    EXPECT_EQ(database.GetData().size(), 0u);
    // A missing file is logged once when the database opens, and opening does not create it. Tests
    // that count log lines therefore start their capture after the database exists.
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Failed to read from Json database (" + Quoted + ")"});
    EXPECT_FALSE(fs::exists(File()));
}

TEST_F(JsonDatabaseTest, ThreeWritesGiveATabIndentedArrayOfThreeObjectsThatSurvivesARestart)
{
    {
        // The block ends this database before the file is read, so the restart below depends on
        // the file alone.
        JsonDatabase database(AnalyticsFile);
        for (int number = 1; number <= 3; ++number) {
            database.Write(Event(number));
        }
    }
    const std::string text = ReadFileText(File());
    // Fixes the layout on disk: one tab per level, spaces around the colon and sorted keys.
    EXPECT_EQ(text.rfind("[\n\t{\n\t\t\"dp\" : \"C:\\\\x1\",\n\t\t\"qt\" : 1\n\t},\n\t{", 0), 0u) << text;
    EXPECT_EQ(text.find("\n    "), std::string::npos);

    const ScopedLogCapture log;
    const JsonDatabase restarted(AnalyticsFile);
    EXPECT_TRUE(log.Messages().empty());
    ASSERT_EQ(restarted.GetData().size(), 3u);
    for (Json::ArrayIndex index = 0; index < 3; ++index) {
        EXPECT_EQ(restarted.GetData()[index], Event(static_cast<int>(index) + 1));
    }
}

TEST_F(JsonDatabaseTest, AFailedWriteKeepsTheEventForTheNextOneAndTheOldFileWhole)
{
    JsonDatabase database(AnalyticsFile);
    database.Write(Event(1));
    const std::string before = ReadFileText(File());
    {
        // The limit equals the size of the file with one event, so a file with two cannot be
        // written. It is lifted at the end of the block, before the next write.
        const FileSizeLimit limit(before.size());
        const ScopedLogCapture log;
        database.Write(Event(2));
        EXPECT_TRUE(log.Contains("Failed to write to Json database (" + Quoted + ")"));
    }
    // The old contents survive byte for byte, so a failed write must not have cut the file short
    // first.
    EXPECT_EQ(ReadFileText(File()), before);
    EXPECT_EQ(database.GetData().size(), 2u);

    // A write stores the whole array, so event 2 reaches the disk together with event 3.
    database.Write(Event(3));
    const JsonDatabase restarted(AnalyticsFile);
    ASSERT_EQ(restarted.GetData().size(), 3u);
    EXPECT_EQ(restarted.GetData()[1], Event(2));
}

TEST_F(JsonDatabaseTest, AnUnparsableOrNonArrayFileIsSetAsideAndTheDatabaseStartsEmpty)
{
    // A cut-off array, an object, a bare number and an empty file are treated alike: valid JSON
    // that is not an array is not accepted either.
    for (const std::string contents : {"[{\"qt\": 1}, {\"qt\"", "{\"qt\": 1}", "7", ""}) {
        SCOPED_TRACE(contents);
        std::ofstream(File(), std::ios::binary | std::ios::trunc) << contents;
        const std::size_t before = SetAsideCount();
        const ScopedLogCapture log;
        JsonDatabase database(AnalyticsFile);
        EXPECT_EQ(database.GetData().size(), 0u);
        EXPECT_EQ(SetAsideCount(), before + 1);
        EXPECT_FALSE(fs::exists(File()));
        EXPECT_TRUE(log.ContainsSubstring("holds no array of events; it is kept as "));
        database.Write(Event(1));
        EXPECT_EQ(JsonDatabase(AnalyticsFile).GetData().size(), 1u);
        fs::remove(File());
    }
    // Four contents left four files, so a file set aside does not replace an earlier one.
    EXPECT_EQ(SetAsideCount(), 4u);
}

TEST_F(JsonDatabaseTest, AnEventBeyondTheBoundDropsTheOldestWithAWarning)
{
    // With a bound of 2, the third write drops event 1 and leaves 2 and 3, in memory and in the
    // file.
    JsonDatabase database(AnalyticsFile, 2);
    database.Write(Event(1));
    database.Write(Event(2));
    const ScopedLogCapture log;
    database.Write(Event(3));
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"Json database (" + Quoted + ") holds 2 events; the oldest is dropped"});
    const JsonDatabase restarted(AnalyticsFile, 2);
    ASSERT_EQ(restarted.GetData().size(), 2u);
    EXPECT_EQ(restarted.GetData()[0], Event(2));
    EXPECT_EQ(restarted.GetData()[1], Event(3));
}

TEST_F(JsonDatabaseTest, ClearEmptiesTheArrayAndDeletesTheFileQuietlyEvenWhenNoneIsThere)
{
    JsonDatabase database(AnalyticsFile);
    database.Write(Event(1));
    const ScopedLogCapture log;
    database.Clear();
    EXPECT_EQ(database.GetData().size(), 0u);
    EXPECT_TRUE(database.GetData().isArray());
    EXPECT_FALSE(fs::exists(File()));
    // With no file left, a second Clear has nothing to delete and must not report that as an
    // error.
    database.Clear();
    EXPECT_TRUE(log.Messages().empty());
}

TEST_F(JsonDatabaseTest, AFileThatCannotBeDeletedIsTheClearError)
{
    JsonDatabase database(AnalyticsFile);
    // A folder that is not empty stands where the file should be, so it can be neither replaced
    // nor deleted as a file. It is made after the database has opened, and the capture starts
    // after the write, which leaves the clear error as the only message.
    fs::create_directories(File() / "inside");
    database.Write(Event(1));
    const ScopedLogCapture log;
    database.Clear();
    // Memory is emptied even though the deletion failed.
    EXPECT_EQ(database.GetData().size(), 0u);
    ASSERT_EQ(log.Messages().size(), 1u);
    EXPECT_EQ(log.Messages().front().rfind("Failed to clear Json database (" + Quoted + "): generic:", 0), 0u)
        << log.Messages().front();
}

}  // namespace

}  // namespace Morvane::Dravik::Tervalis::Metrics::JsonDatabaseTests
