// The load sequence: the stored file, or the fall-back with the old fields of a stored file
// that no longer validates, with the lines each case writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "updates/ConfigurationUpdaters.h"
#include "updates/tests/SettingsFolder.h"

#include "common/logging/Logger.h"
#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"

namespace Morvane::Dravik::Tervalis {
namespace {

namespace fs = std::filesystem;
using Testing::EncipherSettings;
using Testing::FixtureText;
using Testing::SettingsFolder;
namespace Severity = Logging::Severity;

// The message carries the full Windows path, whatever native folder the test really writes to. It
// must match the logged text to the letter, as it is compared whole.
std::string FailedToLoadLine(const std::string& fileName)
{
    return "Failed to load existing \"C:\\ProgramData\\Morvane\\Tervalis\\" + fileName +
           "\", using default configuration";
}
std::string ApplyingLine(const std::string& fileName)
{
    return "Applying old config fields value to \"C:\\ProgramData\\Morvane\\Tervalis\\" + fileName + "\"";
}

// One stored state and what loading it must log and give. The cases fill the fields by position,
// so a new field belongs at the end or has to be added to each case.
struct LoadCase {
    std::string name;
    std::string fileName;
    // What is stored under the file name before the start; nullopt: no file.
    std::optional<std::string> stored;
    // False puts a service-wide document with OldConfigRetention switched off in the folder before
    // the load.
    bool oldConfigRetention = true;
    std::vector<std::pair<int, std::string>> lines;       // severity and exact message
    // For messages whose ending is not fixed here, such as the reason a decryption failed. They
    // are searched as substrings, so the position in the message is not checked.
    std::vector<std::string> lineStarts;                  // messages that begin so
    std::vector<std::string> absentLines;                 // messages that must not appear
    // May be null when the log lines are all the case has to check.
    std::function<void(const ConfigurationUpdaters&)> check;
};

std::string DamagedLastBlock()
{
    std::string bytes = EncipherSettings(Testing::DefaultDocumentText("tervalis.xml"));
    // Flipping bits with a nonzero mask is certain to change the byte, and the length stays the
    // same, so the load meets altered content and not a shortened file.
    bytes.back() = static_cast<char>(bytes.back() ^ 0x5A);
    return bytes;
}

// The service-wide document stored with OldConfigRetention switched off.
std::string TervalisWithoutRetention()
{
    std::string text = Testing::DefaultDocumentText("tervalis.xml");
    const std::string on = "<OldConfigRetention>true</OldConfigRetention>";
    // If the default document no longer holds this exact element, find returns npos and replace
    // throws std::out_of_range, so the case cannot quietly run with retention still on.
    text.replace(text.find(on), on.size(), "<OldConfigRetention>false</OldConfigRetention>");
    return EncipherSettings(text);
}

std::vector<LoadCase> Cases()
{
    return {
        {"no file, good fall-back", "tervalis.xml", std::nullopt, true,
         {{Severity::Warning, FailedToLoadLine("tervalis.xml")}}, {}, {},
         [](const ConfigurationUpdaters& updaters) { EXPECT_TRUE(updaters.tervalis->GetConfiguration()->Enabled); }},
        {"zero-byte file", "file_protection.xml", std::string(), true,
         {{Severity::Warning, FailedToLoadLine("file_protection.xml")}},
         {"Failed to decrypt FileProtection configuration: "}, {}, nullptr},
        {"damaged last block", "tervalis.xml", DamagedLastBlock(), true,
         {{Severity::Warning, FailedToLoadLine("tervalis.xml")}}, {"Failed to decrypt Tervalis configuration: "}, {},
         nullptr},
        {"old self-defense layout, retain set", "self_defense.xml", EncipherSettings(FixtureText("old_self_defense.xml")),
         true,
         {{Severity::Error, "Failed to de-serialize SelfDefense configuration"},
          {Severity::Warning, FailedToLoadLine("self_defense.xml")},
          {Severity::Info, ApplyingLine("self_defense.xml")}},
         {}, {},
         [](const ConfigurationUpdaters& updaters) {
             const auto document = updaters.selfDefense->GetConfiguration();
             // These two values come from the old file. The same file with retention off leaves
             // MBRProtectionEnabled true, as the next case shows.
             EXPECT_FALSE(document->MBRProtectionEnabled);
             EXPECT_FALSE(document->BackupProtectionEnabled);
             EXPECT_TRUE(document->Enabled);
             EXPECT_TRUE(document->BackupProtectionWhitelistEnabled);  // not in the old file: the fall-back's
         }},
        {"old self-defense layout, retain not set", "self_defense.xml",
         EncipherSettings(FixtureText("old_self_defense.xml")), false,
         {{Severity::Warning, FailedToLoadLine("self_defense.xml")}}, {}, {ApplyingLine("self_defense.xml")},
         [](const ConfigurationUpdaters& updaters) {
             EXPECT_TRUE(updaters.selfDefense->GetConfiguration()->MBRProtectionEnabled);
         }},
        {"old service-wide layout, carried whatever OldConfigRetention says", "tervalis.xml", EncipherSettings(FixtureText("old_tervalis.xml")),
         true,
         {{Severity::Warning, FailedToLoadLine("tervalis.xml")}, {Severity::Info, ApplyingLine("tervalis.xml")}}, {},
         {},
         [](const ConfigurationUpdaters& updaters) {
             const auto document = updaters.tervalis->GetConfiguration();
             EXPECT_FALSE(document->Enabled);
             EXPECT_FALSE(document->RemovableDriveProtection);
             EXPECT_FALSE(document->NetworkFileProtection);
             EXPECT_FALSE(document->CryptominingProtection);
             EXPECT_FALSE(document->AuthenticationRequired);
             EXPECT_EQ(document->RecoveredFilesFolder, "D:\\Recovered");
             EXPECT_TRUE(document->OldConfigRetention);  // not carried: the fall-back's
         }},
        {"old user path list, retain set", "user_white_path_list.xml",
         EncipherSettings(FixtureText("old_user_path_list.xml")), true,
         {{Severity::Warning, FailedToLoadLine("user_white_path_list.xml")},
          {Severity::Info, ApplyingLine("user_white_path_list.xml")}},
         {}, {},
         [](const ConfigurationUpdaters& updaters) {
             // The old entries have no reason, so it stays empty, and the blank at the start of
             // the second path must survive. Comparing whole vectors also fixes the order.
             const std::vector<Cfg::PathInfo> expected{{"C:\\Users\\anna\\Documents", std::nullopt},
                                                       {" C:\\leading blank", std::nullopt},
                                                       {"D:\\Projects", std::nullopt}};
             EXPECT_EQ(updaters.userWhitePathList->GetConfiguration()->PathInfos, expected);
         }},
        {"old user path list, retain not set", "user_white_path_list.xml",
         EncipherSettings(FixtureText("old_user_path_list.xml")), false,
         {{Severity::Warning, FailedToLoadLine("user_white_path_list.xml")}}, {},
         {ApplyingLine("user_white_path_list.xml")},
         [](const ConfigurationUpdaters& updaters) {
             EXPECT_TRUE(updaters.userWhitePathList->GetConfiguration()->PathInfos.empty());
         }},
        {"hash list stored under a path list's name", "user_exclusion_list.xml",
         EncipherSettings(FixtureText("stored_hash_list.xml")), true,
         {{Severity::Error, "Failed to de-serialize UserExclusionList configuration"},
          {Severity::Warning, FailedToLoadLine("user_exclusion_list.xml")}},
         {}, {ApplyingLine("user_exclusion_list.xml")},
         [](const ConfigurationUpdaters& updaters) {
             // Retention is on for this list, yet a document of another kind has no old fields to
             // carry: no applying line is written and none of the hashes turn up as paths.
             const auto list = updaters.userExclusionList->GetConfiguration();
             EXPECT_TRUE(list->PathInfos.empty());
             EXPECT_EQ(list->Version, 0u);
         }},
    };
}

// Runs two starts on one folder for each case: the first meets the stored state and commits, the
// second must find files that load without a fall-back.
TEST(LoadCases, EachStoredStateLoadsTheRightDocumentWithItsLines)
{
    for (const auto& item : Cases()) {
        SCOPED_TRACE(item.name);
        SettingsFolder folder;
        // Written before the case's own file, so a case that stores tervalis.xml itself would
        // overwrite this one and has to leave the flag true.
        if (!item.oldConfigRetention) {
            Testing::WriteFileBytes(folder.NativeFile("tervalis.xml"), TervalisWithoutRetention());
        }
        if (item.stored) {
            Testing::WriteFileBytes(folder.NativeFile(item.fileName), *item.stored);
        }
        auto updaters = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
        // Capturing starts before the load, where the expected lines are written. Lines that a
        // case does not list may appear too and are not judged.
        Morvane::Testing::ScopedLogCapture capture;
        LoadConfigurationUpdaters(updaters);
        // Without this commit the damaged or missing files would still be there for the second
        // start below.
        CommitConfigurationUpdaters(updaters);

        for (const auto& [severity, line] : item.lines) {
            EXPECT_EQ(capture.SeverityOf(line), severity) << line;
        }
        for (const auto& start : item.lineStarts) {
            EXPECT_TRUE(capture.ContainsSubstring(start)) << start;
        }
        for (const auto& line : item.absentLines) {
            EXPECT_FALSE(capture.Contains(line)) << line;
        }
        if (item.check) {
            item.check(updaters);
        }
        // The damaged file was kept before the commit replaced it; the next start reads the
        // committed file without falling back.
        if (item.stored) {
            // The copy must equal the stored bytes exactly, still enciphered. This holds for old
            // layouts as well as for broken files.
            EXPECT_EQ(Morvane::Testing::ReadFileText(folder.NativeFile(item.fileName + ".damaged")), *item.stored);
        }
        // Drops the first start's lines, which hold the very text that the check below must not
        // find.
        capture.Clear();
        auto again = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
        LoadConfigurationUpdaters(again);
        // Names no file, so a fall-back for any of the documents fails the case, not just for the
        // one it stored.
        EXPECT_FALSE(capture.ContainsSubstring("Failed to load existing"));
    }
}

// With both the stored file and its fall-back unusable there is no document to run with, so the
// load has to throw and not go on with an empty one.
TEST(LoadCases, AMissingFallBackWithABrokenFileStopsTheStart)
{
    SettingsFolder folder;
    // Only this one fall-back goes; the others stay, so the failure can be pinned to file
    // protection.
    fs::remove(folder.NativePath() / ".backup" / "file_protection.xml");
    Testing::WriteFileBytes(folder.NativeFile("file_protection.xml"), "not a cipher text");
    auto updaters = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());

    Morvane::Testing::ScopedLogCapture capture;
    try {
        LoadConfigurationUpdaters(updaters);
        // FAIL leaves the test at once, so the log checks below run only after the expected
        // exception.
        FAIL() << "the start went on";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to recover configuration file");
    }
    EXPECT_EQ(capture.SeverityOf("Config file resilience failed: FileProtection"), Severity::Fatal);
    // No self_defense.xml is stored in this folder, so reaching it would have logged a fall-back
    // line with its name.
    EXPECT_FALSE(capture.ContainsSubstring("self_defense.xml"));  // nothing after it in table order was loaded
}

// Calls the load without the commit that normally follows, to see what the load alone has put in
// force. The order matters because OldConfigRetention in the service-wide document decides whether
// later loads carry old fields.
TEST(LoadCases, TheServiceWideSettingsAreCommittedBeforeAnythingElseLoads)
{
    SettingsFolder folder;
    auto updaters = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    LoadConfigurationUpdaters(updaters);
    EXPECT_NE(updaters.tervalis->GetConfiguration(), nullptr);
    // Loaded but not yet committed, so there is no current document to hand out.
    EXPECT_EQ(updaters.selfDefense->GetConfiguration(), nullptr);
    // Retention is on in the fall-back just committed, and the user list follows it while the
    // image hash list does not.
    EXPECT_TRUE(updaters.userExclusionList->RetainOldFields());
    EXPECT_FALSE(updaters.imageWhiteHashList->RetainOldFields());
    EXPECT_TRUE(fs::exists(folder.NativeFile("tervalis.xml")));
    // The files on disk show the same split: only a committed document has been written.
    EXPECT_FALSE(fs::exists(folder.NativeFile("self_defense.xml")));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
