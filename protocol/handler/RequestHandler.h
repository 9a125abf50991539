#pragma once

// The management interface's request handler: it answers each request by asking the component
// that owns the answer, changes settings documents through their updaters, and keeps a small
// cache of settings values for the cheap state queries (fed by its five document
// subscriptions).
//
//   RequestHandler handler{serviceUpdater, fileProtectionUpdater, selfDefenseUpdater, rulesUpdater, userLists,
//                          session, std::move(passwordProtector), processes, files, icons, engine,
//                          statistics, globalUpdater, updatesExecutor, alerter, environment, userActions,
//                          restoration, loggingManager, *configurationUpdaters.publication};
//   serviceUpdaterSubscribers.push_back(&handler);          // and the four other document types
//   GetStatesResponse states = handler.Handle(GetStatesRequest{});
//
// Threads: the management server calls Heartbeat, FlushLogs, GetStates, the two password
// operations, Config and GetNetworkFileProtectionSettings on the HTTP thread, the list
// operations and the policy operations on its list queue, and everything else on the service
// executor; Update runs on whatever thread publishes a document. The list changes and the
// policy operations rely on running only on the list queue, one at a time. Changes of the
// settings documents are serialised by the publish mutex given, the settings' one publication
// path that the global updater's accepts and commits take too (ConfigurationUpdaters); the cache
// has its own reader/writer lock, which Update takes exclusively and is never held while a
// document is published.
//
// Borrowed collaborators outlive the handler; the shared ones are kept alive by it. The task that
// Update posts to the "updates" executor holds only the global updater.
//
// A recovered-files folder is checked against `folderRules`: the service's own folders, which it
// may not be nor lie in, and (stand-in) the mount table and sysfs whose drive kinds tell whether
// it lies on a fixed drive (the system's by default), so that tests feed a machine.

#include "protocol/handler/CachedSettings.h"
#include "protocol/handler/ListRequests.h"
#include "protocol/handler/PolicyRequests.h"
#include "protocol/handler/RequestHandlerInterface.h"
#include "protocol/handler/SettingsRequests.h"
#include "protocol/handler/UserLists.h"

#include "common/async/ExecutorInterface.h"
#include "common/logging/LoggingManagerInterface.h"
#include "contracts/cryptomining/EngineInterface.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/session/SessionInterface.h"
#include "contracts/protocol/actions/UserActionManagerInterface.h"
#include "contracts/protocol/alerts/UserAlerterInterface.h"
#include "contracts/restoration/environment/EnvironmentInfoProviderInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"
#include "contracts/restoration/icons/IconExtractorInterface.h"
#include "contracts/restoration/restore/FileRestorationInterface.h"
#include "contracts/updates/GlobalUpdaterInterface.h"
#include "contracts/updates/UpdatableInterface.h"
#include "contracts/updates/XMLUpdaterInterface.h"
#include "contracts/updates/password/PasswordProtectorInterface.h"

#include <memory>
#include <mutex>

namespace Morvane::Dravik::Tervalis::Protocol {

class RequestHandler final : public RequestHandlerInterface,
                             public UpdatableInterface<Cfg::Tervalis>,
                             public UpdatableInterface<Protection::Cfg::FileProtection>,
                             public UpdatableInterface<Protection::Cfg::SelfDefense>,
                             public UpdatableInterface<ML::Cfg::MLAnalysis>,
                             public UpdatableInterface<CryptominingProtection::Rules::Cfg::CryptominerRules> {
public:
    RequestHandler(XMLUpdaterInterface<Cfg::Tervalis>& serviceUpdater,
                   XMLUpdaterInterface<Protection::Cfg::FileProtection>& fileProtectionUpdater,
                   XMLUpdaterInterface<Protection::Cfg::SelfDefense>& selfDefenseUpdater,
                   XMLUpdaterInterface<CryptominingProtection::Rules::Cfg::CryptominerRules>& cryptominerRulesUpdater,
                   UserLists userLists, std::shared_ptr<Protection::SessionInterface> session,
                   std::unique_ptr<Protection::PasswordProtectorInterface> passwordProtector,
                   Protection::ProcessInfoCollectionInterface& processes,
                   std::shared_ptr<FileInfoProviderInterface> fileInfoProvider,
                   std::shared_ptr<IconExtractorInterface> iconExtractor,
                   CryptominingProtection::EngineInterface& engine, Metrics::StatisticsCollectorInterface& statistics,
                   GlobalUpdaterInterface& globalUpdater, Async::ExecutorInterface& updatesExecutor,
                   UserAlerterInterface& alerter, EnvironmentInfoProviderInterface& environment,
                   UserActionManagerInterface& userActions, std::shared_ptr<FileRestorationInterface> restoration,
                   Logging::LoggingManagerInterface& loggingManager, std::recursive_mutex& publishMutex,
                   RecoveredFolderRules folderRules = {}, FileSetReplacement planPlacement = {});

    ConfigResponse Handle(const ConfigRequest& request) override;
    GetPasswordProtectionStatusResponse Handle(const GetPasswordProtectionStatusRequest& request) override;
    UninstallPasswordValidationResponse Handle(const UninstallPasswordValidationRequest& request) override;
    ThreatRestoreStatusResponse Handle(const ThreatRestoreStatusRequest& request) override;
    ThreatAffectedFilesResponse Handle(const ThreatAffectedFilesRequest& request) override;
    UserActionResponse Handle(const ThreatUserActionRequest& request) override;
    FlushLogsResponse Handle(const FlushLogsRequest& request) override;
    ChangePolicyResponse Handle(const DeletePolicyRequest& request) override;
    ChangePolicyResponse Handle(const ChangePolicyRequest& request) override;
    GetPolicyResponse Handle(const GetPolicyRequest& request) override;
    GetSessionFilesMonitoringResponse Handle(const GetSessionFilesMonitoringRequest& request) override;
    ChangeSnapshotStorageResponse Handle(const ChangeSnapshotStorageRequest& request) override;
    HeartbeatResponse Handle(const HeartbeatRequest& request) override;
    UpdateResponse Handle(const UpdateRequest& request) override;
    GetWatchedProcessesResponse Handle(const GetWatchedProcessesRequest& request) override;
    ChangeUserConnectionListResponse Handle(const ChangeUserBlackConnectionListRequest& request) override;
    ChangeUserConnectionListResponse Handle(const ChangeUserWhiteConnectionListRequest& request) override;
    ChangeUserPathListResponse Handle(const ChangeUserBackupWhitePathListRequest& request) override;
    ChangeUserPathListResponse Handle(const ChangeExcludeListRequest& request) override;
    ChangeUserPathListResponse Handle(const ChangeUserBlackPathListRequest& request) override;
    ChangeUserPathListResponse Handle(const ChangeUserWhitePathListRequest& request) override;
    GetUserConnectionListResponse Handle(const GetUserBlackConnectionListRequest& request) override;
    GetUserConnectionListResponse Handle(const GetUserWhiteConnectionListRequest& request) override;
    GetUserPathListResponse Handle(const GetUserBackupWhitePathListRequest& request) override;
    GetUserPathListResponse Handle(const GetExcludeListRequest& request) override;
    GetUserPathListResponse Handle(const GetUserBlackPathListRequest& request) override;
    GetUserPathListResponse Handle(const GetUserWhitePathListRequest& request) override;
    GetIconResponse Handle(const GetIconRequest& request) override;
    ChangeNetworkFileProtectionSettingsResponse Handle(
        const ChangeNetworkFileProtectionSettingsRequest& request) override;
    GetNetworkFileProtectionSettingsResponse Handle(const GetNetworkFileProtectionSettingsRequest& request) override;
    GetStatesResponse Handle(const GetStatesRequest& request) override;
    GetHistoryResponse Handle(const GetHistoryRequest& request) override;
    GetGraphsResponse Handle(const GetGraphsRequest& request) override;
    GetStatisticsResponse Handle(const GetStatisticsRequest& request) override;
    void OnForwardedCall() override;

    // The subscriptions: each refreshes the cached values of its document; `previous` is unused.
    void Update(std::shared_ptr<Cfg::Tervalis> previous, std::shared_ptr<Cfg::Tervalis> current) override;
    void Update(std::shared_ptr<Protection::Cfg::FileProtection> previous,
                std::shared_ptr<Protection::Cfg::FileProtection> current) override;
    void Update(std::shared_ptr<Protection::Cfg::SelfDefense> previous,
                std::shared_ptr<Protection::Cfg::SelfDefense> current) override;
    void Update(std::shared_ptr<ML::Cfg::MLAnalysis> previous, std::shared_ptr<ML::Cfg::MLAnalysis> current) override;
    void Update(std::shared_ptr<CryptominingProtection::Rules::Cfg::CryptominerRules> previous,
                std::shared_ptr<CryptominingProtection::Rules::Cfg::CryptominerRules> current) override;

private:
    // The records of the threat's processes that the process collection still knows; `found` tells
    // whether the threat named any process.
    std::vector<ProcessInfo> ThreatProcesses(std::int64_t threatId, bool& found);

    CachedSettings cache_;
    std::recursive_mutex& publishMutex_;
    std::shared_ptr<Protection::SessionInterface> session_;
    std::unique_ptr<Protection::PasswordProtectorInterface> passwordProtector_;
    Protection::ProcessInfoCollectionInterface& processes_;
    std::shared_ptr<FileInfoProviderInterface> fileInfoProvider_;
    std::shared_ptr<IconExtractorInterface> iconExtractor_;
    Metrics::StatisticsCollectorInterface& statistics_;
    UserActionManagerInterface& userActions_;
    std::shared_ptr<FileRestorationInterface> restoration_;
    SettingsRequests settings_;
    ListRequests lists_;
    PolicyRequests policy_;
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
