#pragma once

// The update payload of vendor protection (root element "Update", schema
// "protection/vendor_protection_update.xsd"): the complete new vendor list.

#include "config/settings/BoundTypeFunctions.h"
#include "config/types/Update.h"
#include "config/settings/VendorTypes.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::Protection::Cfg {

class VendorProtectionUpdate final : public FamilyClass<VendorProtectionUpdate, Tervalis::Cfg::Update> {
public:
    Vpc::RestrictionAccessMap RestrictionAccessMap;

    static constexpr std::string_view TypeName = "VendorProtectionUpdate";
    static constexpr std::string_view DocumentSchema = "protection/vendor_protection_update.xsd";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("RestrictionAccessMap", &VendorProtectionUpdate::RestrictionAccessMap)};
    }
};

MORVANE_BOUND_TYPE_FUNCTIONS(VendorProtectionUpdate, VendorProtectionUpdate)

}  // namespace Morvane::Dravik::Tervalis::Protection::Cfg

// The family's virtual operations, and the member readers and writers behind them, are
// compiled once, in Update.cpp, rather than in every file that makes one of its objects.
namespace Morvane::Dravik {
extern template class FamilyClass<Tervalis::Protection::Cfg::VendorProtectionUpdate, Tervalis::Cfg::Update>;
}  // namespace Morvane::Dravik
