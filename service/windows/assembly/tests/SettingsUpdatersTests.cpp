// The sixteen settings updaters of the build and the recovery order.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/LogCapture.h"
#include "service/windows/assembly/SettingsUpdaters.h"
#include "updates/tests/SettingsFolder.h"

#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

namespace fs = std::filesystem;
using Tervalis::Testing::SettingsFolder;

// Builds the updaters over a scratch data folder, runs RecoverConfiguration on them and checks the
// outcome in two places: the updaters' state, copied into rows, and the log lines that name each
// document loaded from its fall-back. Rows and kTable hold the updaters in one shared order, so
// the tests compare them by index, and the same order is the expected order of recovery. The tests
// cover the state before recovery, a full recovery with retention on and off, and a recovery that
// ends in an exception at a broken file.
struct Row {
    std::string name;
    std::wstring path;
    bool retainsOldFields = false;
    bool hasCurrentDocument = false;
};

// A template because the updaters have different types and share only the four calls used here. A
// null updater fails the assertion, which returns from this function alone: its row is then
// missing and later rows move up by one index, so a test that pairs rows with kTable by index
// depends on the row count.
template <class Updater>
void Add(std::vector<Row>& rows, const std::unique_ptr<Updater>& updater)
{
    ASSERT_TRUE(updater);
    rows.push_back({updater->GetName(), updater->FilePath(), updater->RetainOldFields(),
                    updater->GetConfiguration() != nullptr});
}

// The order of these calls must match the order of kTable. A new updater needs a line here and a
// row at the same place there.
std::vector<Row> Rows(const ConfigurationUpdaters& u)
{
    std::vector<Row> rows;
    Add(rows, u.tervalis);
    Add(rows, u.fileProtection);
    Add(rows, u.selfDefense);
    Add(rows, u.vendorProtection);
    Add(rows, u.mlAnalysis);
    Add(rows, u.cryptominerRules);
    Add(rows, u.userExclusionList);
    Add(rows, u.userBlackPathList);
    Add(rows, u.userWhitePathList);
    Add(rows, u.userBackupWhitePathList);
    Add(rows, u.imageBlackHashList);
    Add(rows, u.imageWhiteHashList);
    Add(rows, u.selfDefenseImageWhiteHashList);
    Add(rows, u.untrustedSignersHashList);
    Add(rows, u.userBlackConnectionList);
    Add(rows, u.userWhiteConnectionList);
    return rows;
}

// The file name serves twice: as the end of the updater's path and inside the expected log line.
struct Expected {
    const char* name;
    const char* file;
    bool fileCopy;            // falls back to the ".backup" copy, else to the embedded list
    bool followsRetention;    // takes OldConfigRetention
};

// The first row must stay the service-wide document: the retention test treats index 0 as the one
// committed document and begins its list of fall-backs at index 1. The six rows with fileCopy set
// are the cases of the broken-file test, and the seven with followsRetention set are those that
// take over the retention flag.
const std::vector<Expected> kTable{
    {"Tervalis", "tervalis.xml", true, false},
    {"FileProtection", "file_protection.xml", true, true},
    {"SelfDefense", "self_defense.xml", true, true},
    {"VendorProtection", "vendor_protection.xml", true, true},
    {"MLAnalysis", "ml_analysis.xml", true, false},
    {"CryptominingProtectionRules", "rules.xml", true, false},
    {"UserExclusionList", "user_exclusion_list.xml", false, true},
    {"UserBlackPathList", "user_black_path_list.xml", false, true},
    {"UserWhitePathList", "user_white_path_list.xml", false, true},
    {"UserBackupWhitePathList", "user_backup_white_path_list.xml", false, true},
    {"ImageBlackHashList", "image_black_hash_list.xml", false, false},
    {"ImageWhiteHashList", "image_white_hash_list.xml", false, false},
    {"SelfDefenseImageWhiteHashList", "self_defense_image_white_hash_list.xml", false, false},
    {"UntrustedSignersHashList", "untrusted_signers_hash_list.xml", false, false},
    {"UserBlackConnectionList", "user_black_connection_list.xml", false, false},
    {"UserWhiteConnectionList", "user_white_connection_list.xml", false, false},
};

// The tests compare whole messages, so this must match the logged text to the letter, quotation
// marks included. For "rules.xml" the quoted path is C:\ProgramData\Morvane\Tervalis\rules.xml.
std::string FallBackLine(const std::string& file)
{
    return "Failed to load existing \"C:\\ProgramData\\Morvane\\Tervalis\\" + file + "\", using default configuration";
}

// The files whose fall-back loaded, in the order of their lines.
std::vector<std::string> FallBackOrder(const Morvane::Testing::ScopedLogCapture& log)
{
    std::vector<std::string> files;
    // The messages form the outer loop, so the result follows the log and not the table. A
    // recovery in the wrong order, or a file that falls back twice, therefore shows up as a
    // different list.
    for (const auto& message : log.Messages()) {
        for (const auto& row : kTable) {
            if (message == FallBackLine(row.file)) {
                files.push_back(row.file);
            }
        }
    }
    return files;
}

// Stores an enciphered "tervalis.xml" in the folder, so that recovery reads the chosen flag from
// the file and needs no fall-back for it.
void StoreTervalisWithRetention(const SettingsFolder& folder, bool retain)
{
    std::string text = Tervalis::Testing::DefaultDocumentText("tervalis.xml");
    const std::string on = "<OldConfigRetention>true</OldConfigRetention>";
    const auto at = text.find(on);
    // The default document must carry the flag as true in exactly this spelling, since the
    // replacement below works on the text and not on parsed XML.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, on.size(), retain ? on : "<OldConfigRetention>false</OldConfigRetention>");
    Tervalis::Testing::WriteFileBytes(folder.NativeFile("tervalis.xml"), Tervalis::Testing::EncipherSettings(text));
}

// Creation alone reads nothing: before recovery each updater has its name and path, but the
// retention flag is off and no document is published.
TEST(SettingsUpdatersTest, TheRecordHoldsSixteenUpdatersInTableOrder)
{
    const SettingsFolder folder;
    const auto updaters = Windows::CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    const auto rows = Rows(updaters);
    ASSERT_EQ(rows.size(), kTable.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, kTable[i].name) << i;
        const std::string file = kTable[i].file;
        // The file names are plain ASCII, so widening them character by character gives the right
        // wide string.
        EXPECT_EQ(rows[i].path, L"C:\\ProgramData\\Morvane\\Tervalis\\" + std::wstring(file.begin(), file.end()));
        EXPECT_FALSE(rows[i].retainsOldFields);
        EXPECT_FALSE(rows[i].hasCurrentDocument);
    }
    EXPECT_EQ(updaters.InTableOrder().size(), 16u);
}

TEST(SettingsUpdatersTest, TervalisCommitsFirstAndItsRetentionReachesSevenUpdatersOnly)
{
    for (const bool retain : {true, false}) {
        const SettingsFolder folder;
        // The file has to be in place before RecoverConfiguration runs, because the flag is read
        // from it and then handed to the other updaters.
        StoreTervalisWithRetention(folder, retain);
        auto updaters = Windows::CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
        const Morvane::Testing::ScopedLogCapture log;

        RecoverConfiguration(updaters);

        const auto rows = Rows(updaters);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // With retain false, no row may hold the flag. With retain true, "FileProtection" has
            // it and "MLAnalysis" has not.
            EXPECT_EQ(rows[i].retainsOldFields, retain && kTable[i].followsRetention) << kTable[i].name;
            // Only the service-wide document is committed during the build.
            EXPECT_EQ(rows[i].hasCurrentDocument, i == 0) << kTable[i].name;
        }
        EXPECT_EQ(updaters.tervalis->GetConfiguration()->OldConfigRetention, retain);
        // Every other document came from its fall-back, in table order.
        std::vector<std::string> expected;
        // Starts at 1 because "tervalis.xml" was stored above and loads without a fall-back line.
        for (std::size_t i = 1; i < kTable.size(); ++i) {
            expected.push_back(kTable[i].file);
        }
        EXPECT_EQ(FallBackOrder(log), expected);
    }
}

TEST(SettingsUpdatersTest, ABrokenSettingsFileWithoutItsBackupCopyStopsTheBuildAtItsRow)
{
    for (std::size_t failing = 0; failing < kTable.size(); ++failing) {
        // The other rows fall back to an embedded list, so a broken file would not stop the build
        // at them.
        if (!kTable[failing].fileCopy) {
            continue;
        }
        const SettingsFolder folder;
        // Both halves are needed for the failure: the copy is removed here and the file itself is
        // made unreadable on the next line. With either one intact the row would still load.
        fs::remove(folder.NativePath() / ".backup" / kTable[failing].file);
        Tervalis::Testing::WriteFileBytes(folder.NativeFile(kTable[failing].file), "not a cipher text");
        auto updaters = Windows::CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
        const Morvane::Testing::ScopedLogCapture log;
        try {
            RecoverConfiguration(updaters);
            ADD_FAILURE() << "the build went on past " << kTable[failing].name;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Failed to recover configuration file");
        }
        EXPECT_EQ(log.SeverityOf(std::string("Config file resilience failed: ") + kTable[failing].name),
                  Logging::Severity::Fatal);
        // The rows before it loaded, from their fall-backs (the first commit stores "tervalis.xml",
        // so its second reading takes the file); nothing after it was touched.
        std::vector<std::string> expected;
        // The bound includes the failing row, because its fall-back line is logged before the
        // missing copy ends the build. With failing = 2 the list is "tervalis.xml",
        // "file_protection.xml", "self_defense.xml".
        for (std::size_t i = 0; i <= failing; ++i) {
            expected.push_back(kTable[i].file);
        }
        EXPECT_EQ(FallBackOrder(log), expected) << kTable[failing].name;
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
