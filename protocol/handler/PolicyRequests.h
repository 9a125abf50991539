#pragma once

// The request handler's policy operations: ChangePolicy spreads a plan over the service-wide,
// file-protection, self-defense and cryptominer-rules documents and replaces the user lists;
// DeletePolicy (and a ChangePolicy without a plan) switches the service off; GetPolicy reads
// the plan back from the cached settings, the session, the engine, the lists and the password
// protector.
//
//   policy.Handle(ChangePolicyRequest{L"plan-7", plan});   // Success, or NoConfiguration
//   policy.Handle(GetPolicyRequest{});                      // no plan while the session is stopped
//
// Threads: all three run on the management server's list queue, never together with a list
// change. A settings document is read, copied, changed and published while the publish mutex is
// held (the HTTP thread's Config and the service executor's settings changes may publish at the
// same time); subscribers of the published documents therefore must not publish settings
// through the handler themselves.
// GetPolicy holds the cache's shared lock while it asks its collaborators.
//
// Whole or nothing, across a death of the service too: the documents of the lists the plan
// replaces and the four settings documents are all saved beside their files first; when one
// cannot be saved (a full or read-only data folder, an item no document can hold) none is, the
// plan id, the settings and every list stay as they were, and the change answers
// NoConfiguration (the route's failure) with the failure-to-apply-policy alert. Then each list
// is changed in memory (what it takes out noted as owed to the driver), each inside the one
// before, and the innermost step puts every saved file in place as one set through the plan's
// journal (`placement`, common/files/FileSetReplacement.h, "PlanInPlace.json" in the data
// folder), which the next start finishes forward, or takes back, before any document is read.
// A rename that fails takes the files already renamed back and every list back with nothing
// sent to the driver, and answers the same failure. Only once every file is in place do the
// lists publish their documents and tell the driver, and then the settings are published. A
// death after the set leaves the plan in force whole at the next start, where each list's
// session start withdraws what the lists owe the driver and pushes what they hold.
// Everything given is borrowed (the session shared) and outlives the object.

#include "protocol/handler/CachedSettings.h"
#include "protocol/handler/ListRequests.h"
#include "protocol/handler/PathChecks.h"
#include "protocol/types/Requests.h"
#include "protocol/types/Responses.h"

#include "contracts/cryptomining/EngineInterface.h"
#include "platform/volumes/VolumeProbe.h"
#include "contracts/protection/session/SessionInterface.h"
#include "contracts/protocol/alerts/UserAlerterInterface.h"
#include "contracts/restoration/environment/EnvironmentInfoProviderInterface.h"
#include "contracts/updates/XMLUpdaterInterface.h"
#include "contracts/updates/password/PasswordProtectorInterface.h"

#include "common/files/FileSetReplacement.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protocol {

// The four settings documents a policy changes.
struct PolicySettingsUpdaters {
    XMLUpdaterInterface<Cfg::Tervalis>& service;
    XMLUpdaterInterface<Protection::Cfg::FileProtection>& fileProtection;
    XMLUpdaterInterface<Protection::Cfg::SelfDefense>& selfDefense;
    XMLUpdaterInterface<CryptominingProtection::Rules::Cfg::CryptominerRules>& cryptominerRules;
};

class PolicyRequests {
public:
    PolicyRequests(PolicySettingsUpdaters updaters, ListRequests& lists,
                   std::shared_ptr<Protection::SessionInterface> session,
                   Protection::PasswordProtectorInterface& passwordProtector,
                   CryptominingProtection::EngineInterface& engine, UserAlerterInterface& alerter,
                   EnvironmentInfoProviderInterface& environment, CachedSettings& cache, std::recursive_mutex& publishMutex,
                   RecoveredFolderRules folderRules, FileSetReplacement placement = {});

    // The plan's journal in the data folder (FileSetReplacement.h).
    static constexpr const wchar_t* JournalFileName = L"PlanInPlace.json";

    ChangePolicyResponse Handle(const ChangePolicyRequest& request);
    ChangePolicyResponse Handle(const DeletePolicyRequest& request);
    GetPolicyResponse Handle(const GetPolicyRequest& request);

private:
    using StagedDocuments = std::vector<std::unique_ptr<StagedConfiguration>>;

    ChangePolicyResponse ApplyPlan(const std::optional<std::wstring>& planId, const PolicyPlan& plan);
    ChangePolicyResponse DisableService();
    // Applies the replacements from `next` on, each inside the one before (ListReplacement::Apply);
    // the innermost runs `keep`.
    static bool ApplyNested(std::vector<ListReplacement>& replacements, std::size_t next,
                            const std::function<bool()>& keep);
    // The changed settings documents of the plan, saved and not yet published, in the order they
    // are to be published; nothing (and nothing saved) when one of them cannot be saved.
    std::optional<StagedDocuments> StagePolicySettings(const std::optional<std::wstring>& planId,
                                                       const PolicyPlan& plan, bool sessionStarted);
    // The service-wide documents to publish, in order: none when nothing changed while the
    // session runs; a copy with Enabled false before the changed one when a new restore folder
    // needs the running session stopped and started again.
    std::vector<std::shared_ptr<Cfg::Tervalis>> ApplyPolicyToServiceSettings(
        const std::optional<std::wstring>& planId, const PolicyPlan& plan, bool sessionStarted);
    // False, with the warning and the alert, when the plan's folder is refused.
    bool ApplyRestorePath(Cfg::Tervalis& settings, const PolicyPlan& plan);
    // The replacements of the lists the plan names, in its order, saved and not yet in force;
    // nothing (and nothing saved) when one of them cannot be saved.
    std::optional<std::vector<ListReplacement>> PrepareUserLists(const PolicyPlan& plan);
    bool IsSupportedBlackListPath(const std::wstring& path);

    PolicySettingsUpdaters updaters_;
    ListRequests& lists_;
    std::shared_ptr<Protection::SessionInterface> session_;
    Protection::PasswordProtectorInterface& passwordProtector_;
    CryptominingProtection::EngineInterface& engine_;
    UserAlerterInterface& alerter_;
    EnvironmentInfoProviderInterface& environment_;
    CachedSettings& cache_;
    std::recursive_mutex& publishMutex_;
    RecoveredFolderRules folderRules_;
    FileSetReplacement placement_;
};

// The replacement of the list by the plan items that the validator accepts (each variable part
// of an item resolved first), with the reason MANUAL (PrepareReplacement): nothing when its
// document could not be saved.
std::optional<ListReplacement> PreparePathList(const PolicyPlan::List& items, const UserPathList& list,
                                               const std::function<bool(const std::wstring&)>& validator);

}  // namespace Morvane::Dravik::Tervalis::Protocol
