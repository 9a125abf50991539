// Every updater of the record: a published document is saved enciphered, loads again equal,
// and the file is the bare ciphertext of a document that its schema accepts.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "updates/ConfigurationUpdaters.h"
#include "updates/DefaultFiles.h"
#include "updates/tests/SettingsFolder.h"

#include "common/crypto/SettingsKey.h"
#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedTmpfs.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/TextConversion.h"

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

// Sets the "SettingsKey" value, or removes it.
void SetSettingsKey(const std::optional<std::wstring>& key)
{
    namespace Registry = Morvane::Platform::Registry;
    if (key) {
        ASSERT_EQ(Registry::PutString(Registry::LocalMachine(), SettingsKeyRegistryKey, SettingsKeyValueName, *key), 0u);
        return;
    }
    Registry::Key serviceKey;
    ASSERT_EQ(Registry::OpenKey(Registry::LocalMachine(), SettingsKeyRegistryKey, Registry::Access::Write, serviceKey),
              0u);
    ASSERT_EQ(Registry::DeleteValue(serviceKey, SettingsKeyValueName), 0u);
}

// An installation whose every document was saved with changes of its own (that no fall-back
// holds) under the key, then started once more; the record of that start.
ConfigurationUpdaters InstallationWithChangedDocuments(const SettingsFolder& folder)
{
    auto first = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    LoadConfigurationUpdaters(first);
    CommitConfigurationUpdaters(first);
    for (const auto& item : Cases()) {
        Morvane::Testing::ScopedLogCapture ignored;
        auto second = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
        item.check(first, second);
    }
    auto started = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    LoadConfigurationUpdaters(started);
    CommitConfigurationUpdaters(started);
    return started;
}

void ExpectSameDocuments(const ConfigurationUpdaters& after, const ConfigurationUpdaters& before)
{
    EXPECT_TRUE(*after.tervalis->GetConfiguration() == *before.tervalis->GetConfiguration());
    EXPECT_TRUE(*after.fileProtection->GetConfiguration() == *before.fileProtection->GetConfiguration());
    EXPECT_TRUE(*after.selfDefense->GetConfiguration() == *before.selfDefense->GetConfiguration());
    EXPECT_TRUE(*after.cryptominerRules->GetConfiguration() == *before.cryptominerRules->GetConfiguration());
    EXPECT_TRUE(*after.userWhitePathList->GetConfiguration() == *before.userWhitePathList->GetConfiguration());
    EXPECT_TRUE(*after.userBlackConnectionList->GetConfiguration() == *before.userBlackConnectionList->GetConfiguration());
    EXPECT_TRUE(*after.untrustedSignersHashList->GetConfiguration() == *before.untrustedSignersHashList->GetConfiguration());
    EXPECT_EQ(after.userWhitePathList->GetConfiguration()->PathInfos.size(), 2u);
}

// The settings key changes between two starts: from none to one, from one to another, from one
// back to none. Every document and list reads as before, no file falls back or is kept as
// damaged, and every file is then enciphered with the new key, which the record follows.
TEST(SettingsRoundTrip, AChangedKeyStillReadsTheFilesOfTheEarlierKeyAndWritesThemWithTheNewOne)
{
    struct KeyChange {
        std::optional<std::wstring> before;
        std::optional<std::wstring> after;
    };
    for (const KeyChange& change : {KeyChange{std::nullopt, L"site key"}, KeyChange{L"first key", L"second key"},
                                    KeyChange{L"first key", std::nullopt}}) {
        const std::string after = change.after ? Platform::Text::WideToUtf8(*change.after) : "tarnbel";
        SCOPED_TRACE(change.before ? Platform::Text::WideToUtf8(*change.before) + " -> " + after : "none -> " + after);
        SettingsFolder folder;
        if (change.before) {
            SetSettingsKey(change.before);
        }
        const ConfigurationUpdaters before = InstallationWithChangedDocuments(folder);
        EXPECT_EQ(SettingsKeyInUseText(), change.before ? Platform::Text::WideToUtf8(*change.before) : "tarnbel");

        SetSettingsKey(change.after);
        Morvane::Testing::ScopedLogCapture capture;
        auto restarted = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
        LoadConfigurationUpdaters(restarted);
        CommitConfigurationUpdaters(restarted);
        EXPECT_FALSE(capture.ContainsSubstring("Failed to load existing"));
        EXPECT_TRUE(capture.ContainsSubstring("with an earlier key; it is written again with the configured key"));
        ExpectSameDocuments(restarted, before);
        for (const auto& item : Cases()) {
            CheckStoredFile(folder, item, after);
            EXPECT_FALSE(fs::exists(folder.NativeFile(item.fileName + ".damaged"))) << item.fileName;
        }
        EXPECT_EQ(SettingsKeyInUseText(), after);
        namespace Registry = Morvane::Platform::Registry;
        Registry::Key serviceKey;
        ASSERT_EQ(Registry::OpenKey(Registry::LocalMachine(), SettingsKeyRegistryKey, Registry::Access::Read, serviceKey),
                  0u);
        std::uint32_t type = 0;
        std::vector<std::uint8_t> recorded;
        EXPECT_EQ(Registry::QueryValue(serviceKey, SettingsKeyInUseValueName, type, recorded),
                  change.after ? 0u : Platform::Error::FileNotFound);

        // The start after that reads every file with the new key at once.
        capture.Clear();
        auto again = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
        LoadConfigurationUpdaters(again);
        EXPECT_FALSE(capture.ContainsSubstring("Failed to decrypt"));
        EXPECT_FALSE(capture.ContainsSubstring("earlier key"));
    }
}

// A data folder on a small memory file system beside the settings folder, with the default files
// and the fall-backs, which a test fills up (mounting needs root).
class SettingsOnASmallFileSystem : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(mountPoint);
        small.emplace(mountPoint, "64m");
        if (!small->Mounted()) {
            GTEST_SKIP() << "a tmpfs cannot be mounted here";
        }
        GenerateDefaultFiles(windowsFolder);
        fs::copy(folder.NativePath() / ".backup", mountPoint / ".backup");
    }

    SettingsFolder folder;
    const fs::path mountPoint = folder.NativePath().parent_path() / "Full";
    const std::wstring windowsFolder = folder.WindowsPath().substr(0, folder.WindowsPath().rfind(L'\\')) + L"\\Full";
    std::optional<Morvane::Testing::ScopedTmpfs> small;
};

// The data folder is full when the key has changed: the files are read with the earlier key but
// cannot be written again, so the earlier key stays recorded and the files stay as they were;
// the next start with room to spare finishes the change.
TEST_F(SettingsOnASmallFileSystem, FilesThatCannotBeWrittenWithTheNewKeyKeepTheEarlierOneRecorded)
{

    SetSettingsKey(L"first key");
    auto before = CreateConfigurationUpdaters(windowsFolder, folder.Factory());
    LoadConfigurationUpdaters(before);
    CommitConfigurationUpdaters(before);
    ASSERT_EQ(SettingsKeyInUseText(), "first key");
    const std::string listBefore = Morvane::Testing::ReadFileText(mountPoint / "user_white_path_list.xml");

    SetSettingsKey(L"second key");
    const fs::path filler = mountPoint / "filler";
    Morvane::Testing::FillDisk(filler);
    Morvane::Testing::ScopedLogCapture capture;
    auto full = CreateConfigurationUpdaters(windowsFolder, folder.Factory());
    LoadConfigurationUpdaters(full);
    EXPECT_FALSE(capture.ContainsSubstring("Failed to load existing"));
    EXPECT_TRUE(capture.ContainsSubstring("failed to write it again with the configured key"));
    EXPECT_TRUE(capture.ContainsSubstring("still enciphered with an earlier settings key"));
    EXPECT_EQ(SettingsKeyInUseText(), "first key");
    EXPECT_EQ(Morvane::Testing::ReadFileText(mountPoint / "user_white_path_list.xml"), listBefore);

    fs::remove(filler);
    capture.Clear();
    auto roomy = CreateConfigurationUpdaters(windowsFolder, folder.Factory());
    LoadConfigurationUpdaters(roomy);
    CommitConfigurationUpdaters(roomy);
    EXPECT_FALSE(capture.ContainsSubstring("Failed to load existing"));
    EXPECT_EQ(SettingsKeyInUseText(), "second key");
    EXPECT_TRUE(*roomy.userWhitePathList->GetConfiguration() == *before.userWhitePathList->GetConfiguration());
    EXPECT_TRUE(*roomy.tervalis->GetConfiguration() == *before.tervalis->GetConfiguration());
    EXPECT_TRUE(Testing::DecipherWithOpenssl(mountPoint / "user_white_path_list.xml", "second key")
                    .starts_with("<?xml"));
}

// The key changes twice before every file has been written again with the first change: a file
// saved with the middle key while the service ran is still read after the second change, and
// the record keeps every earlier key until a start has written every file with the current one.
TEST(SettingsRoundTrip, AFileOfAMiddleKeyIsStillReadAfterASecondChange)
{
    SettingsFolder folder;
    SetSettingsKey(L"first key");
    const ConfigurationUpdaters before = InstallationWithChangedDocuments(folder);
    ASSERT_EQ(SettingsKeysInUseTexts(), std::vector<std::string>{"first key"});

    // The operator changes the key while the service runs; a change is saved with it.
    SetSettingsKey(L"second key");
    auto changed = std::make_shared<Cfg::Tervalis>(*before.tervalis->GetConfiguration());
    changed->RecoveredFilesFolder = "D:\\Saved with the middle key";
    ASSERT_TRUE(before.tervalis->SetConfiguration(changed));
    EXPECT_EQ(SettingsKeysInUseTexts(), (std::vector<std::string>{"first key", "second key"}));
    EXPECT_TRUE(Testing::DecipherWithOpenssl(folder.NativeFile("tervalis.xml"), "second key").starts_with("<?xml"));

    // ... and changes it again before the next start.
    SetSettingsKey(L"third key");
    Morvane::Testing::ScopedLogCapture capture;
    auto restarted = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    LoadConfigurationUpdaters(restarted);
    CommitConfigurationUpdaters(restarted);
    EXPECT_FALSE(capture.ContainsSubstring("Failed to load existing"));
    EXPECT_FALSE(fs::exists(folder.NativeFile("tervalis.xml.damaged")));
    EXPECT_TRUE(*restarted.tervalis->GetConfiguration() == *changed);
    EXPECT_TRUE(*restarted.userWhitePathList->GetConfiguration() == *before.userWhitePathList->GetConfiguration());
    for (const auto& item : Cases()) {
        CheckStoredFile(folder, item, "third key");
    }
    EXPECT_EQ(SettingsKeysInUseTexts(), std::vector<std::string>{"third key"});
}

// A document that cannot be saved on a full data folder is neither put in place nor published,
// and its temporary file is gone; a staged document that is dropped before its commit leaves
// its file as it was; with room again, the same change is saved and published.
TEST_F(SettingsOnASmallFileSystem, ADocumentThatCannotBeSavedIsNeitherPutInPlaceNorPublished)
{
    auto updaters = CreateConfigurationUpdaters(windowsFolder, folder.Factory());
    LoadConfigurationUpdaters(updaters);
    CommitConfigurationUpdaters(updaters);
    std::size_t publications = 0;
    updaters.tervalis->SetChangeCallback([&](auto, auto) { ++publications; });
    updaters.fileProtection->SetChangeCallback([&](auto, auto) { ++publications; });
    const auto current = updaters.tervalis->GetConfiguration();
    const auto currentProtection = updaters.fileProtection->GetConfiguration();
    const std::string fileBefore = Morvane::Testing::ReadFileText(mountPoint / "tervalis.xml");
    const std::string protectionBefore = Morvane::Testing::ReadFileText(mountPoint / "file_protection.xml");
    auto changed = std::make_shared<Cfg::Tervalis>(*current);
    changed->RecoveredFilesFolder = "D:\\Elsewhere";
    auto changedProtection = std::make_shared<Protection::Cfg::FileProtection>(*currentProtection);
    changedProtection->AutoTerminate = !changedProtection->AutoTerminate;
    const auto temporaryFiles = [&] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(mountPoint)) {
            count += entry.path().extension() == ".tmp" ? 1 : 0;
        }
        return count;
    };

    const fs::path filler = mountPoint / "filler";
    Morvane::Testing::FillDisk(filler);
    {
        Morvane::Testing::ScopedLogCapture capture;
        EXPECT_FALSE(updaters.tervalis->SetConfigurationIfSaved(changed));
        EXPECT_TRUE(capture.ContainsSubstring("Failed to save"));
    }
    fs::remove(filler);
    // The first document is saved beside its file, the second finds the disk full: the change is
    // dropped and neither file changes.
    {
        std::unique_ptr<StagedConfiguration> first = updaters.fileProtection->StageConfiguration(changedProtection);
        ASSERT_NE(first, nullptr);
        Morvane::Testing::FillDisk(filler);
        EXPECT_EQ(updaters.tervalis->StageConfiguration(changed), nullptr);
    }
    EXPECT_EQ(publications, 0u);
    EXPECT_EQ(updaters.tervalis->GetConfiguration(), current);
    EXPECT_EQ(updaters.fileProtection->GetConfiguration(), currentProtection);
    EXPECT_EQ(Morvane::Testing::ReadFileText(mountPoint / "tervalis.xml"), fileBefore);
    EXPECT_EQ(Morvane::Testing::ReadFileText(mountPoint / "file_protection.xml"), protectionBefore);
    EXPECT_EQ(temporaryFiles(), 0u);

    fs::remove(filler);
    EXPECT_TRUE(updaters.tervalis->SetConfigurationIfSaved(changed));
    EXPECT_EQ(publications, 1u);
    EXPECT_EQ(updaters.tervalis->GetConfiguration(), changed);
    EXPECT_EQ(temporaryFiles(), 0u);
    auto restarted = CreateConfigurationUpdaters(windowsFolder, folder.Factory());
    LoadConfigurationUpdaters(restarted);
    CommitConfigurationUpdaters(restarted);
    EXPECT_EQ(restarted.tervalis->GetConfiguration()->RecoveredFilesFolder, "D:\\Elsewhere");
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
