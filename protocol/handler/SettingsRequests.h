#pragma once

// The request handler's operations on configuration and settings that need no user list, no
// password and no threat: Config, FlushLogs, Heartbeat, Update, GetStates, the files-monitored
// mark, the snapshot storage size and the recovered-files folder.
//
//   SettingsRequests settings{serviceUpdater, session, engine, globalUpdater, updatesExecutor,
//                             loggingManager, cache, publishMutex, {}};
//   settings.Handle(ChangeSnapshotStorageRequest{40});   // publishes a copy with SizePercent 40
//
// Threads: Config, FlushLogs, Heartbeat, GetStates and GetNetworkFileProtectionSettings may
// run on the HTTP thread while the others run on the service executor. A change of the
// service-wide settings reads the current document, copies, changes and publishes it while
// holding the publish mutex, so two changes at once never publish copies of the same document
// (the later would drop the earlier). The cache lock is never held while publishing. A changed
// document is saved first and published only when saved: a change that cannot be saved (a full
// or read-only data folder) answers the route's failure, result 1, and changes nothing.
// Everything given is borrowed and outlives the object; Update's task holds only the global
// updater, which outlives the "updates" executor's tasks.
//
// A recovered-files folder is checked by IsValidRecoveredFilesFolder (PathChecks.h) against the
// rules given: the service's own folders and (stand-in) the drive kinds of the machine.

#include "protocol/handler/CachedSettings.h"
#include "protocol/handler/PathChecks.h"
#include "protocol/types/Requests.h"
#include "protocol/types/Responses.h"

#include "common/async/ExecutorInterface.h"
#include "common/logging/LoggingManagerInterface.h"
#include "config/settings/Tervalis.h"
#include "contracts/cryptomining/EngineInterface.h"
#include "platform/volumes/VolumeProbe.h"
#include "contracts/protection/session/SessionInterface.h"
#include "contracts/updates/GlobalUpdaterInterface.h"
#include "contracts/updates/XMLUpdaterInterface.h"

#include <memory>
#include <mutex>

namespace Morvane::Dravik::Tervalis::Protocol {

class SettingsRequests {
public:
    SettingsRequests(XMLUpdaterInterface<Cfg::Tervalis>& serviceUpdater,
                     std::shared_ptr<Protection::SessionInterface> session,
                     CryptominingProtection::EngineInterface& engine, GlobalUpdaterInterface& globalUpdater,
                     Async::ExecutorInterface& updatesExecutor, Logging::LoggingManagerInterface& loggingManager,
                     CachedSettings& cache, std::recursive_mutex& publishMutex,
                     RecoveredFolderRules folderRules);

    // Result 1 when a "telemetry" pair was refused or could not be saved; names this version
    // does not know are logged and skipped (result 0).
    ConfigResponse Handle(const ConfigRequest& request);
    FlushLogsResponse Handle(const FlushLogsRequest& request);
    HeartbeatResponse Handle(const HeartbeatRequest& request);
    // Returns before the posted cancel and update have run.
    UpdateResponse Handle(const UpdateRequest& request);
    GetStatesResponse Handle(const GetStatesRequest& request);
    GetSessionFilesMonitoringResponse Handle(const GetSessionFilesMonitoringRequest& request);
    ChangeSnapshotStorageResponse Handle(const ChangeSnapshotStorageRequest& request);
    ChangeNetworkFileProtectionSettingsResponse Handle(const ChangeNetworkFileProtectionSettingsRequest& request);
    GetNetworkFileProtectionSettingsResponse Handle(const GetNetworkFileProtectionSettingsRequest& request);

    // The folder passes IsValidRecoveredFilesFolder with the rules given.
    bool IsValidRecoveredFilesFolder(const std::wstring& folder) const;

private:
    bool ApplyTelemetry(const std::string& data);

    XMLUpdaterInterface<Cfg::Tervalis>& serviceUpdater_;
    std::shared_ptr<Protection::SessionInterface> session_;
    CryptominingProtection::EngineInterface& engine_;
    GlobalUpdaterInterface& globalUpdater_;
    Async::ExecutorInterface& updatesExecutor_;
    Logging::LoggingManagerInterface& loggingManager_;
    CachedSettings& cache_;
    std::recursive_mutex& publishMutex_;
    RecoveredFolderRules folderRules_;
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
