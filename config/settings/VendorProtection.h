/*
 * Keeps the on/off switch, the version and the vendor list of vendor protection in one plain value
 * type and pairs each with an XML element name for loading and saving.
 */
#pragma once

// The vendor-protection settings document ("vendor_protection.xml", root element
// "TervalisVendorProtection", schema "protection/vendor_protection.xsd").

#include <cstdint>

#include "config/settings/BoundTypeFunctions.h"
#include "config/settings/VendorTypes.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::Protection::Cfg {

class VendorProtection {
public:
    bool Enabled{};
    Vpc::RestrictionAccessMap RestrictionAccessMap;
    std::uint32_t Version{};

    static constexpr std::string_view TypeName = "VendorProtection";
    static constexpr std::string_view DocumentSchema = "protection/vendor_protection.xsd";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        // Each name is paired with its own member pointer, so this order, Version first, need not
        // follow the field order above, where Version is declared last.
        return std::tuple{Member("Version", &VendorProtection::Version), Member("Enabled", &VendorProtection::Enabled),
                          Member("RestrictionAccessMap", &VendorProtection::RestrictionAccessMap)};
    }
    friend bool operator==(const VendorProtection&, const VendorProtection&) = default;
};

MORVANE_BOUND_TYPE_FUNCTIONS(VendorProtection, VendorProtection)

}  // namespace Morvane::Dravik::Tervalis::Protection::Cfg
