/*
 * Copies the values of a policy plan into settings documents and reports whether any field ended
 * up different. Each function works in place on the document it is given, and all of them go
 * through one helper that compares before it writes. Detection actions are first turned into flags
 * by the shared tables, so a document stores flags and not the action itself.
 */
#include "protocol/handler/PolicyDocuments.h"

#include "protocol/handler/DetectionActions.h"

#include "common/encoding/StrictUtf8.h"

namespace Morvane::Dravik::Tervalis::Protocol {
namespace {

// Sets the field to the value; true when it held another one (or none).
template <class T, class V>
bool Assign(T& field, const V& value)
{
    // For an optional field, no value differs from every value: storing false in an empty one
    // counts as a change, and applying the same plan again does not.
    if (field == value) {
        return false;
    }
    field = value;
    return true;
}

}  // namespace

bool ApplyPolicyToServiceSettings(Cfg::Tervalis& settings, const PolicyPlan& plan,
                                  const std::optional<std::wstring>& planId)
{
    bool changed = false;
    // Without a plan id the stored one stays as it is and does not count as a change.
    if (planId) {
        changed |= Assign(settings.PlanId, std::optional<std::string>(Common::StrictWideToUtf8(*planId)));
    }
    // The |= operator always evaluates its right side. Joining the calls with || would stop at the
    // first change and leave the later fields unwritten.
    changed |= Assign(settings.CryptominingProtection, plan.CryptominingProtectionEnabled);
    changed |= Assign(settings.NetworkFileProtection, plan.NetworkClientProtectionEnabled);
    changed |= Assign(settings.FileServerProtection, plan.NetworkServerProtectionEnabled);
    return changed;
}

bool ApplyPolicyToFileProtection(Protection::Cfg::FileProtection& settings, const PolicyPlan& plan)
{
    const FileProtectionActionFlags flags = ToFileProtectionFlags(plan.RansomwareActionOnDetection);
    // The flag is wrapped in an optional, so a document that left it out gets an explicit value,
    // even when that value is false.
    bool changed = Assign(settings.WaitForUserAction, std::optional<bool>(flags.waitForUserAction));
    changed |= Assign(settings.AutoTerminate, flags.autoTerminate);
    changed |= Assign(settings.AutoFileRestore, flags.autoFileRestore);
    changed |= Assign(settings.Enabled, plan.FileProtectionEnabled);
    return changed;
}

bool ApplyPolicyToSelfDefense(Protection::Cfg::SelfDefense& settings, const PolicyPlan& plan)
{
    bool changed = Assign(settings.BackupAlertEnabled, std::optional<bool>(plan.BackupAlertEnabled));
    changed |= Assign(settings.BackupProtectionEnabled, plan.BackupProtectionEnabled);
    changed |= Assign(settings.BackupProtectionWhitelistEnabled, plan.BackupProtectionWhitelistEnabled);
    changed |= Assign(settings.Enabled, plan.SelfDefenseEnabled);
    if (settings.PasswordProtection) {
        changed |= Assign(settings.PasswordProtection->PasswordProtectionEnabled, plan.PasswordProtectionEnabled);
        // The plan's hash replaces the stored one even when the plan carries none, so such a plan
        // clears an existing hash.
        changed |= Assign(settings.PasswordProtection->UninstallationPasswordHash, plan.UninstallerPasswordHash);
    } else if (plan.PasswordProtectionEnabled || plan.UninstallerPasswordHash) {
        // A section that did not exist before is a change in itself, so no comparison is made.
        // When the plan has neither the switch nor a hash, the section stays absent and the
        // document is not rewritten for it.
        settings.PasswordProtection = Protection::Cfg::PasswordProtection{plan.PasswordProtectionEnabled,
                                                                          plan.UninstallerPasswordHash};
        changed = true;
    }
    return changed;
}

bool ApplyPolicyToCryptominerRules(CryptominingProtection::Rules::Cfg::CryptominerRules& rules,
                                   const PolicyPlan& plan)
{
    // AlertTerminateRecover gives {false, false} here, so both flags are written as false, the
    // same as for Alert.
    const CryptominerActionFlags flags = ToCryptominerFlags(plan.CryptominingActionOnDetection);
    bool changed = Assign(rules.WaitForUserAction, std::optional<bool>(flags.waitForUserAction));
    changed |= Assign(rules.AutoTerminate, flags.autoTerminate);
    return changed;
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
