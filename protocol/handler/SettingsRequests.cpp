/*
 * Carries out the requests that read or change service-wide settings, flush the logs or start an
 * update. The three changing requests follow one path: take the publish mutex, get the current
 * document, check the new value, change a copy and hand it to SetConfigurationIfSaved, whose
 * answer decides between success and result 1. The telemetry change gets its document from the
 * updater, the other two from the cache. The queries ask the cache, the session and the engine,
 * and do not take the publish mutex.
 */
#include "protocol/handler/SettingsRequests.h"

#include "protocol/handler/PathChecks.h"
#include "protocol/handler/TelemetryConfig.h"

#include "common/encoding/StrictUtf8.h"
#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"

namespace Morvane::Dravik::Tervalis::Protocol {

// The cache is kept by reference, which is why RequestHandler declares its cache before this
// object: the cache is then built first and destroyed last.
SettingsRequests::SettingsRequests(XMLUpdaterInterface<Cfg::Tervalis>& serviceUpdater,
                                   std::shared_ptr<Protection::SessionInterface> session,
                                   CryptominingProtection::EngineInterface& engine,
                                   GlobalUpdaterInterface& globalUpdater, Async::ExecutorInterface& updatesExecutor,
                                   Logging::LoggingManagerInterface& loggingManager, CachedSettings& cache,
                                   std::recursive_mutex& publishMutex, RecoveredFolderRules folderRules)
    : serviceUpdater_(serviceUpdater),
      session_(std::move(session)),
      engine_(engine),
      globalUpdater_(globalUpdater),
      updatesExecutor_(updatesExecutor),
      loggingManager_(loggingManager),
      cache_(cache),
      publishMutex_(publishMutex),
      folderRules_(std::move(folderRules))
{
}

// Pairs are applied one by one, and a failure neither stops the loop nor undoes earlier pairs.
// With a refused telemetry pair followed by a good one, the good one is published and the result
// is still 1. An empty request gives 0.
ConfigResponse SettingsRequests::Handle(const ConfigRequest& request)
{
    std::uint32_t result = 0;
    for (const ConfigItem& item : request.Configs()) {
        if (item.first != "telemetry") {
            LOG_ERROR << "Can't handle unknown config name '" << item.first << "'!";
            continue;
        }
        if (ApplyTelemetry(item.second)) {
            LOG_INFO << "Handling of Telemetry config is successful.";
        } else {
            result = 1;
        }
    }
    return ConfigResponse{result};
}

// Returns true only once the changed document was saved and published. Unlike the two changes
// further down, it saves even when the flag already has the wanted value. Exceptions from
// ReadTelemetryEnabled pass through to the caller; the guard releases the mutex on the way out.
bool SettingsRequests::ApplyTelemetry(const std::string& data)
{
    if (data.empty()) {
        LOG_ERROR << "Telemetry config data is empty!";
        return false;
    }
    // Held from before the document is read until it is published; locking only around the save
    // would let another change slip in between and be overwritten by this older copy.
    std::lock_guard publishing(publishMutex_);
    const std::shared_ptr<Cfg::Tervalis> current = serviceUpdater_.GetConfiguration();
    if (!current) {
        LOG_ERROR << "Can't set sending of telemetry since no Tvls configuration exists!";
        return false;
    }
    const std::optional<bool> enabled = ReadTelemetryEnabled(data);
    if (!enabled) {
        return false;
    }
    // The current document is shared with other holders, so it is copied rather than edited: an
    // edit in place would show before the save and would remain if the save failed.
    auto changed = std::make_shared<Cfg::Tervalis>(*current);
    changed->Metrics.SendTelemetry = *enabled;
    if (!serviceUpdater_.SetConfigurationIfSaved(std::move(changed))) {
        LOG_ERROR << "Can't set sending of telemetry since the settings could not be saved!";
        return false;
    }
    return true;
}

FlushLogsResponse SettingsRequests::Handle(const FlushLogsRequest&)
{
    loggingManager_.Flush();
    return {};
}

// Being answered is the whole result, so no lock is taken and no component is asked.
HeartbeatResponse SettingsRequests::Handle(const HeartbeatRequest&) { return {}; }

UpdateResponse SettingsRequests::Handle(const UpdateRequest&)
{
    // The task captures this pointer and not `this`, so it does not depend on the SettingsRequests
    // object. Cancel and UpdateNow share one task, which keeps the cancel ahead of the update it
    // makes way for.
    GlobalUpdaterInterface* updater = &globalUpdater_;
    updatesExecutor_.Post([updater] {
        updater->Cancel();
        updater->UpdateNow();
    });
    return {};
}

GetStatesResponse SettingsRequests::Handle(const GetStatesRequest&)
{
    // Five values come from the cached state; the other five are asked of the engine and the
    // session at the time of the call. The arguments are positional, so their order must match
    // GetStatesResponse: two swapped flags could still compile.
    return cache_.Read([this](const CachedSettings::State& state) {
        return GetStatesResponse{state.autoFileRestore,
                                 state.backupProtectionEnabled,
                                 state.backupProtectionWhitelistEnabled,
                                 engine_.IsConfigured(),
                                 session_->IsFileProtectionEnabled(),
                                 session_->IsSelfDefenseEnabled(),
                                 session_->IsSessionStarted(),
                                 state.mbrProtectionEnabled,
                                 state.mlCollectTelemetry,
                                 session_->IsNetworkFileProtectionEnabled()};
    });
}

GetSessionFilesMonitoringResponse SettingsRequests::Handle(const GetSessionFilesMonitoringRequest&)
{
    // The cached state goes unused here; the answer comes from the session alone.
    return GetSessionFilesMonitoringResponse{cache_.Read([this](const auto&) { return session_->IsFlagMarked(); })};
}

// The missing document is checked before the range, though both give 1. A size of 100 passes and
// 101 is refused. If the document already says 40, a request for 40 answers 0 without saving or
// publishing anything.
ChangeSnapshotStorageResponse SettingsRequests::Handle(const ChangeSnapshotStorageRequest& request)
{
    std::lock_guard publishing(publishMutex_);
    const std::shared_ptr<const Cfg::Tervalis> current = cache_.ServiceSettings();
    if (!current) {
        LOG_ERROR << "Can't set snapshot storage settings since no configuration exists!";
        return ChangeSnapshotStorageResponse{1};
    }
    if (request.StorageSize() > 100) {
        LOG_ERROR << "Can't set snapshot storage settings because storage size percentage is out of range";
        return ChangeSnapshotStorageResponse{1};
    }
    if (request.StorageSize() != current->Snapshot.SizePercent) {
        auto changed = std::make_shared<Cfg::Tervalis>(*current);
        changed->Snapshot.SizePercent = request.StorageSize();
        if (!serviceUpdater_.SetConfigurationIfSaved(std::move(changed))) {
            LOG_ERROR << "Can't set snapshot storage settings since the settings could not be saved!";
            return ChangeSnapshotStorageResponse{1};
        }
    }
    return ChangeSnapshotStorageResponse{0};
}

bool SettingsRequests::IsValidRecoveredFilesFolder(const std::wstring& folder) const
{
    // The qualifier is needed: the member function of the same name hides the free one, and an
    // unqualified call with two arguments would not compile.
    return Protocol::IsValidRecoveredFilesFolder(folder, folderRules_);
}

// Result 3 means the folder was refused, 1 that there is no document or the save failed, and 0
// that the folder is now set or already was. Without a document the answer is 1 even for an
// invalid folder, since that check comes first.
ChangeNetworkFileProtectionSettingsResponse SettingsRequests::Handle(
    const ChangeNetworkFileProtectionSettingsRequest& request)
{
    const std::wstring& folder = request.RecoveredFilesFolder();
    std::lock_guard publishing(publishMutex_);
    const std::shared_ptr<const Cfg::Tervalis> current = cache_.ServiceSettings();
    if (!current) {
        LOG_ERROR << "Can't set network file protection settings since no configuration exists!";
        return ChangeNetworkFileProtectionSettingsResponse{1};
    }
    if (!IsValidRecoveredFilesFolder(folder)) {
        LOG_ERROR << "Invalid recovered files folder: " << Common::Windows::QuotedForLog(folder);
        return ChangeNetworkFileProtectionSettingsResponse{3};
    }
    // The document holds UTF-8, so the folder is converted before comparing. The comparison is
    // exact: a folder that differs only in letter case counts as a change and is saved.
    std::string folderUtf8 = Common::StrictWideToUtf8(folder);
    if (current->RecoveredFilesFolder != folderUtf8) {
        LOG_INFO << "Changing recovered files folder to: " << Common::Windows::QuotedForLog(folder);
        auto changed = std::make_shared<Cfg::Tervalis>(*current);
        changed->RecoveredFilesFolder = std::move(folderUtf8);
        if (!serviceUpdater_.SetConfigurationIfSaved(std::move(changed))) {
            LOG_ERROR << "Can't set network file protection settings since the settings could not be saved!";
            return ChangeNetworkFileProtectionSettingsResponse{1};
        }
    }
    return ChangeNetworkFileProtectionSettingsResponse{0};
}

GetNetworkFileProtectionSettingsResponse SettingsRequests::Handle(const GetNetworkFileProtectionSettingsRequest&)
{
    // Read from the cache without the publish mutex, so this query does not queue behind a change
    // that is being saved.
    return GetNetworkFileProtectionSettingsResponse{cache_.RecoveredFilesFolder()};
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
