/*
 * Builds the service's configuration updaters and drives their start-up. Each updater is paired
 * with its stored file and a fall-back source: a backup copy on disk for the settings documents,
 * bytes in the program image for the filtering lists. The record owns the updaters and hands them
 * out as raw pointers in three selections: the load order, the commit order and those that follow
 * the retention switch. Creation comes first, then loading, then the caller's own set-up such as
 * change callbacks, then the commit that publishes.
 */
#include "updates/ConfigurationUpdaters.h"

#include "config/settings/SettingsDocuments.h"
#include "platform/text/TextConversion.h"
#include "updates/EmbeddedDefaults.h"
#include "updates/RecoverConfigurationFile.h"

namespace Morvane::Dravik::Tervalis {
namespace {

std::wstring Join(const std::wstring& folder, std::wstring_view name)
{
    // The separator is added only where it is missing, so "C:\data" and "C:\data\" both give
    // "C:\data\.backup" for the name ".backup". An empty folder gives the bare name, with no
    // leading backslash.
    std::wstring path = folder;
    if (!path.empty() && path.back() != L'\\') {
        path += L'\\';
    }
    path += name;
    return path;
}

std::wstring FilePath(const std::wstring& dataFolder, std::string_view fileName)
{
    return Join(dataFolder, Platform::Text::Utf8ToWide(std::string(fileName)));
}

std::unique_ptr<DefaultXMLInterface> BackupCopy(const std::wstring& dataFolder, std::string_view fileName)
{
    // Only the path is stored here. The copy is opened anew at each Open, so a missing backup
    // shows up as a failed stream at recovery and not while the updaters are created.
    return std::make_unique<DefaultXMLFile>(BackupFilePath(dataFolder, fileName));
}

std::unique_ptr<DefaultXMLInterface> EmbeddedList(std::string_view fileName)
{
    // The source keeps iterators into the program's constant tables and copies the bytes only in
    // Open, so nothing has to be kept alive for it. A file name without a table entry gives an
    // empty range, and Open then returns an empty stream, not a failed one.
    const auto bytes = FindEmbeddedDefaultList(fileName);
    return MakeDefaultXMLEmbed(bytes.begin(), bytes.end());
}

// The one file name selects both the stored file in the data folder and the embedded default, so
// it must equal the name in the embedded table exactly. The updater's own name is independent of
// it.
template <class Updater>
std::unique_ptr<Updater> MakeList(const char* name, const char* fileName, const std::wstring& dataFolder,
                                  const EncryptorFactoryInterface& factory)
{
    return std::make_unique<Updater>(name, FilePath(dataFolder, fileName), EmbeddedList(fileName), factory);
}

// Skips an updater that is not set, so callers of the lists need no null check. The pointers stay
// owned by the record and are valid only as long as it keeps those updaters.
template <class Pointer, class Base>
void AddPresent(std::vector<Base*>& list, const Pointer& updater)
{
    if (updater) {
        list.push_back(updater.get());
    }
}

}  // namespace

std::wstring BackupFilePath(const std::wstring& dataFolder, std::string_view fileName)
{
    return FilePath(Join(dataFolder, BackupFolderName), fileName);
}

// Recovery runs through this list and ends at the first document that fails, so the position
// decides which documents are still tried before that. The machine-learning updater simply drops
// out while it is null.
std::vector<ConfigurationFileInterface*> ConfigurationUpdaters::InTableOrder() const
{
    std::vector<ConfigurationFileInterface*> list;
    AddPresent(list, tervalis);
    AddPresent(list, fileProtection);
    AddPresent(list, selfDefense);
    AddPresent(list, vendorProtection);
    AddPresent(list, mlAnalysis);
    AddPresent(list, cryptominerRules);
    AddPresent(list, userExclusionList);
    AddPresent(list, userBlackPathList);
    AddPresent(list, userWhitePathList);
    AddPresent(list, userBackupWhitePathList);
    AddPresent(list, imageBlackHashList);
    AddPresent(list, imageWhiteHashList);
    AddPresent(list, selfDefenseImageWhiteHashList);
    AddPresent(list, untrustedSignersHashList);
    AddPresent(list, userBlackConnectionList);
    AddPresent(list, userWhiteConnectionList);
    return list;
}

// Holds the same members as InTableOrder in another sequence. Nothing ties the two lists together:
// an updater added to only one of them would be loaded but not published at start-up, or the
// reverse.
std::vector<UpdaterInterface*> ConfigurationUpdaters::InCommitOrder() const
{
    std::vector<UpdaterInterface*> list;
    AddPresent(list, selfDefense);
    AddPresent(list, vendorProtection);
    AddPresent(list, fileProtection);
    AddPresent(list, mlAnalysis);
    AddPresent(list, cryptominerRules);
    AddPresent(list, imageWhiteHashList);
    AddPresent(list, imageBlackHashList);
    AddPresent(list, userExclusionList);
    AddPresent(list, userWhitePathList);
    AddPresent(list, userBlackPathList);
    AddPresent(list, userBackupWhitePathList);
    AddPresent(list, selfDefenseImageWhiteHashList);
    AddPresent(list, untrustedSignersHashList);
    AddPresent(list, userBlackConnectionList);
    AddPresent(list, userWhiteConnectionList);
    AddPresent(list, tervalis);
    return list;
}

// The service-wide settings are left out because the switch itself comes from their document. The
// hash and connection lists, the cryptominer rules and the machine-learning settings are not in
// the list either, so LoadConfigurationUpdaters sets no flag on them.
std::vector<ConfigurationFileInterface*> ConfigurationUpdaters::FollowingOldConfigRetention() const
{
    std::vector<ConfigurationFileInterface*> list;
    AddPresent(list, fileProtection);
    AddPresent(list, selfDefense);
    AddPresent(list, vendorProtection);
    AddPresent(list, userExclusionList);
    AddPresent(list, userBlackPathList);
    AddPresent(list, userWhitePathList);
    AddPresent(list, userBackupWhitePathList);
    return list;
}

ConfigurationUpdaters CreateConfigurationUpdaters(const std::wstring& dataFolder,
                                                  const EncryptorFactoryInterface& factory)
{
    ConfigurationUpdaters updaters;
    updaters.tervalis = std::make_unique<TervalisUpdater>(FilePath(dataFolder, TervalisDocument.fileName),
                                                          BackupCopy(dataFolder, TervalisDocument.fileName), factory);
    updaters.fileProtection = std::make_unique<Protection::FileProtectionUpdater>(
        FilePath(dataFolder, FileProtectionDocument.fileName), BackupCopy(dataFolder, FileProtectionDocument.fileName),
        factory);
    updaters.selfDefense = std::make_unique<Protection::SelfDefenseUpdater>(
        FilePath(dataFolder, SelfDefenseDocument.fileName), BackupCopy(dataFolder, SelfDefenseDocument.fileName),
        factory);
    updaters.vendorProtection = std::make_unique<Protection::VendorProtectionUpdater>(
        FilePath(dataFolder, VendorProtectionDocument.fileName),
        BackupCopy(dataFolder, VendorProtectionDocument.fileName), factory);
    // Unlike the other settings documents, the rules take their file name from their own contract
    // and not from a document description.
    const std::string rulesFile(CryptominingProtection::Rules::Cfg::CryptominerRulesFileName);
    updaters.cryptominerRules = std::make_unique<CryptominingProtectionRulesUpdater>(
        FilePath(dataFolder, rulesFile), BackupCopy(dataFolder, rulesFile), factory);

    using Updaters = ConfigurationUpdaters;
    updaters.userExclusionList =
        MakeList<Updaters::PathListUpdater>("UserExclusionList", "user_exclusion_list.xml", dataFolder, factory);
    updaters.userBlackPathList =
        MakeList<Updaters::PathListUpdater>("UserBlackPathList", "user_black_path_list.xml", dataFolder, factory);
    updaters.userWhitePathList =
        MakeList<Updaters::PathListUpdater>("UserWhitePathList", "user_white_path_list.xml", dataFolder, factory);
    updaters.userBackupWhitePathList = MakeList<Updaters::PathListUpdater>(
        "UserBackupWhitePathList", "user_backup_white_path_list.xml", dataFolder, factory);
    updaters.imageBlackHashList =
        MakeList<Updaters::HashListUpdater>("ImageBlackHashList", "image_black_hash_list.xml", dataFolder, factory);
    updaters.imageWhiteHashList =
        MakeList<Updaters::HashListUpdater>("ImageWhiteHashList", "image_white_hash_list.xml", dataFolder, factory);
    updaters.selfDefenseImageWhiteHashList = MakeList<Updaters::HashListUpdater>(
        "SelfDefenseImageWhiteHashList", "self_defense_image_white_hash_list.xml", dataFolder, factory);
    updaters.untrustedSignersHashList = MakeList<Updaters::HashListUpdater>(
        "UntrustedSignersHashList", "untrusted_signers_hash_list.xml", dataFolder, factory);
    updaters.userBlackConnectionList = MakeList<Updaters::ConnectionListUpdater>(
        "UserBlackConnectionList", "user_black_connection_list.xml", dataFolder, factory);
    updaters.userWhiteConnectionList = MakeList<Updaters::ConnectionListUpdater>(
        "UserWhiteConnectionList", "user_white_connection_list.xml", dataFolder, factory);
    // The updaters live on the heap, so handing over the record does not move them and pointers to
    // them stay valid.
    return updaters;
}

void LoadConfigurationUpdaters(ConfigurationUpdaters& updaters)
{
    // The retention switch must be known before the other documents are recovered, because an
    // updater such as FileProtectionUpdater picks no old fields out of a damaged file while its
    // flag is off. That is why these settings go through recovery and commit ahead of the rest.
    RecoverConfigurationFile(*updaters.tervalis);
    updaters.tervalis->CommitUpdate();
    const auto settings = updaters.tervalis->GetConfiguration();
    // Settings that are not available count as "do not retain".
    const bool retain = settings && settings->OldConfigRetention;
    for (auto* updater : updaters.FollowingOldConfigRetention()) {
        updater->SetRetainOldFields(retain);
    }
    RecoverConfigurationFiles(updaters.InTableOrder());
}

// Exceptions are not caught here: one thrown by a CommitUpdate ends the loop and leaves the
// updaters after it uncommitted.
void CommitConfigurationUpdaters(ConfigurationUpdaters& updaters)
{
    for (auto* updater : updaters.InCommitOrder()) {
        updater->CommitUpdate();
    }
}

}  // namespace Morvane::Dravik::Tervalis
