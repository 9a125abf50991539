#pragma once

// The vendor types of vendor protection (schema "common/vendor_protection_common.xsd"): how a
// vendor's own processes are recognised and which paths and registry items are restricted
// to them. String values are kept as written: neither trimmed nor case-folded.

#include <string>
#include <vector>

#include "config/settings/BoundTypeFunctions.h"
#include "config/types/ExtendedPath.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::Vpc {

// SHA-1 thumbprints of the certificates whose signed processes count as the vendor's own.
struct TrustedThumbprints {
    std::vector<std::string> Thumbprints;

    static constexpr std::string_view TypeName = "TrustedThumbprints";
    static const std::optional<Uri>& Namespace() { return VendorProtectionNamespace(); }
    static constexpr auto BoundMembers() { return std::tuple{Member("Thumbprints", &TrustedThumbprints::Thumbprints)}; }
    friend bool operator==(const TrustedThumbprints&, const TrustedThumbprints&) = default;
};

// Subject names of the certificates whose signed processes count as the vendor's own.
struct TrustedIssuees {
    std::vector<std::string> Name;

    static constexpr std::string_view TypeName = "TrustedIssuees";
    static const std::optional<Uri>& Namespace() { return VendorProtectionNamespace(); }
    static constexpr auto BoundMembers() { return std::tuple{Member("Name", &TrustedIssuees::Name)}; }
    friend bool operator==(const TrustedIssuees&, const TrustedIssuees&) = default;
};

// SHA-1 hashes of process images that count as the vendor's own.
struct TrustedProcessHash {
    std::vector<std::string> Hash;

    static constexpr std::string_view TypeName = "TrustedProcessHash";
    static const std::optional<Uri>& Namespace() { return VendorProtectionNamespace(); }
    static constexpr auto BoundMembers() { return std::tuple{Member("Hash", &TrustedProcessHash::Hash)}; }
    friend bool operator==(const TrustedProcessHash&, const TrustedProcessHash&) = default;
};

// Registry key masks and registry value masks restricted to the vendor.
struct RestrictedRegistry {
    std::vector<std::string> Key;
    std::vector<std::string> Value;

    static constexpr std::string_view TypeName = "RestrictedRegistry";
    static const std::optional<Uri>& Namespace() { return VendorProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Key", &RestrictedRegistry::Key), Member("Value", &RestrictedRegistry::Value)};
    }
    friend bool operator==(const RestrictedRegistry&, const RestrictedRegistry&) = default;
};

// One protected vendor. Copies deeply (paths cloned with their kind); a moved-from record
// is left with empty lists and an empty name.
struct VendorAccessMap {
    std::vector<Cfg::ExtendedPathPtr> RestrictedPath;
    Vpc::RestrictedRegistry RestrictedRegistry;
    Vpc::TrustedIssuees TrustedIssuees;
    Vpc::TrustedProcessHash TrustedProcessHash;
    Vpc::TrustedThumbprints TrustedThumbprints;
    std::string VendorName;

    VendorAccessMap() = default;
    VendorAccessMap(const VendorAccessMap&) = default;
    VendorAccessMap& operator=(const VendorAccessMap&) = default;
    VendorAccessMap(VendorAccessMap&& other) noexcept;
    VendorAccessMap& operator=(VendorAccessMap&& other) noexcept;
    ~VendorAccessMap() = default;

    static constexpr std::string_view TypeName = "VendorAccessMap";
    static const std::optional<Uri>& Namespace() { return VendorProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("VendorName", &VendorAccessMap::VendorName),
                          Member("TrustedThumbprints", &VendorAccessMap::TrustedThumbprints),
                          Member("TrustedIssuees", &VendorAccessMap::TrustedIssuees),
                          Member("TrustedProcessHash", &VendorAccessMap::TrustedProcessHash),
                          Member("RestrictedPath", &VendorAccessMap::RestrictedPath),
                          Member("RestrictedRegistry", &VendorAccessMap::RestrictedRegistry)};
    }
    friend bool operator==(const VendorAccessMap&, const VendorAccessMap&) = default;
};

// The protected vendors, in document order.
struct RestrictionAccessMap {
    std::vector<Vpc::VendorAccessMap> VendorAccessMap;

    static constexpr std::string_view TypeName = "RestrictionAccessMap";
    static const std::optional<Uri>& Namespace() { return VendorProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("VendorAccessMap", &RestrictionAccessMap::VendorAccessMap)};
    }
    friend bool operator==(const RestrictionAccessMap&, const RestrictionAccessMap&) = default;
};

MORVANE_BOUND_TYPE_FUNCTIONS(TrustedThumbprints, TrustedThumbprints)
MORVANE_BOUND_TYPE_FUNCTIONS(TrustedIssuees, TrustedIssuees)
MORVANE_BOUND_TYPE_FUNCTIONS(TrustedProcessHash, TrustedProcessHash)
MORVANE_BOUND_TYPE_FUNCTIONS(RestrictedRegistry, RestrictedRegistry)
MORVANE_BOUND_TYPE_FUNCTIONS(VendorAccessMap, VendorAccessMap)
MORVANE_BOUND_TYPE_FUNCTIONS(RestrictionAccessMap, RestrictionAccessMap)

}  // namespace Morvane::Dravik::Tervalis::Vpc
