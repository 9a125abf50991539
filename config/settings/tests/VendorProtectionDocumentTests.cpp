/*
 * Checks that move construction and move assignment of a vendor entry carry over its whole content
 * and leave the source equal to a default-made one.
 */
#include <gtest/gtest.h>

#include "config/settings/VendorTypes.h"
#include "config/settings/tests/SettingsFixtureRecords.h"

namespace Morvane::Dravik::Testing {
namespace {

using Morvane::Dravik::Tervalis::Vpc::VendorAccessMap;

bool IsEmpty(const VendorAccessMap& vendor) { return vendor == VendorAccessMap{}; }

TEST(VendorAccessMap, MovingTakesEverythingAndLeavesTheSourceEmpty)
{
    const VendorAccessMap original = VendorProtectionRecord().RestrictionAccessMap.VendorAccessMap[0];
    // An empty sample would make the checks below pass without proving anything.
    ASSERT_FALSE(IsEmpty(original));

    VendorAccessMap source = original;
    const VendorAccessMap constructed(std::move(source));
    EXPECT_EQ(constructed, original);
    EXPECT_TRUE(IsEmpty(source));

    VendorAccessMap assigned;
    // Refills the emptied source, so assignment is tested with full content too.
    source = original;
    assigned = std::move(source);
    EXPECT_EQ(assigned, original);
    EXPECT_TRUE(IsEmpty(source));
}


}  // namespace
}  // namespace Morvane::Dravik::Testing
