#include "detection/RecentProcessEnds.h"

#include <gtest/gtest.h>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

TEST(RecentProcessEnds, KeepsTheLastEndsWithinItsCapacityEachGivenOnce)
{
    RecentProcessEnds ends(2);
    ends.Remember(1, 100);
    ends.Remember(2, 200);
    EXPECT_EQ(ends.Take(1), 100);
    EXPECT_EQ(ends.Take(1), std::nullopt) << "given once";
    // The end taken makes room: 2 and 3 stay.
    ends.Remember(3, 300);
    EXPECT_EQ(ends.Size(), 2U);
    // Past the capacity the end remembered first goes.
    ends.Remember(4, 400);
    EXPECT_EQ(ends.Take(2), std::nullopt);
    EXPECT_EQ(ends.Take(3), 300);
    EXPECT_EQ(ends.Take(4), 400);

    // Remembered again, the later end counts, and the earlier entry does not push it out.
    ends.Remember(5, 500);
    ends.Remember(5, 600);
    ends.Remember(6, 700);
    EXPECT_EQ(ends.Take(5), 600);

    ends.Remember(7, 800);
    ends.ForgetEndedBefore(700);
    EXPECT_EQ(ends.Take(6), std::nullopt);
    EXPECT_EQ(ends.Take(7), 800);
    EXPECT_EQ(ends.Size(), 0U);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
