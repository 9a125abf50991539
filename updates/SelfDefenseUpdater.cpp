#include "updates/SelfDefenseUpdater.h"

#include <stdexcept>

#include "config/settings/SettingsDocuments.h"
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
    next->Version = payload.Version;
    if (!payload.Files.Excludes.Add.empty() || !payload.Files.Excludes.Remove.empty() ||
        !payload.Files.Includes.Add.empty() || !payload.Files.Includes.Remove.empty()) {
        throw std::runtime_error("path differences cannot be applied by this build");
    }
    ApplyTextDiff(next->Processes.Image, payload.Processes);
    ApplyTextDiff(next->Registry.Key, payload.RegistryKeys);
    ApplyTextDiff(next->Registry.Value, payload.RegistryValues);
    next->CollectTelemetry = payload.CollectTelemetry;
    return next;
}

bool SelfDefenseUpdater::LoadOldConfigFields(const std::string& text)
{
    if (!RetainOldFields()) {
        return false;
    }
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
        if (enabled_) pending.Enabled = *enabled_;
        if (backupProtectionEnabled_) pending.BackupProtectionEnabled = *backupProtectionEnabled_;
        if (backupProtectionWhitelistEnabled_) pending.BackupProtectionWhitelistEnabled = *backupProtectionWhitelistEnabled_;
        if (mbrProtectionEnabled_) pending.MBRProtectionEnabled = *mbrProtectionEnabled_;
    });
}

}  // namespace Morvane::Dravik::Tervalis::Protection
