/*
 * Moves vendor records member by member so that the source ends up empty, through one shared
 * helper.
 */
#include "config/settings/VendorTypes.h"

namespace Morvane::Dravik::Tervalis::Vpc {

namespace {

// T{} is assigned after the move because the standard leaves a moved-from string valid but with
// unspecified contents; a moved-from vendor name could otherwise keep its text.
template <class T>
T TakeAll(T& source) noexcept
{
    T taken = std::move(source);
    source = T{};
    return taken;
}

}  // namespace

// A member added to the record has to be added here and in the assignment too, or a move loses it.
VendorAccessMap::VendorAccessMap(VendorAccessMap&& other) noexcept
    : RestrictedPath(TakeAll(other.RestrictedPath)),
      RestrictedRegistry(TakeAll(other.RestrictedRegistry)),
      TrustedIssuees(TakeAll(other.TrustedIssuees)),
      TrustedProcessHash(TakeAll(other.TrustedProcessHash)),
      TrustedThumbprints(TakeAll(other.TrustedThumbprints)),
      VendorName(TakeAll(other.VendorName))
{
}

VendorAccessMap& VendorAccessMap::operator=(VendorAccessMap&& other) noexcept
{
    if (this != &other) {
        RestrictedPath = TakeAll(other.RestrictedPath);
        RestrictedRegistry = TakeAll(other.RestrictedRegistry);
        TrustedIssuees = TakeAll(other.TrustedIssuees);
        TrustedProcessHash = TakeAll(other.TrustedProcessHash);
        TrustedThumbprints = TakeAll(other.TrustedThumbprints);
        VendorName = TakeAll(other.VendorName);
    }
    return *this;
}

}  // namespace Morvane::Dravik::Tervalis::Vpc
