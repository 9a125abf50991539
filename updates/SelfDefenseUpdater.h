#pragma once

// The updater of the self-defense settings ("self_defense.xml").
//
// Payload: SelfDefenseUpdate. Files Includes and Excludes change the guarded and excluded
// paths; Processes, RegistryKeys and RegistryValues change the protected images, keys and
// values (TextListDiff.h); CollectTelemetry is taken.
// Old fields, carried when the retain-old-fields flag is set: Enabled, BackupProtectionEnabled
// ("BackupEnabled" in older files), BackupProtectionWhitelistEnabled, MBRProtectionEnabled
// ("MBREnabled" in older files).

#include <optional>
#include <string>

#include "config/settings/SelfDefense.h"
#include "config/settings/SelfDefenseUpdate.h"
#include "updates/SettingsUpdater.h"

namespace Morvane::Dravik::Tervalis {
// The updater's bases are compiled once, in SelfDefenseUpdater.cpp.
extern template class XMLUpdater<Protection::Cfg::SelfDefense>;
extern template class XMLFileUpdater<Protection::Cfg::SelfDefense>;
extern template class SettingsUpdater<Protection::Cfg::SelfDefense, Protection::Cfg::SelfDefenseUpdate>;
}  // namespace Morvane::Dravik::Tervalis

namespace Morvane::Dravik::Tervalis::Protection {

class SelfDefenseUpdater final : public SettingsUpdater<Cfg::SelfDefense, Cfg::SelfDefenseUpdate> {
public:
    SelfDefenseUpdater(std::wstring filePath, std::unique_ptr<DefaultXMLInterface> defaultSource,
                       const EncryptorFactoryInterface& encryptorFactory);

    bool LoadOldConfigFields(const std::string& text) override;
    void ApplyOldConfigFields() override;

protected:
    std::unique_ptr<Cfg::SelfDefense> ApplyUpdate(const Cfg::SelfDefense& current,
                                                  const Cfg::SelfDefenseUpdate& payload) override;

private:
    std::optional<bool> enabled_;
    std::optional<bool> backupProtectionEnabled_;
    std::optional<bool> backupProtectionWhitelistEnabled_;
    std::optional<bool> mbrProtectionEnabled_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
