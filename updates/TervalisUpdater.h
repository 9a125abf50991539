#pragma once

// The updater of the service-wide settings ("tervalis.xml").
//
// Payload: TervalisUpdate; a TelemetryQuentaConfigPath in it replaces the one of Metrics
// ("Updating quenta config path" at warning); nothing else changes but the Version.
// Old fields, carried into the fall-back from a stored file that no longer validates whatever
// the retain-old-fields flag says: Enabled, RemovableDriveProtection, NetworkFileProtection,
// RecoveredFilesFolder, CryptominingProtection, AuthenticationRequired.

#include <optional>
#include <string>

#include "config/settings/Tervalis.h"
#include "config/settings/TervalisUpdate.h"
#include "updates/SettingsUpdater.h"

namespace Morvane::Dravik::Tervalis {

// The updater's bases are compiled once, in TervalisUpdater.cpp.
extern template class XMLUpdater<Cfg::Tervalis>;
extern template class XMLFileUpdater<Cfg::Tervalis>;
extern template class SettingsUpdater<Cfg::Tervalis, Cfg::TervalisUpdate>;

class TervalisUpdater final : public SettingsUpdater<Cfg::Tervalis, Cfg::TervalisUpdate> {
public:
    TervalisUpdater(std::wstring filePath, std::unique_ptr<DefaultXMLInterface> defaultSource,
                    const EncryptorFactoryInterface& encryptorFactory);

    bool LoadOldConfigFields(const std::string& text) override;
    void ApplyOldConfigFields() override;

protected:
    std::unique_ptr<Cfg::Tervalis> ApplyUpdate(const Cfg::Tervalis& current, const Cfg::TervalisUpdate& payload) override;

private:
    std::optional<bool> enabled_;
    std::optional<bool> removableDriveProtection_;
    std::optional<bool> networkFileProtection_;
    std::optional<bool> cryptominingProtection_;
    std::optional<bool> authenticationRequired_;
    std::optional<std::string> recoveredFilesFolder_;
};

}  // namespace Morvane::Dravik::Tervalis
