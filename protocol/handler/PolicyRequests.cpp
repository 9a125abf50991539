/*
 * Turns a policy plan into changed settings documents and user lists, and reads the plan in force
 * back out of the running state. A change goes through fixed stages under the publish mutex: check
 * that every document exists, save the lists, save the settings, put all saved files in place
 * inside the nested list changes, then publish the settings. A failure at any of these stages ends
 * in the same NoConfiguration answer with an alert, and before the publishing starts nothing has
 * to be withdrawn from subscribers. Switching the service off is a shorter path that changes one
 * field of the service document.
 */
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

// A policy is worked into a private copy, because the document returned by GetConfiguration is
// shared with whoever else holds it. The pointer is dereferenced unchecked: ApplyPlan must have
// found the configuration present, under the same hold of the publish mutex, before anything here
// runs.
template <class Document>
std::shared_ptr<Document> CopyOf(XMLUpdaterInterface<Document>& updater)
{
    return std::make_shared<Document>(*updater.GetConfiguration());
}

// Element by element, letter case counting.
bool SameFolder(const std::optional<std::string>& current, const std::wstring& folder)
{
    // With no folder set yet the answer is false, so the plan's folder counts as new. Because case
    // counts, going from D:\Back to D:\back is a change too, and restarts a running session.
    return current && Platform::Paths::PathElements(Common::Utf8ToWide(*current)) == Platform::Paths::PathElements(folder);
}

// Flattens the items in plan order. An item may give several paths when its variable part has
// several values, so the result can be longer than the list it came from.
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

std::optional<ListReplacement> PreparePathList(const PolicyPlan::List& items, const UserPathList& list,
                                               const std::function<bool(const std::wstring&)>& validator)
{
    std::vector<std::wstring> accepted;
    // The validator sees resolved paths, not plan items, so one item can have some of its paths
    // accepted and others refused.
    for (std::wstring& path : ResolvedPaths(items)) {
        if (validator(path)) {
            accepted.push_back(std::move(path));
        }
    }
    // Runs with an empty vector too: a plan list that is empty, or whose paths are all refused,
    // asks for an empty list and does not mean that the old entries stay.
    return PrepareReplacement(accepted, Cfg::FilterReason::MANUAL, list);
}

PolicyRequests::PolicyRequests(PolicySettingsUpdaters updaters, ListRequests& lists,
                               std::shared_ptr<Protection::SessionInterface> session,
                               Protection::PasswordProtectorInterface& passwordProtector,
                               CryptominingProtection::EngineInterface& engine, UserAlerterInterface& alerter,
                               EnvironmentInfoProviderInterface& environment, CachedSettings& cache,
                               std::recursive_mutex& publishMutex, RecoveredFolderRules folderRules,
                               FileSetReplacement placement)
    : updaters_(updaters),
      lists_(lists),
      session_(std::move(session)),
      passwordProtector_(passwordProtector),
      engine_(engine),
      alerter_(alerter),
      environment_(environment),
      cache_(cache),
      publishMutex_(publishMutex),
      folderRules_(std::move(folderRules)),
      placement_(std::move(placement))
{
}

ChangePolicyResponse PolicyRequests::Handle(const ChangePolicyRequest& request)
{
    // A request without a plan means switching off. The plan id is not touched on this way, unlike
    // in DeletePolicy below.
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
    // Held from reading the document to publishing its copy, so a change published by another
    // thread in between cannot be overwritten with older values.
    std::lock_guard publishing(publishMutex_);
    const std::shared_ptr<Cfg::Tervalis> current = updaters_.service.GetConfiguration();
    if (!current) {
        LOG_ERROR << "Can't delete policy since no configuration exists!";
        alerter_.RaiseFailureToApplyServicePolicyAlert();
        return ChangePolicyResponse{PolicyChangeResult::NoConfiguration};
    }
    // An already stopped session is answered without an alert: nothing failed to apply, there was
    // just nothing to switch off.
    if (!session_->IsSessionStarted()) {
        LOG_ERROR << "Can't delete policy as Tervalis is already disabled!";
        return ChangePolicyResponse{PolicyChangeResult::AlreadyDisabled};
    }
    // Only Enabled differs from the current document. The other settings stay, so a later plan
    // starts from them.
    auto disabled = std::make_shared<Cfg::Tervalis>(*current);
    disabled->Enabled = false;
    // A false result means the disabled copy was not saved. The caller gets the same answer as for
    // a missing configuration, and only the log tells the two apart.
    if (!updaters_.service.SetConfigurationIfSaved(std::move(disabled))) {
        LOG_ERROR << "Can't delete policy since the settings could not be saved!";
        alerter_.RaiseFailureToApplyServicePolicyAlert();
        return ChangePolicyResponse{PolicyChangeResult::NoConfiguration};
    }
    LOG_INFO << "Tervalis plan is successfully deleted";
    return ChangePolicyResponse{PolicyChangeResult::Success};
}

ChangePolicyResponse PolicyRequests::ApplyPlan(const std::optional<std::wstring>& planId, const PolicyPlan& plan)
{
    // Kept for the two failure exits that come after the plan id has been changed below.
    const boost::optional<std::wstring> previousPlanId = environment_.GetPlanId();
    const UserLists& lists = lists_.Lists();
    // Declared outside the locked block, so the replacements are destroyed after the publish mutex
    // is released, on the early returns as well.
    std::optional<std::vector<ListReplacement>> replacements;
    {
        std::lock_guard publishing(publishMutex_);
        // All ten documents are required, even those this plan leaves alone, such as the
        // cryptominer rules when their protection is off. The later steps copy the settings
        // documents without checking for null, and rely on this test.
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
        // Every changed document, the lists' and the settings', is saved before any is put in
        // place or published, so a document that cannot be saved leaves all of them as they were.
        replacements = PrepareUserLists(plan);
        // The plan id has not been changed yet, so this exit has nothing to put back.
        if (!replacements) {
            LOG_ERROR << "Can't change policy since a user list could not be saved!";
            alerter_.RaiseFailureToApplyServicePolicyAlert();
            return ChangePolicyResponse{PolicyChangeResult::NoConfiguration};
        }
        // From here on each failure exit must restore previousPlanId. A plan without an id clears
        // the one that was set.
        environment_.SetPlanId(planId ? boost::optional<std::wstring>(*planId) : boost::none);
        // The session state is read once and handed down, so the choice between starting,
        // restarting and leaving the session alone rests on one answer.
        std::optional<StagedDocuments> staged = StagePolicySettings(planId, plan, session_->IsSessionStarted());
        if (!staged) {
            environment_.SetPlanId(previousPlanId);
            LOG_ERROR << "Can't change policy since the settings could not be saved!";
            alerter_.RaiseFailureToApplyServicePolicyAlert();
            return ChangePolicyResponse{PolicyChangeResult::NoConfiguration};
        }
        // Every list is changed, each inside the one before; the innermost puts every saved file
        // in place as one set, so that a rename that fails puts every list back with nothing sent.
        // The settings are published once all of it is kept: their session start pushes the lists.
        const auto putInPlace = [&] {
            // Collects plain pointers; the files stay owned by the staged documents and the
            // replacements, which both live past this call. A document with no saved file is
            // skipped.
            std::vector<StagedFileContents*> files;
            for (const std::unique_ptr<StagedConfiguration>& document : *staged) {
                if (StagedFileContents* file = document->SavedFile()) {
                    files.push_back(file);
                }
            }
            for (ListReplacement& replacement : *replacements) {
                if (StagedFileContents* file = replacement.SavedFile()) {
                    files.push_back(file);
                }
            }
            return placement_.PutInPlace(files);
        };
        // False covers a failed rename as well as a list change that did not go through. The
        // staged settings are then dropped without Commit, so no subscriber sees them.
        if (!ApplyNested(*replacements, 0, putInPlace)) {
            environment_.SetPlanId(previousPlanId);
            LOG_ERROR << "Can't change policy since its documents could not be put in place!";
            alerter_.RaiseFailureToApplyServicePolicyAlert();
            return ChangePolicyResponse{PolicyChangeResult::NoConfiguration};
        }
        // The order matters: when a new restore folder needs a restart, the service document that
        // stops the session comes before the one that starts it.
        for (const std::unique_ptr<StagedConfiguration>& document : *staged) {
            // In place already: this publishes.
            document->Commit();
        }
    }
    return ChangePolicyResponse{PolicyChangeResult::Success};
}

bool PolicyRequests::ApplyNested(std::vector<ListReplacement>& replacements, std::size_t next,
                                 const std::function<bool()>& keep)
{
    // With replacements A, B and C the calls nest as A.Apply, B.Apply, C.Apply, keep, so keep runs
    // while all three changes are open. Its result goes back as the return value of C's callback,
    // then B's, then A's. With no replacements keep runs directly.
    if (next == replacements.size()) {
        return keep();
    }
    return replacements[next].Apply([&] { return ApplyNested(replacements, next + 1, keep); });
}

std::optional<PolicyRequests::StagedDocuments> PolicyRequests::StagePolicySettings(
    const std::optional<std::wstring>& planId, const PolicyPlan& plan, bool sessionStarted)
{
    StagedDocuments staged;
    bool saved = true;
    // After the first document that cannot be saved the rest are not staged. The ones staged
    // before it are released when the function returns nothing, since Commit is never called on
    // them.
    const auto stage = [&](auto& updater, auto document) {
        if (saved) {
            std::unique_ptr<StagedConfiguration> next = updater.StageConfiguration(std::move(document));
            saved = next != nullptr;
            if (next) {
                staged.push_back(std::move(next));
            }
        }
    };
    // Gives zero, one or two documents. With two, both are staged on the same updater and wait
    // there to be committed one after the other.
    for (std::shared_ptr<Cfg::Tervalis>& document : ApplyPolicyToServiceSettings(planId, plan, sessionStarted)) {
        stage(updaters_.service, std::move(document));
    }
    // A copy is staged only when the plan really changed it, so an unchanged document is neither
    // saved nor published again. The two blocks below follow the same rule.
    if (auto copy = CopyOf(updaters_.fileProtection); Protocol::ApplyPolicyToFileProtection(*copy, plan)) {
        stage(updaters_.fileProtection, std::move(copy));
    }
    if (auto copy = CopyOf(updaters_.selfDefense); Protocol::ApplyPolicyToSelfDefense(*copy, plan)) {
        stage(updaters_.selfDefense, std::move(copy));
    }
    // With the protection off in the plan, the rules document keeps its present actions.
    if (plan.CryptominingProtectionEnabled) {
        if (auto copy = CopyOf(updaters_.cryptominerRules); Protocol::ApplyPolicyToCryptominerRules(*copy, plan)) {
            stage(updaters_.cryptominerRules, std::move(copy));
        }
    }
    if (!saved) {
        return std::nullopt;
    }
    return staged;
}

std::vector<std::shared_ptr<Cfg::Tervalis>> PolicyRequests::ApplyPolicyToServiceSettings(
    const std::optional<std::wstring>& planId, const PolicyPlan& plan, bool sessionStarted)
{
    std::vector<std::shared_ptr<Cfg::Tervalis>> documents;
    auto copy = CopyOf(updaters_.service);
    // The qualifier is needed: the member function of the same name would otherwise hide the free
    // one.
    bool changed = Protocol::ApplyPolicyToServiceSettings(*copy, plan, planId);
    // The order of the conditions carries meaning. ApplyRestorePath writes the folder into the
    // copy, so it must run for a stopped session too, and sessionStarted comes last. A refused
    // folder ends the chain, leaving the old folder while the plan's other changes still go ahead.
    if (plan.NetworkClientProtectionEnabled &&
        !SameFolder(copy->RecoveredFilesFolder, plan.NetworkClientProtectionRestorePath) &&
        ApplyRestorePath(*copy, plan) && sessionStarted) {
        // The session takes a new folder only when it starts: stop it, then start it again.
        auto stopped = std::make_shared<Cfg::Tervalis>(*copy);
        stopped->Enabled = false;
        documents.push_back(std::move(stopped));
        copy->Enabled = true;
        changed = true;
    }
    // Applying a plan switches a stopped service on, so one document is published even when the
    // plan changed nothing else.
    if (!sessionStarted) {
        copy->Enabled = true;
        documents.push_back(std::move(copy));
    } else if (changed) {
        documents.push_back(std::move(copy));
    }
    return documents;
}

bool PolicyRequests::ApplyRestorePath(Cfg::Tervalis& settings, const PolicyPlan& plan)
{
    const std::wstring& folder = plan.NetworkClientProtectionRestorePath;
    // A refusal does not fail the plan: the caller goes on with the folder already in the
    // settings.
    if (!IsValidRecoveredFilesFolder(folder, folderRules_)) {
        LOG_WARNING << "Trying to add invalid network recovery path '" << EscapedUtf8(folder) << "'.";
        alerter_.RaiseInvalidNetworkRecoveryPathAlert(Platform::Text::WideToUtf8(folder));
        return false;
    }
    settings.RecoveredFilesFolder = Common::StrictWideToUtf8(folder);
    return true;
}

bool PolicyRequests::IsSupportedBlackListPath(const std::wstring& path)
{
    // A path must pass all three tests. A refusal raises an alert besides the warning, while paths
    // refused for the other lists are only logged; either way the path is left out and the plan
    // goes on.
    if (IsNetworkPath(path) || IsInvalidPath(path) || !lists_.CanBeBlackListed(path)) {
        LOG_WARNING << "Trying to add unsupported black list path '" << EscapedUtf8(path) << "'.";
        alerter_.RaiseUnsupportedBlackListPathAlert(Platform::Text::WideToUtf8(path));
        return false;
    }
    return true;
}

std::optional<std::vector<ListReplacement>> PolicyRequests::PrepareUserLists(const PolicyPlan& plan)
{
    const UserLists& lists = lists_.Lists();
    std::vector<ListReplacement> replacements;
    bool saved = true;
    // Returns whether everything so far was saved, not just this replacement, so the calls below
    // can be chained with && and stop at the first failure.
    const auto keep = [&](std::optional<ListReplacement> replacement) {
        saved = saved && replacement.has_value();
        if (replacement) {
            replacements.push_back(std::move(*replacement));
        }
        return saved;
    };
    // Resolved before comparing, so that an item written with a variable on one list matches the
    // spelled-out path on the other.
    const std::vector<std::wstring> whitePaths = ResolvedPaths(plan.ProcessWhitelist);
    // The support test runs first, so an unsupported path raises its alert even when the white
    // list names it too. Case does not count in the comparison: C:\App\x.exe on the black list is
    // dropped when the white list has c:\app\X.EXE.
    const bool black = keep(PreparePathList(plan.ProcessBlacklist, lists.blackPath, [&](const std::wstring& path) {
        if (!IsSupportedBlackListPath(path)) {
            return false;
        }
        // White wins: a path on both lists of the plan goes only on the white list.
        return std::none_of(whitePaths.begin(), whitePaths.end(),
                            [&path](const std::wstring& white) { return Platform::Text::EqualsNoCase(white, path); });
    }));
    // Builds a validator that names its list in the warning. The name is captured as a pointer,
    // which is enough because the callers pass string literals.
    auto validPath = [](const char* listName) {
        return [listName](const std::wstring& path) {
            if (IsNetworkPath(path) || IsInvalidPath(path)) {
                LOG_WARNING << "Not adding invalid path '" << EscapedUtf8(path) << "' to " << listName << ".";
                return false;
            }
            return true;
        };
    };
    // The backup white list is replaced only when the plan enables it; otherwise the chain ends
    // and that list keeps its entries.
    if (black && keep(PreparePathList(plan.ProcessWhitelist, lists.whitePath, validPath("white list"))) &&
        keep(PreparePathList(plan.UnmonitoredFilelist, lists.exclusions, validPath("unmonitored file list"))) &&
        plan.BackupProtectionWhitelistEnabled) {
        keep(PreparePathList(plan.BackupProtectionWhitelist, lists.backupWhitePath,
                             validPath("back up protection white list")));
    }
    // Tests saved again because the result of the backup list above was not looked at. Connections
    // go in as the plan gives them, with no resolving or validator, and both connection lists stay
    // as they are when network server protection is off.
    if (saved && plan.NetworkServerProtectionEnabled &&
        keep(PrepareReplacement(plan.ConnectionBlacklist, lists.blackConnection))) {
        keep(PrepareReplacement(plan.ConnectionWhitelist, lists.whiteConnection));
    }
    // Returning nothing releases the replacements already prepared, none of which has been
    // applied.
    if (!saved) {
        return std::nullopt;
    }
    return replacements;
}

GetPolicyResponse PolicyRequests::Handle(const GetPolicyRequest&)
{
    // A stopped session gives an empty answer even if lists and cached settings still hold the
    // last plan's values.
    if (!session_->IsSessionStarted()) {
        return GetPolicyResponse{std::nullopt};
    }
    const UserLists& lists = lists_.Lists();
    // The values fill PolicyPlan by position, so this order must follow its fields; two
    // neighbouring flags swapped would still compile. The protection flags come from the session
    // and the engine, so they show what is in effect there and not what a document asks for.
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
