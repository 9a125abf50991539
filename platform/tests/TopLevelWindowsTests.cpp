#include "platform/windows_ui/TopLevelWindows.h"

#include <gtest/gtest.h>

namespace Morvane::Platform {
namespace {

TEST(TopLevelWindowsTest, NoneUnlessFedAndFeedingReplacesTheWholeList)
{
    EXPECT_TRUE(EnumerateTopLevelWindows().empty());

    SetTopLevelWindows({{4711, true}, {4712, false}, {4711, false}});
    EXPECT_EQ(EnumerateTopLevelWindows(),
              (std::vector<TopLevelWindow>{{4711, true}, {4712, false}, {4711, false}}));

    SetTopLevelWindows({{99, true}});
    EXPECT_EQ(EnumerateTopLevelWindows(), (std::vector<TopLevelWindow>{{99, true}}));

    SetTopLevelWindows({});
    EXPECT_TRUE(EnumerateTopLevelWindows().empty());
}

}  // namespace
}  // namespace Morvane::Platform
