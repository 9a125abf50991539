/*
 * Receives every management request and either passes it to one of three helpers, for settings,
 * lists and policy, or answers it here from the threat, process, restoration, statistics and icon
 * collaborators. The helpers share the session, and the settings and policy helpers also share the
 * cache and the publish mutex. The cache is refreshed by the Update overloads when a settings
 * document is published, and requests such as GetPolicy read it from there. Threat requests first
 * turn a threat id into its known processes and then ask the restoration about each of them.
 */
#include "protocol/handler/RequestHandler.h"

#include "protocol/handler/RestoreStatusTally.h"

namespace Morvane::Dravik::Tervalis::Protocol {

// The session, the password protector and the file info provider are moved into members first, and
// the helpers are then built from those members, because the parameters are empty by then. The
// helpers keep references to cache_, publishMutex_, lists_ and the password protector, so the
// members must be declared before the helpers that use them. The connections between them also
// mean that this object has to stay where it was built.
RequestHandler::RequestHandler(
    XMLUpdaterInterface<Cfg::Tervalis>& serviceUpdater,
    XMLUpdaterInterface<Protection::Cfg::FileProtection>& fileProtectionUpdater,
    XMLUpdaterInterface<Protection::Cfg::SelfDefense>& selfDefenseUpdater,
    XMLUpdaterInterface<CryptominingProtection::Rules::Cfg::CryptominerRules>& cryptominerRulesUpdater,
    UserLists userLists, std::shared_ptr<Protection::SessionInterface> session,
    std::unique_ptr<Protection::PasswordProtectorInterface> passwordProtector,
    Protection::ProcessInfoCollectionInterface& processes, std::shared_ptr<FileInfoProviderInterface> fileInfoProvider,
    std::shared_ptr<IconExtractorInterface> iconExtractor, CryptominingProtection::EngineInterface& engine,
    Metrics::StatisticsCollectorInterface& statistics, GlobalUpdaterInterface& globalUpdater,
    Async::ExecutorInterface& updatesExecutor, UserAlerterInterface& alerter,
    EnvironmentInfoProviderInterface& environment, UserActionManagerInterface& userActions,
    std::shared_ptr<FileRestorationInterface> restoration, Logging::LoggingManagerInterface& loggingManager,
    std::recursive_mutex& publishMutex, RecoveredFolderRules folderRules, FileSetReplacement planPlacement)
    : publishMutex_(publishMutex),
      session_(std::move(session)),
      passwordProtector_(std::move(passwordProtector)),
      processes_(processes),
      fileInfoProvider_(std::move(fileInfoProvider)),
      iconExtractor_(std::move(iconExtractor)),
      statistics_(statistics),
      userActions_(userActions),
      restoration_(std::move(restoration)),
      settings_(serviceUpdater, session_, engine, globalUpdater, updatesExecutor, loggingManager, cache_,
                publishMutex_, folderRules),
      lists_(userLists, session_, processes_, fileInfoProvider_),
      policy_({serviceUpdater, fileProtectionUpdater, selfDefenseUpdater, cryptominerRulesUpdater}, lists_, session_,
              *passwordProtector_, engine, alerter, environment, cache_, publishMutex_, folderRules,
              std::move(planPlacement))
{
}

ConfigResponse RequestHandler::Handle(const ConfigRequest& request) { return settings_.Handle(request); }

// Reports no protection while the session is stopped, even when a password is set.
GetPasswordProtectionStatusResponse RequestHandler::Handle(const GetPasswordProtectionStatusRequest&)
{
    return GetPasswordProtectionStatusResponse{session_->IsSessionStarted() &&
                                               passwordProtector_->IsPasswordProtectionEnabled()};
}

UninstallPasswordValidationResponse RequestHandler::Handle(const UninstallPasswordValidationRequest& request)
{
    // The && keeps the hash from being checked at all while the session is stopped; the answer is
    // then a plain false.
    return UninstallPasswordValidationResponse{
        session_->IsSessionStarted() && passwordProtector_->ValidateUninstallationPassword(request.PasswordHash())};
}

// Looks up the processes of a threat. `found` tells whether the threat has process ids, not
// whether their details are still known: with two ids of which neither can be looked up, found is
// true and the result is empty. Callers therefore must test found, not the size of the result.
std::vector<ProcessInfo> RequestHandler::ThreatProcesses(std::int64_t threatId, bool& found)
{
    const std::vector<InternalProcessId> ids = userActions_.FindThreat(static_cast<ThreatId>(threatId));
    found = !ids.empty();
    std::vector<ProcessInfo> known;
    for (const InternalProcessId id : ids) {
        // A process with no information left is skipped, so the result can be shorter than the
        // list of ids.
        if (auto process = processes_.FindProcessInfo(id, nullptr)) {
            known.push_back(std::move(*process));
        }
    }
    return known;
}

ThreatRestoreStatusResponse RequestHandler::Handle(const ThreatRestoreStatusRequest& request)
{
    bool found = false;
    const std::vector<ProcessInfo> processes = ThreatProcesses(request.ThreatId(), found);
    // Only an unknown threat ends here. A known threat whose processes have no details goes on to
    // the tally with nothing added.
    if (!found) {
        return ThreatRestoreStatusResponse{ThreatRestoreStatus::ThreatNotFound};
    }
    RestoreStatusTally tally;
    for (const ProcessInfo& process : processes) {
        // Processes for which the restoration has no state are left out of the tally, so they do
        // not affect the combined status.
        if (const auto state = restoration_->GetRestoreState(process)) {
            tally.Add(*state);
        }
    }
    return ThreatRestoreStatusResponse{tally.Status()};
}

ThreatAffectedFilesResponse RequestHandler::Handle(const ThreatAffectedFilesRequest& request)
{
    bool found = false;
    const std::vector<ProcessInfo> processes = ThreatProcesses(request.ThreatId(), found);
    if (!found) {
        // Result codes of this request: 1 for an unknown threat, 2 for a known threat without
        // affected files, 0 when there are files.
        return ThreatAffectedFilesResponse{1, {}};
    }
    AffectedFileMap files;
    for (const ProcessInfo& process : processes) {
        // One map collects the files of all processes of the threat, so a file touched by two of
        // them is listed once, with the information from the process visited first.
        restoration_->GetAffectedFiles(process,
                                       [&files](std::uint64_t, const std::wstring& path,
                                                const FileRestorationInterface::RestoreInfo& info) {
                                           files.emplace(path, info);  // the first record of a path stays
                                       });
    }
    // Must be worked out before the map is moved into the response on the next line.
    const std::uint32_t result = files.empty() ? 2 : 0;
    return ThreatAffectedFilesResponse{result, std::move(files)};
}

UserActionResponse RequestHandler::Handle(const ThreatUserActionRequest& request)
{
    // The outcome comes straight from the action manager. The threat id is not looked up first, so
    // an unknown one is left for the manager to answer.
    return UserActionResponse{userActions_.PerformUserAction(request.ThreatId(), request.Action())};
}

FlushLogsResponse RequestHandler::Handle(const FlushLogsRequest& request) { return settings_.Handle(request); }
// No lock is taken here or for ChangePolicy below: PolicyRequests locks the publish mutex itself,
// for as long as it reads, changes and publishes documents.
ChangePolicyResponse RequestHandler::Handle(const DeletePolicyRequest& request) { return policy_.Handle(request); }
ChangePolicyResponse RequestHandler::Handle(const ChangePolicyRequest& request) { return policy_.Handle(request); }
GetPolicyResponse RequestHandler::Handle(const GetPolicyRequest& request) { return policy_.Handle(request); }

GetSessionFilesMonitoringResponse RequestHandler::Handle(const GetSessionFilesMonitoringRequest& request)
{
    return settings_.Handle(request);
}

ChangeSnapshotStorageResponse RequestHandler::Handle(const ChangeSnapshotStorageRequest& request)
{
    return settings_.Handle(request);
}

HeartbeatResponse RequestHandler::Handle(const HeartbeatRequest& request) { return settings_.Handle(request); }
UpdateResponse RequestHandler::Handle(const UpdateRequest& request) { return settings_.Handle(request); }

GetWatchedProcessesResponse RequestHandler::Handle(const GetWatchedProcessesRequest&)
{
    std::vector<InternalProcessId> watched;
    // The visitor runs inside the collector's call, so it only copies the id, and the response is
    // built after the visit has ended.
    statistics_.VisitWatchedProcesses([&watched](InternalProcessId id) { watched.push_back(id); });
    return GetWatchedProcessesResponse{std::move(watched)};
}

// The list requests from here on go to the same ListRequests object that the policy helper uses,
// so a list changed by a single request and one replaced by a plan are the same list.
ChangeUserConnectionListResponse RequestHandler::Handle(const ChangeUserBlackConnectionListRequest& request)
{
    return lists_.Handle(request);
}

ChangeUserConnectionListResponse RequestHandler::Handle(const ChangeUserWhiteConnectionListRequest& request)
{
    return lists_.Handle(request);
}

ChangeUserPathListResponse RequestHandler::Handle(const ChangeUserBackupWhitePathListRequest& request)
{
    return lists_.Handle(request);
}

ChangeUserPathListResponse RequestHandler::Handle(const ChangeExcludeListRequest& request)
{
    return lists_.Handle(request);
}

ChangeUserPathListResponse RequestHandler::Handle(const ChangeUserBlackPathListRequest& request)
{
    return lists_.Handle(request);
}

ChangeUserPathListResponse RequestHandler::Handle(const ChangeUserWhitePathListRequest& request)
{
    return lists_.Handle(request);
}

GetUserConnectionListResponse RequestHandler::Handle(const GetUserBlackConnectionListRequest& request)
{
    return lists_.Handle(request);
}

GetUserConnectionListResponse RequestHandler::Handle(const GetUserWhiteConnectionListRequest& request)
{
    return lists_.Handle(request);
}

GetUserPathListResponse RequestHandler::Handle(const GetUserBackupWhitePathListRequest& request)
{
    return lists_.Handle(request);
}

GetUserPathListResponse RequestHandler::Handle(const GetExcludeListRequest& request) { return lists_.Handle(request); }

GetUserPathListResponse RequestHandler::Handle(const GetUserBlackPathListRequest& request)
{
    return lists_.Handle(request);
}

GetUserPathListResponse RequestHandler::Handle(const GetUserWhitePathListRequest& request)
{
    return lists_.Handle(request);
}

GetIconResponse RequestHandler::Handle(const GetIconRequest& request)
{
    boost::optional<PngIcon> icon = iconExtractor_->ExtractIconPng(request.Path());
    if (!icon) {
        // Code 2 means that no icon could be extracted, and then no image is sent; 0 comes with
        // the PNG. The codes match those for affected files, where 2 also stands for an empty
        // outcome.
        return GetIconResponse{2, std::nullopt};
    }
    return GetIconResponse{0, std::move(*icon)};
}

ChangeNetworkFileProtectionSettingsResponse RequestHandler::Handle(
    const ChangeNetworkFileProtectionSettingsRequest& request)
{
    return settings_.Handle(request);
}

GetNetworkFileProtectionSettingsResponse RequestHandler::Handle(const GetNetworkFileProtectionSettingsRequest& request)
{
    return settings_.Handle(request);
}

GetStatesResponse RequestHandler::Handle(const GetStatesRequest& request) { return settings_.Handle(request); }

GetHistoryResponse RequestHandler::Handle(const GetHistoryRequest& request)
{
    // Built from the request alone: the answer carries the limit, offset and time bounds of the
    // query, and no history is read at this point.
    return GetHistoryResponse{request.Limit(), request.Offset(), request.Before(), request.After()};
}

GetGraphsResponse RequestHandler::Handle(const GetGraphsRequest& request)
{
    // The collector compares the limit unsigned: a negative one is larger than any number of
    // samples and gives all of them.
    std::optional<std::uint64_t> limit;
    // A missing limit is passed on as no value, which differs from a limit of 0. A limit of -1
    // becomes 18446744073709551615 through the cast.
    if (request.Limit()) {
        limit = static_cast<std::uint64_t>(*request.Limit());
    }
    std::vector<GraphsNode> nodes;
    // Each node is copied, because the collector's reference is only given for the duration of the
    // callback.
    statistics_.VisitGraphs(limit, [&nodes](const GraphsNode& node) { nodes.push_back(node); });
    return GetGraphsResponse{std::move(nodes)};
}

GetStatisticsResponse RequestHandler::Handle(const GetStatisticsRequest&)
{
    // The sizes are those of the lists in memory at this moment, while the three counts before
    // them are lifetime totals. The exclusion list and the connection lists are not part of this
    // answer.
    const UserLists& lists = lists_.Lists();
    return GetStatisticsResponse{statistics_.GetLifetimeBlockedProcessesCount(),
                                 statistics_.GetLifetimeTrustedProcessesCount(),
                                 statistics_.GetLifetimeRestoredFilesCount(),
                                 lists.whitePath.list.GetSize(),
                                 lists.blackPath.list.GetSize(),
                                 lists.backupWhitePath.list.GetSize()};
}

void RequestHandler::OnForwardedCall() {}

// The former document is ignored in each of these overloads: the cache takes its values from the
// current one alone. They can run in the middle of a policy change, when a staged document is
// committed with the publish mutex held, so they must stay short and must not publish settings
// themselves.
void RequestHandler::Update(std::shared_ptr<Cfg::Tervalis>, std::shared_ptr<Cfg::Tervalis> current)
{
    cache_.Update(current);
}

void RequestHandler::Update(std::shared_ptr<Protection::Cfg::FileProtection>,
                            std::shared_ptr<Protection::Cfg::FileProtection> current)
{
    cache_.Update(current);
}

void RequestHandler::Update(std::shared_ptr<Protection::Cfg::SelfDefense>,
                            std::shared_ptr<Protection::Cfg::SelfDefense> current)
{
    cache_.Update(current);
}

// A policy plan stages no document of this kind, so its updates come from other publishers.
void RequestHandler::Update(std::shared_ptr<ML::Cfg::MLAnalysis>, std::shared_ptr<ML::Cfg::MLAnalysis> current)
{
    cache_.Update(current);
}

void RequestHandler::Update(std::shared_ptr<CryptominingProtection::Rules::Cfg::CryptominerRules>,
                            std::shared_ptr<CryptominingProtection::Rules::Cfg::CryptominerRules> current)
{
    cache_.Update(current);
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
