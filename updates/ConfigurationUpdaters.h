#pragma once

// The sixteen configuration updaters of the service, their files and fall-backs, and the
// start-up that loads them.
//
//   ConfigurationUpdaters updaters = CreateConfigurationUpdaters(L"C:\\ProgramData\\Morvane\\Tervalis", factory);
//   LoadConfigurationUpdaters(updaters);     // throws "Failed to recover configuration file"
//   ... set every updater's change callback ...
//   CommitConfigurationUpdaters(updaters);   // the first publication, in commit order
//
// The six settings documents fall back to the file of the same name in the data folder's
// ".backup" folder (installed with the product, never written by the service); the ten lists
// to a default document carried in the program. The machine-learning updater belongs to the
// ML service and is added to the record by it; until then the record holds fifteen.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/crypto/EncryptorFactoryInterface.h"
#include "config/settings/MLAnalysis.h"
#include "config/types/FilteringList.h"
#include "updates/CryptominingProtectionRulesUpdater.h"
#include "updates/FileProtectionUpdater.h"
#include "updates/FilteringListUpdater.h"
#include "updates/SelfDefenseUpdater.h"
#include "updates/TervalisUpdater.h"
#include "updates/VendorProtectionUpdater.h"

namespace Morvane::Dravik::Tervalis {

// The folder of the fall-back copies of the settings documents, inside the data folder.
inline constexpr const wchar_t* BackupFolderName = L".backup";

// The fall-back copy of a settings file: <data folder>\.backup\<file>.
std::wstring BackupFilePath(const std::wstring& dataFolder, std::string_view fileName);

struct ConfigurationUpdaters {
    using PathListUpdater = FilteringListUpdater<Cfg::PathFilteringList>;
    using HashListUpdater = FilteringListUpdater<Cfg::HashFilteringList>;
    using ConnectionListUpdater = FilteringListUpdater<Cfg::ConnectionFilteringList>;

    std::unique_ptr<TervalisUpdater> tervalis;
    std::unique_ptr<Protection::FileProtectionUpdater> fileProtection;
    std::unique_ptr<Protection::SelfDefenseUpdater> selfDefense;
    std::unique_ptr<Protection::VendorProtectionUpdater> vendorProtection;
    std::unique_ptr<XMLFileUpdater<ML::Cfg::MLAnalysis>> mlAnalysis;  // added by the ML service
    std::unique_ptr<CryptominingProtectionRulesUpdater> cryptominerRules;
    std::unique_ptr<PathListUpdater> userExclusionList;
    std::unique_ptr<PathListUpdater> userBlackPathList;
    std::unique_ptr<PathListUpdater> userWhitePathList;
    std::unique_ptr<PathListUpdater> userBackupWhitePathList;
    std::unique_ptr<HashListUpdater> imageBlackHashList;
    std::unique_ptr<HashListUpdater> imageWhiteHashList;
    std::unique_ptr<HashListUpdater> selfDefenseImageWhiteHashList;
    std::unique_ptr<HashListUpdater> untrustedSignersHashList;
    std::unique_ptr<ConnectionListUpdater> userBlackConnectionList;
    std::unique_ptr<ConnectionListUpdater> userWhiteConnectionList;
    // The settings' one publication path: whoever builds a document on the current one and
    // publishes it (the request handler's changes, the global updater's accept and commit) holds
    // this lock from the read to the publication, so changes are published one after the other
    // and none is built on a document that another one is replacing. It is recursive: a
    // subscriber that publishes from its Update (the agent core's telemetry switch follows a
    // changed location at once) takes it again on the thread that already holds it. On another
    // thread a subscriber must not wait for it.
    std::unique_ptr<std::recursive_mutex> publication = std::make_unique<std::recursive_mutex>();

    // The present updaters in table order (the order in which they load).
    std::vector<ConfigurationFileInterface*> InTableOrder() const;
    // The present updaters in the order of the first publication: self-defense first, the
    // service-wide settings last.
    std::vector<UpdaterInterface*> InCommitOrder() const;
    // The updaters whose retain-old-fields flag follows OldConfigRetention.
    std::vector<ConfigurationFileInterface*> FollowingOldConfigRetention() const;
};

// Creates every updater but the machine-learning one, over the files of the data folder
// (Windows form). The factory must outlive the updaters.
ConfigurationUpdaters CreateConfigurationUpdaters(const std::wstring& dataFolder,
                                                  const EncryptorFactoryInterface& encryptorFactory);

// The start-up: the service-wide settings are recovered and committed first, their
// OldConfigRetention goes to the updaters that follow it, then every updater is recovered in
// table order (the service-wide settings a second time). Throws std::runtime_error("Failed to
// recover configuration file") at the first document that cannot be recovered.
void LoadConfigurationUpdaters(ConfigurationUpdaters& updaters);

// The first publication: CommitUpdate on every updater in commit order.
void CommitConfigurationUpdaters(ConfigurationUpdaters& updaters);

}  // namespace Morvane::Dravik::Tervalis
