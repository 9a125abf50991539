/*
 * Applies self-defense payloads and carries old switch values over to the fall-back document.
 * AcceptUpdate in the base class reaches ApplyUpdate once the payload has loaded and passed its
 * checks. During loading, LoadOldConfigFields fills the optional members and ApplyOldConfigFields
 * later writes them into the pending document, so the two must run in that order.
 */
#include "updates/SelfDefenseUpdater.h"

#include "config/settings/SettingsDocuments.h"
#include "contracts/protection/paths/ExtendedPathDiff.h"
#include "updates/ConfigurationTokens.h"
#include "updates/TextListDiff.h"

namespace Morvane::Dravik::Tervalis::Protection {

SelfDefenseUpdater::SelfDefenseUpdater(std::wstring filePath, std::unique_ptr<DefaultXMLInterface> defaultSource,
                                       const EncryptorFactoryInterface& encryptorFactory)
    : SettingsUpdater("SelfDefense", std::move(filePath), std::move(defaultSource), encryptorFactory,
                      SelfDefenseNamespaces(), std::string(SelfDefenseDocument.rootElement))
{
}

std::unique_ptr<Cfg::SelfDefense> SelfDefenseUpdater::ApplyUpdate(const Cfg::SelfDefense& current,
                                                                  const Cfg::SelfDefenseUpdate& payload)
{
    auto next = std::make_unique<Cfg::SelfDefense>(current);
    // Enabled and the backup and MBR switches are not assigned below, so they keep the values
    // copied from current.
    next->Version = payload.Version;
    // The differences give up their added entries to the lists, so they are applied from copies.
    auto fileExcludes = payload.Files.Excludes;
    auto fileIncludes = payload.Files.Includes;
    ApplyExtendedPathDiff(next->Files.Exclude, fileExcludes);
    ApplyExtendedPathDiff(next->Files.Include, fileIncludes);
    // Additions go in before removals: Image {a, b} with Add {c} and Remove {b, c} ends as {a}.
    ApplyTextDiff(next->Processes.Image, payload.Processes);
    ApplyTextDiff(next->Registry.Key, payload.RegistryKeys);
    ApplyTextDiff(next->Registry.Value, payload.RegistryValues);
    next->CollectTelemetry = payload.CollectTelemetry;
    return next;
}

bool SelfDefenseUpdater::LoadOldConfigFields(const std::string& text)
{
    // Returning false makes LoadConfigurationFile skip ApplyOldConfigFields.
    if (!RetainOldFields()) {
        return false;
    }
    // The text deciphered but did not load as a document, so its values are looked up among plain
    // tokens instead of through the XML binding.
    const auto tokens = SplitTokens(text);
    enabled_ = FindBooleanTokenValue(tokens, {"Enabled"});
    backupProtectionEnabled_ = FindBooleanTokenValue(tokens, {"BackupEnabled", "BackupProtectionEnabled"});
    backupProtectionWhitelistEnabled_ = FindBooleanTokenValue(tokens, {"BackupProtectionWhitelistEnabled"});
    mbrProtectionEnabled_ = FindBooleanTokenValue(tokens, {"MBREnabled", "MBRProtectionEnabled"});
    return true;
}

void SelfDefenseUpdater::ApplyOldConfigFields()
{
    if (!RetainOldFields()) {
        return;
    }
    ModifyPending([this](Cfg::SelfDefense& pending) {
        // The test is for presence, not for the value: a stored false still overrides the
        // fall-back, while an empty optional leaves it alone.
        if (enabled_) pending.Enabled = *enabled_;
        if (backupProtectionEnabled_) pending.BackupProtectionEnabled = *backupProtectionEnabled_;
        if (backupProtectionWhitelistEnabled_) pending.BackupProtectionWhitelistEnabled = *backupProtectionWhitelistEnabled_;
        if (mbrProtectionEnabled_) pending.MBRProtectionEnabled = *mbrProtectionEnabled_;
    });
}

}  // namespace Morvane::Dravik::Tervalis::Protection

namespace Morvane::Dravik::Tervalis {

// The header declares these instantiations extern, so other sources that use the updater link
// against the ones made here.
template class XMLUpdater<Protection::Cfg::SelfDefense>;
template class XMLFileUpdater<Protection::Cfg::SelfDefense>;
template class SettingsUpdater<Protection::Cfg::SelfDefense, Protection::Cfg::SelfDefenseUpdate>;

}  // namespace Morvane::Dravik::Tervalis
