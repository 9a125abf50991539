/*
 * Tests that a statistics document survives a save and a load unchanged, and that failures leave
 * the disk in a known state. Each test first builds a StatisticsFolder, which sets up the
 * temporary machine root, and only then a serializer for the Windows-form path inside it. Results
 * are checked through the return values, the captured log lines and the files in the folder. The
 * first-start and missing-folder cases differ only in the folder's existence and in whether a load
 * or a save is tried.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "config/settings/SettingsDocuments.h"
#include "metrics/tests/StatisticsTestSupport.h"
#include "metrics/windows/StatisticsSerializer.h"

namespace Morvane::Dravik::Tervalis::Metrics::Testing {
namespace {

namespace S = Tervalis::Statistics;
using Windows::StatisticsSerializer;

// Two kinds of event, so that a round trip covers the choice of the derived type. The second event
// has Id 1 and the document's own Id is 2, the number that the next event would take.
S::Statistics TwoEvents()
{
    S::Statistics document;
    auto settings = std::make_unique<S::EventSettings>();
    settings->Time = "1700000000000";
    document.Event.emplace_back(std::move(settings));
    auto selfDefense = std::make_unique<S::EventSelfDefense>();
    selfDefense->Id = 1;
    selfDefense->Time = "1700000000001";
    // Quotes and angle brackets have a meaning in XML, so this path comes back equal only if it is
    // escaped on saving and unescaped on loading.
    selfDefense->ProcessPath = "C:\\p \"q\" <r>.exe";
    selfDefense->AffectedPaths = {"C:\\a", "C:\\b"};
    document.Event.emplace_back(std::move(selfDefense));
    document.Id = 2;
    return document;
}

TEST(StatisticsSerializer, AMissingFileIsTheOrdinaryFirstStart)
{
    const StatisticsFolder folder;
    const Morvane::Testing::ScopedLogCapture log;
    StatisticsSerializer serializer(StatisticsFile);
    EXPECT_FALSE(serializer.Load());
    EXPECT_TRUE(log.Messages().empty());
}

// Byte equality of the two saves shows that nothing variable, such as a time of saving, enters the
// file. The load then compares the whole document, not only its size.
TEST(StatisticsSerializer, TwoSavesOfOneDocumentGiveIdenticalFilesThatLoadAgain)
{
    const StatisticsFolder folder;
    const Morvane::Testing::ScopedLogCapture log;
    StatisticsSerializer serializer(StatisticsFile);
    ASSERT_TRUE(serializer.Serialize(TwoEvents(), StatisticsNamespaces()));
    EXPECT_TRUE(log.Contains("Service statistics serialization succeeded."));
    const std::string first = Morvane::Testing::ReadFileText(folder.File());
    ASSERT_TRUE(serializer.Serialize(TwoEvents(), StatisticsNamespaces()));
    EXPECT_EQ(Morvane::Testing::ReadFileText(folder.File()), first);
    const auto loaded = serializer.Load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, TwoEvents());
}

// With false the support class creates only the parent folder, so a save that made the missing
// folder, or left a temporary file beside it, would be noticed.
TEST(StatisticsSerializer, ASaveWithoutTheStatisticsFolderFailsAndCreatesNothing)
{
    const StatisticsFolder folder(false);
    const Morvane::Testing::ScopedLogCapture log;
    StatisticsSerializer serializer(StatisticsFile);
    EXPECT_FALSE(serializer.Serialize(TwoEvents(), StatisticsNamespaces()));
    EXPECT_TRUE(log.Contains("Service statistics serialization failed!"));
    EXPECT_FALSE(std::filesystem::exists(folder.Folder()));
    EXPECT_TRUE(std::filesystem::is_empty(folder.Folder().parent_path()));
}

// A file from a newer version, which the grammar refuses, is kept and never overwritten.
TEST(StatisticsSerializer, AFileThatDoesNotLoadIsKeptUnderANewName)
{
    const StatisticsFolder folder;
    const Morvane::Testing::ScopedLogCapture log;
    StatisticsSerializer serializer(StatisticsFile);
    ASSERT_TRUE(serializer.Serialize(TwoEvents(), StatisticsNamespaces()));
    std::string text = Morvane::Testing::ReadFileText(folder.File());
    // A length of 0 makes this an insertion just before the closing tag: the file stays
    // well-formed XML but holds an element that the grammar does not know.
    text.replace(text.find("</statistics:TervalisStatistics>"), 0, "<statistics:Newer/>");
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before Load reads it.
    std::ofstream(folder.File(), std::ios::trunc) << text;

    EXPECT_FALSE(serializer.Load());
    EXPECT_FALSE(std::filesystem::exists(folder.File()));
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Folder())) {
        kept.push_back(entry.path());
    }
    // Exactly one file with the old bytes means that the original was renamed, not copied or
    // rewritten.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(Morvane::Testing::ReadFileText(kept[0]), text);
    EXPECT_TRUE(log.ContainsSubstring(folder.File().string() + " cannot be loaded; it is kept as " +
                                      kept[0].string()));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Metrics::Testing
