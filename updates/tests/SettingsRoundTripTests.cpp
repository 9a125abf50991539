// Every updater of the record: a published document is saved enciphered, loads again equal,
// and the file is the bare ciphertext of a document that its schema accepts.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "updates/ConfigurationUpdaters.h"
#include "updates/tests/SettingsFolder.h"

#include "common/crypto/SettingsKey.h"
#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/testing/RunCommand.h"
#include "platform/registry/RegistryValues.h"

namespace Morvane::Dravik::Tervalis {
namespace {

namespace fs = std::filesystem;
using Testing::SettingsFolder;

struct RoundTripCase {
    std::string fileName;
    std::string schema;  // relative to the data folder
    // Publishes a changed copy of the loaded document in the first record and checks that
    // the second record loads it equal.
    std::function<void(ConfigurationUpdaters& first, ConfigurationUpdaters& second)> check;
};

// Loads, publishes a copy with another Version (and, through change, more), then loads the
// saved file with a second updater of the same kind.
template <class Member, class Change>
RoundTripCase Case(std::string fileName, std::string schema, Member member, Change change)
{
    return {fileName, schema, [member, change, fileName](ConfigurationUpdaters& first, ConfigurationUpdaters& second) {
                auto& writer = *(first.*member);
                auto& reader = *(second.*member);
                ASSERT_TRUE(writer.LoadConfigurationFile()) << fileName;
                writer.CommitUpdate();
                using Document = typename std::remove_reference_t<decltype(*writer.GetConfiguration())>;
                auto changed = std::make_shared<Document>(*writer.GetConfiguration());
                changed->Version = 7;
                change(*changed);
                EXPECT_TRUE(writer.SetConfiguration(changed)) << fileName;

                Morvane::Testing::ScopedLogCapture capture;
                ASSERT_TRUE(reader.LoadConfigurationFile()) << fileName;
                EXPECT_FALSE(capture.ContainsSubstring("Failed to load existing")) << fileName;
                reader.CommitUpdate();
                EXPECT_TRUE(*reader.GetConfiguration() == *changed) << fileName;
                EXPECT_EQ(reader.GetVersion(), 7u) << fileName;
            }};
}

std::vector<RoundTripCase> Cases()
{
    using R = ConfigurationUpdaters;
    const auto noChange = [](auto&) {};
    const auto addPath = [](Cfg::PathFilteringList& list) {
        list.PathInfos.push_back({"C:\\Users\\anna\\Documents", Cfg::FilterReason::MANUAL});
        list.PathInfos.push_back({"D:\\plain", std::nullopt});
    };
    const auto addHash = [](Cfg::HashFilteringList& list) {
        list.Hash.push_back("A9993E364706816ABA3E25717850C26C9CD0D89D");
    };
    const auto addConnection = [](Cfg::ConnectionFilteringList& list) { list.Connection.push_back("10.0.0.1:443"); };
    return {
        Case("tervalis.xml", "tervalis.xsd", &R::tervalis,
             [](Cfg::Tervalis& document) { document.RecoveredFilesFolder = "D:\\Recovered \"files\" & more"; }),
        Case("file_protection.xml", "protection/file_protection.xsd", &R::fileProtection,
             [](Protection::Cfg::FileProtection& document) { document.Heuristics.MaxAllowedChangeCount = 3; }),
        Case("self_defense.xml", "protection/self_defense.xsd", &R::selfDefense,
             [](Protection::Cfg::SelfDefense& document) {
                 document.Registry.Value.push_back("SOFTWARE\\X\\Y");
                 document.BackupAlertEnabled = true;
             }),
        Case("vendor_protection.xml", "protection/vendor_protection.xsd", &R::vendorProtection, noChange),
        Case("rules.xml", "rules.xsd", &R::cryptominerRules,
             [](CryptominingProtection::Rules::Cfg::CryptominerRules& rules) { rules.Rule.pop_back(); }),
        Case("user_exclusion_list.xml", "filtering_lists.xsd", &R::userExclusionList, addPath),
        Case("user_black_path_list.xml", "filtering_lists.xsd", &R::userBlackPathList, addPath),
        Case("user_white_path_list.xml", "filtering_lists.xsd", &R::userWhitePathList, addPath),
        Case("user_backup_white_path_list.xml", "filtering_lists.xsd", &R::userBackupWhitePathList, addPath),
        Case("image_black_hash_list.xml", "filtering_lists.xsd", &R::imageBlackHashList, addHash),
        Case("image_white_hash_list.xml", "filtering_lists.xsd", &R::imageWhiteHashList, addHash),
        Case("self_defense_image_white_hash_list.xml", "filtering_lists.xsd", &R::selfDefenseImageWhiteHashList,
             addHash),
        Case("untrusted_signers_hash_list.xml", "filtering_lists.xsd", &R::untrustedSignersHashList, addHash),
        Case("user_black_connection_list.xml", "filtering_lists.xsd", &R::userBlackConnectionList, addConnection),
        Case("user_white_connection_list.xml", "filtering_lists.xsd", &R::userWhiteConnectionList, addConnection),
    };
}

void CheckStoredFile(const SettingsFolder& folder, const RoundTripCase& item, const std::string& key)
{
    const fs::path file = folder.NativeFile(item.fileName);
    const std::string bytes = Morvane::Testing::ReadFileText(file);
    EXPECT_GT(bytes.size(), 0u) << item.fileName;
    EXPECT_EQ(bytes.size() % 16, 0u) << item.fileName;
    EXPECT_FALSE(bytes.starts_with("<?xml")) << item.fileName;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << item.fileName;

    const std::string text = Testing::DecipherWithOpenssl(file, key);
    EXPECT_TRUE(text.starts_with("<?xml")) << item.fileName;
    const fs::path plain = folder.NativePath() / (item.fileName + ".plain");
    Testing::WriteFileBytes(plain, text);
    EXPECT_TRUE(Testing::ValidatesWithXmllint(folder.NativePath() / item.schema, plain)) << item.fileName;
}

TEST(SettingsRoundTrip, EveryUpdaterSavesACiphertextThatLoadsEqualAndValidates)
{
    SettingsFolder folder;
    auto first = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    auto second = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    const auto cases = Cases();
    EXPECT_EQ(cases.size(), first.InTableOrder().size());
    for (const auto& item : cases) {
        item.check(first, second);
        CheckStoredFile(folder, item, "tarnbel");
    }
}

TEST(SettingsRoundTrip, AConfiguredKeyEnciphersTheFilesWhileTheFallBacksStillLoad)
{
    SettingsFolder folder;
    namespace Registry = Morvane::Platform::Registry;
    ASSERT_EQ(Registry::PutString(Registry::LocalMachine(), SettingsKeyRegistryKey, SettingsKeyValueName, L"site key"), 0u);

    auto updaters = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    LoadConfigurationUpdaters(updaters);  // every document from its fall-back, read with the built-in key
    CommitConfigurationUpdaters(updaters);

    for (const auto& item : Cases()) {
        CheckStoredFile(folder, item, "site key");
        const auto builtIn = Morvane::Testing::RunCommand(
            {"sh", "-c", "openssl enc -d -aes-256-cbc -K 7461726e62656c" + std::string(50, '0') + " -iv 706c6f646578" +
                             std::string(20, '0') + " -in '" + folder.NativeFile(item.fileName).string() +
                             "' >/dev/null 2>&1"});
        EXPECT_NE(builtIn.exitCode, 0) << item.fileName << " deciphers with the built-in key";
    }

    // The next start reads the files with the configured key.
    Morvane::Testing::ScopedLogCapture capture;
    auto again = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    LoadConfigurationUpdaters(again);
    EXPECT_FALSE(capture.ContainsSubstring("Failed to load existing"));
}

TEST(SettingsRoundTrip, AKeyConfiguredLaterStillReadsTheFilesAndWritesThemWithIt)
{
    SettingsFolder folder;
    // An installation without a key: every document saved with the built-in key, with changes
    // of its own that no fall-back holds.
    auto first = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    LoadConfigurationUpdaters(first);
    CommitConfigurationUpdaters(first);
    const auto cases = Cases();
    for (const auto& item : cases) {
        Morvane::Testing::ScopedLogCapture ignored;
        auto second = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
        item.check(first, second);
    }
    auto before = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    LoadConfigurationUpdaters(before);
    CommitConfigurationUpdaters(before);

    namespace Registry = Morvane::Platform::Registry;
    ASSERT_EQ(Registry::PutString(Registry::LocalMachine(), SettingsKeyRegistryKey, SettingsKeyValueName, L"site key"), 0u);
    Morvane::Testing::ScopedLogCapture capture;
    auto after = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    LoadConfigurationUpdaters(after);
    CommitConfigurationUpdaters(after);
    EXPECT_FALSE(capture.ContainsSubstring("Failed to load existing"));
    EXPECT_TRUE(*after.userWhitePathList->GetConfiguration() == *before.userWhitePathList->GetConfiguration());
    EXPECT_TRUE(*after.tervalis->GetConfiguration() == *before.tervalis->GetConfiguration());
    EXPECT_TRUE(*after.selfDefense->GetConfiguration() == *before.selfDefense->GetConfiguration());
    EXPECT_EQ(after.userWhitePathList->GetConfiguration()->PathInfos.size(),
              before.userWhitePathList->GetConfiguration()->PathInfos.size());
    for (const auto& item : cases) {
        CheckStoredFile(folder, item, "site key");
        EXPECT_FALSE(fs::exists(folder.NativeFile(item.fileName + ".damaged"))) << item.fileName;
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
