#include "protocol/handler/PolicyRequests.h"

#include "protocol/handler/DetectionActions.h"
#include "protocol/handler/PathChecks.h"
#include "protocol/handler/PolicyDocuments.h"

#include "common/encoding/StrictUtf8.h"
#include "common/logging/Logger.h"
#include "common/windows/EnvironmentPath.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"
#include "contracts/restoration/paths/PathKinds.h"

#include <algorithm>

namespace Morvane::Dravik::Tervalis::Protocol {
namespace {

using Common::Windows::EscapedUtf8;

template <class Document>
std::shared_ptr<Document> CopyOf(XMLUpdaterInterface<Document>& updater)
{
    return std::make_shared<Document>(*updater.GetConfiguration());
}

// Element by element, letter case counting.
bool SameFolder(const std::optional<std::string>& current, const std::wstring& folder)
{
    return current && Platform::Paths::PathElements(Common::Utf8ToWide(*current)) == Platform::Paths::PathElements(folder);
}

std::vector<std::wstring> ResolvedPaths(const PolicyPlan::List& items)
{
    std::vector<std::wstring> paths;
    for (const std::wstring& item : items) {
        for (std::wstring& path : Common::Windows::ResolveEnvironmentPath(item)) {
            paths.push_back(std::move(path));
        }
    }
    return paths;
}

}  // namespace

bool ReplacePathList(const PolicyPlan::List& items, const UserPathList& list,
                     const std::function<bool(const std::wstring&)>& validator)
{
    std::vector<std::wstring> accepted;
    for (std::wstring& path : ResolvedPaths(items)) {
        if (validator(path)) {
            accepted.push_back(std::move(path));
        }
    }
    return ReplacePathItems(accepted, Cfg::FilterReason::MANUAL, list);
}

bool ReplaceConnectionList(const PolicyPlan::List& items, const UserConnectionList& list)
{
    return ReplaceConnectionItems(items, list);
}

PolicyRequests::PolicyRequests(PolicySettingsUpdaters updaters, ListRequests& lists,
                               std::shared_ptr<Protection::SessionInterface> session,
                               Protection::PasswordProtectorInterface& passwordProtector,
                               CryptominingProtection::EngineInterface& engine, UserAlerterInterface& alerter,
                               EnvironmentInfoProviderInterface& environment, CachedSettings& cache,
                               std::mutex& publishMutex, Platform::Volumes::SystemSources volumeSources)
    : updaters_(updaters),
      lists_(lists),
      session_(std::move(session)),
      passwordProtector_(passwordProtector),
      engine_(engine),
      alerter_(alerter),
      environment_(environment),
      cache_(cache),
      publishMutex_(publishMutex),
      volumeSources_(std::move(volumeSources))
{
}

ChangePolicyResponse PolicyRequests::Handle(const ChangePolicyRequest& request)
{
    if (!request.Plan()) {
        return DisableService();
    }
    return ApplyPlan(request.PlanId(), *request.Plan());
}

ChangePolicyResponse PolicyRequests::Handle(const DeletePolicyRequest&)
{
    environment_.SetPlanId(boost::none);
    return DisableService();
}

ChangePolicyResponse PolicyRequests::DisableService()
{
    std::lock_guard publishing(publishMutex_);
    const std::shared_ptr<Cfg::Tervalis> current = updaters_.service.GetConfiguration();
    if (!current) {
        LOG_ERROR << "Can't delete policy since no configuration exists!";
        alerter_.RaiseFailureToApplyServicePolicyAlert();
        return ChangePolicyResponse{PolicyChangeResult::NoConfiguration};
    }
    if (!session_->IsSessionStarted()) {
        LOG_ERROR << "Can't delete policy as Tervalis is already disabled!";
        return ChangePolicyResponse{PolicyChangeResult::AlreadyDisabled};
    }
    auto disabled = std::make_shared<Cfg::Tervalis>(*current);
    disabled->Enabled = false;
    updaters_.service.SetConfiguration(std::move(disabled));
    LOG_INFO << "Tervalis plan is successfully deleted";
    return ChangePolicyResponse{PolicyChangeResult::Success};
}

ChangePolicyResponse PolicyRequests::ApplyPlan(const std::optional<std::wstring>& planId, const PolicyPlan& plan)
{
    environment_.SetPlanId(planId ? boost::optional<std::wstring>(*planId) : boost::none);
    const UserLists& lists = lists_.Lists();
    {
        std::lock_guard publishing(publishMutex_);
        const bool complete = updaters_.service.GetConfiguration() && updaters_.fileProtection.GetConfiguration() &&
                              updaters_.selfDefense.GetConfiguration() &&
                              updaters_.cryptominerRules.GetConfiguration() &&
                              lists.blackPath.document.GetConfiguration() &&
                              lists.whitePath.document.GetConfiguration() &&
                              lists.exclusions.document.GetConfiguration() &&
                              lists.backupWhitePath.document.GetConfiguration() &&
                              lists.blackConnection.document.GetConfiguration() &&
                              lists.whiteConnection.document.GetConfiguration();
        if (!complete) {
            LOG_ERROR << "Can't change policy since no configuration exists!";
            alerter_.RaiseFailureToApplyServicePolicyAlert();
            return ChangePolicyResponse{PolicyChangeResult::NoConfiguration};
        }
        const bool sessionStarted = session_->IsSessionStarted();
        ApplyPolicyToServiceSettings(planId, plan, sessionStarted);

        if (auto copy = CopyOf(updaters_.fileProtection); Protocol::ApplyPolicyToFileProtection(*copy, plan)) {
            updaters_.fileProtection.SetConfiguration(std::move(copy));
        }
        if (auto copy = CopyOf(updaters_.selfDefense); Protocol::ApplyPolicyToSelfDefense(*copy, plan)) {
            updaters_.selfDefense.SetConfiguration(std::move(copy));
        }
        if (plan.CryptominingProtectionEnabled) {
            if (auto copy = CopyOf(updaters_.cryptominerRules); Protocol::ApplyPolicyToCryptominerRules(*copy, plan)) {
                updaters_.cryptominerRules.SetConfiguration(std::move(copy));
            }
        }
    }
    if (!ReplaceUserLists(plan)) {
        LOG_ERROR << "Can't change policy since a user list could not be saved!";
        alerter_.RaiseFailureToApplyServicePolicyAlert();
        return ChangePolicyResponse{PolicyChangeResult::NoConfiguration};
    }
    return ChangePolicyResponse{PolicyChangeResult::Success};
}

void PolicyRequests::ApplyPolicyToServiceSettings(const std::optional<std::wstring>& planId, const PolicyPlan& plan,
                                                  bool sessionStarted)
{
    auto copy = CopyOf(updaters_.service);
    bool changed = Protocol::ApplyPolicyToServiceSettings(*copy, plan, planId);
    if (plan.NetworkClientProtectionEnabled &&
        !SameFolder(copy->RecoveredFilesFolder, plan.NetworkClientProtectionRestorePath)) {
        ApplyRestorePath(*copy, plan, sessionStarted, changed);
    }
    if (!sessionStarted) {
        copy->Enabled = true;
        updaters_.service.SetConfiguration(std::move(copy));
    } else if (changed) {
        updaters_.service.SetConfiguration(std::move(copy));
    }
}

void PolicyRequests::ApplyRestorePath(Cfg::Tervalis& settings, const PolicyPlan& plan, bool sessionStarted,
                                      bool& changed)
{
    const std::wstring& folder = plan.NetworkClientProtectionRestorePath;
    if (!IsValidRecoveredFilesFolder(folder, Platform::Volumes::VolumeProbe(volumeSources_))) {
        LOG_WARNING << "Trying to add invalid network recovery path '" << EscapedUtf8(folder) << "'.";
        alerter_.RaiseInvalidNetworkRecoveryPathAlert(Platform::Text::WideToUtf8(folder));
        return;
    }
    settings.RecoveredFilesFolder = Common::StrictWideToUtf8(folder);
    if (sessionStarted) {
        // The session takes a new folder only when it starts: stop it, then start it again.
        auto stopped = std::make_shared<Cfg::Tervalis>(settings);
        stopped->Enabled = false;
        updaters_.service.SetConfiguration(std::move(stopped));
        settings.Enabled = true;
        changed = true;
    }
}

bool PolicyRequests::IsSupportedBlackListPath(const std::wstring& path)
{
    if (IsNetworkPath(path) || IsInvalidPath(path) || !lists_.CanBeBlackListed(path)) {
        LOG_WARNING << "Trying to add unsupported black list path '" << EscapedUtf8(path) << "'.";
        alerter_.RaiseUnsupportedBlackListPathAlert(Platform::Text::WideToUtf8(path));
        return false;
    }
    return true;
}

bool PolicyRequests::ReplaceUserLists(const PolicyPlan& plan)
{
    const UserLists& lists = lists_.Lists();
    const std::vector<std::wstring> whitePaths = ResolvedPaths(plan.ProcessWhitelist);
    const bool black = ReplacePathList(plan.ProcessBlacklist, lists.blackPath, [&](const std::wstring& path) {
        if (!IsSupportedBlackListPath(path)) {
            return false;
        }
        // White wins: a path on both lists of the plan goes only on the white list.
        return std::none_of(whitePaths.begin(), whitePaths.end(),
                            [&path](const std::wstring& white) { return Platform::Text::EqualsNoCase(white, path); });
    });
    if (!black) {
        return false;
    }
    auto validPath = [](const char* listName) {
        return [listName](const std::wstring& path) {
            if (IsNetworkPath(path) || IsInvalidPath(path)) {
                LOG_WARNING << "Not adding invalid path '" << EscapedUtf8(path) << "' to " << listName << ".";
                return false;
            }
            return true;
        };
    };
    if (!ReplacePathList(plan.ProcessWhitelist, lists.whitePath, validPath("white list")) ||
        !ReplacePathList(plan.UnmonitoredFilelist, lists.exclusions, validPath("unmonitored file list"))) {
        return false;
    }
    if (plan.BackupProtectionWhitelistEnabled &&
        !ReplacePathList(plan.BackupProtectionWhitelist, lists.backupWhitePath,
                         validPath("back up protection white list"))) {
        return false;
    }
    if (plan.NetworkServerProtectionEnabled) {
        return ReplaceConnectionList(plan.ConnectionBlacklist, lists.blackConnection) &&
               ReplaceConnectionList(plan.ConnectionWhitelist, lists.whiteConnection);
    }
    return true;
}

GetPolicyResponse PolicyRequests::Handle(const GetPolicyRequest&)
{
    if (!session_->IsSessionStarted()) {
        return GetPolicyResponse{std::nullopt};
    }
    const UserLists& lists = lists_.Lists();
    return cache_.Read([&](const CachedSettings::State& state) {
        return GetPolicyResponse{PolicyPlan{
            lists.backupWhitePath.list.GetItems(),
            lists.blackPath.list.GetItems(),
            lists.exclusions.list.GetItems(),
            lists.whitePath.list.GetItems(),
            lists.blackConnection.list.GetItems(),
            lists.whiteConnection.list.GetItems(),
            CryptominerAction({state.cryptominerWaitForUserAction, state.cryptominerAutoTerminate}),
            FileProtectionAction(
                {state.fileProtectionWaitForUserAction, state.fileProtectionAutoTerminate, state.autoFileRestore}),
            state.backupAlertEnabled,
            state.backupProtectionEnabled,
            state.backupProtectionWhitelistEnabled,
            engine_.IsConfigured(),
            session_->IsFileProtectionEnabled(),
            session_->IsNetworkFileProtectionEnabled(),
            session_->IsSelfDefenseEnabled(),
            session_->IsFileServerProtectionEnabled(),
            passwordProtector_.IsPasswordProtectionEnabled(),
            state.recoveredFilesFolder,
            passwordProtector_.GetPasswordHash(),
        }};
    });
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
