#pragma once

// The updater of the file-protection settings ("file_protection.xml").
//
// Payload: FileProtectionUpdate. AccessTimeIntervalSeconds and MaxAllowedChangeCount replace
// the thresholds only when present; Includes and Excludes change the watched and excluded
// paths; CollectTelemetry and MultiThreadInjectionThreshold are always taken.
// Old fields, carried when the retain-old-fields flag is set: AutoFileRestore, Enabled.

#include <optional>
#include <string>

#include "config/settings/FileProtection.h"
#include "config/settings/FileProtectionUpdate.h"
#include "updates/SettingsUpdater.h"

namespace Morvane::Dravik::Tervalis {
// The updater's bases are compiled once, in FileProtectionUpdater.cpp.
extern template class XMLUpdater<Protection::Cfg::FileProtection>;
extern template class XMLFileUpdater<Protection::Cfg::FileProtection>;
extern template class SettingsUpdater<Protection::Cfg::FileProtection, Protection::Cfg::FileProtectionUpdate>;
}  // namespace Morvane::Dravik::Tervalis

namespace Morvane::Dravik::Tervalis::Protection {

class FileProtectionUpdater final : public SettingsUpdater<Cfg::FileProtection, Cfg::FileProtectionUpdate> {
public:
    FileProtectionUpdater(std::wstring filePath, std::unique_ptr<DefaultXMLInterface> defaultSource,
                          const EncryptorFactoryInterface& encryptorFactory);

    bool LoadOldConfigFields(const std::string& text) override;
    void ApplyOldConfigFields() override;

protected:
    // Refuses a negative AccessTimeIntervalSeconds or MaxAllowedChangeCount: the document holds
    // them unsigned.
    bool IsValidPayload(const Cfg::FileProtectionUpdate& payload) const override;
    std::unique_ptr<Cfg::FileProtection> ApplyUpdate(const Cfg::FileProtection& current,
                                                     const Cfg::FileProtectionUpdate& payload) override;

private:
    std::optional<bool> enabled_;
    std::optional<bool> autoFileRestore_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
