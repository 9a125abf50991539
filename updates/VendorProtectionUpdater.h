#pragma once

// The updater of the vendor-protection settings ("vendor_protection.xml").
//
// Payload: VendorProtectionUpdate, the complete new vendor list ("Updater is updating <n>
// vendors.." at info); Enabled stays. Old field, carried when the retain-old-fields flag is
// set: Enabled.

#include <optional>
#include <string>

#include "config/settings/VendorProtection.h"
#include "config/settings/VendorProtectionUpdate.h"
#include "updates/SettingsUpdater.h"

namespace Morvane::Dravik::Tervalis {
// The updater's bases are compiled once, in VendorProtectionUpdater.cpp.
extern template class XMLUpdater<Protection::Cfg::VendorProtection>;
extern template class XMLFileUpdater<Protection::Cfg::VendorProtection>;
extern template class SettingsUpdater<Protection::Cfg::VendorProtection, Protection::Cfg::VendorProtectionUpdate>;
}  // namespace Morvane::Dravik::Tervalis

namespace Morvane::Dravik::Tervalis::Protection {

class VendorProtectionUpdater final
    : public SettingsUpdater<Cfg::VendorProtection, Cfg::VendorProtectionUpdate> {
public:
    VendorProtectionUpdater(std::wstring filePath, std::unique_ptr<DefaultXMLInterface> defaultSource,
                            const EncryptorFactoryInterface& encryptorFactory);

    bool LoadOldConfigFields(const std::string& text) override;
    void ApplyOldConfigFields() override;

protected:
    std::unique_ptr<Cfg::VendorProtection> ApplyUpdate(const Cfg::VendorProtection& current,
                                                       const Cfg::VendorProtectionUpdate& payload) override;

private:
    std::optional<bool> enabled_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
