/*
 * Builds the next vendor-protection document from a payload and carries the old Enabled value over
 * to the fall-back. An update replaces the vendor map as a whole instead of merging it. When a
 * stored file does not load, LoadOldConfigFields must run before ApplyOldConfigFields, as the
 * second writes what the first found.
 */
#include "updates/VendorProtectionUpdater.h"

#include "common/logging/Logger.h"
#include "config/settings/SettingsDocuments.h"
#include "updates/ConfigurationTokens.h"

namespace Morvane::Dravik::Tervalis::Protection {

VendorProtectionUpdater::VendorProtectionUpdater(std::wstring filePath,
                                                 std::unique_ptr<DefaultXMLInterface> defaultSource,
                                                 const EncryptorFactoryInterface& encryptorFactory)
    : SettingsUpdater("VendorProtection", std::move(filePath), std::move(defaultSource), encryptorFactory,
                      VendorProtectionNamespaces(), std::string(VendorProtectionDocument.rootElement))
{
}

std::unique_ptr<Cfg::VendorProtection> VendorProtectionUpdater::ApplyUpdate(const Cfg::VendorProtection& current,
                                                                            const Cfg::VendorProtectionUpdate& payload)
{
    // This starts from a new document, not a copy, so a setting that should outlive updates has to
    // be carried over here as Enabled is.
    auto next = std::make_unique<Cfg::VendorProtection>();
    next->Enabled = current.Enabled;
    LOG_INFO << "Updater is updating " << payload.RestrictionAccessMap.VendorAccessMap.size() << " vendors..";
    // Vendors missing from the payload disappear: a map of A and B updated with B and C ends as B
    // and C.
    next->RestrictionAccessMap = payload.RestrictionAccessMap;
    next->Version = payload.Version;
    return next;
}

bool VendorProtectionUpdater::LoadOldConfigFields(const std::string& text)
{
    if (!RetainOldFields()) {
        return false;
    }
    enabled_ = FindBooleanTokenValue(SplitTokens(text), {"Enabled"});
    return true;
}

void VendorProtectionUpdater::ApplyOldConfigFields()
{
    if (!RetainOldFields()) {
        return;
    }
    ModifyPending([this](Cfg::VendorProtection& pending) {
        // With no value found, the fall-back's own Enabled stands.
        if (enabled_) pending.Enabled = *enabled_;
    });
}

}  // namespace Morvane::Dravik::Tervalis::Protection

namespace Morvane::Dravik::Tervalis {

// The header's extern declarations rely on these instantiations.
template class XMLUpdater<Protection::Cfg::VendorProtection>;
template class XMLFileUpdater<Protection::Cfg::VendorProtection>;
template class SettingsUpdater<Protection::Cfg::VendorProtection, Protection::Cfg::VendorProtectionUpdate>;

}  // namespace Morvane::Dravik::Tervalis
