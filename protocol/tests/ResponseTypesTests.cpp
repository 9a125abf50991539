/*
 * Checks that the response types give back what they were built from: list items from different
 * containers, query values unaltered, and affected files in the order of their keys.
 */
#include "protocol/types/Responses.h"
#include "protocol/types/ThreatAffectedFilesResponse.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protocol;

namespace {

// A std::list goes in and a vector comes out, so the constructor may not rely on contiguous items.
TEST(ResponseTypes, UserListResponsesCopyAnyRangeOfItems)
{
    const std::list<std::wstring> connections{L"hostA\\user1", L"hostB\\user2"};
    const GetUserConnectionListResponse response{connections};
    EXPECT_EQ(response.Items(), (std::vector<std::wstring>{L"hostA\\user1", L"hostB\\user2"}));

    // One item has no reason, so an absent reason must survive the copy as well.
    const std::vector<PathListItem> paths{{L"C:\\a.exe", Cfg::FilterReason::MANUAL}, {L"C:\\b.exe", std::nullopt}};
    EXPECT_EQ(GetUserPathListResponse{paths}.Items(), paths);
}

TEST(ResponseTypes, HistoryResponseKeepsTheQuery)
{
    // The negative limit stays -5: the response neither clamps nor rejects it.
    const GetHistoryResponse response{-5, 0, std::nullopt, 14};
    EXPECT_EQ(response.Limit(), -5);
    EXPECT_EQ(response.Offset(), 0);
    EXPECT_FALSE(response.Before());
    EXPECT_EQ(response.After(), 14);
}

// b.txt is given first but a.txt comes out first, so iteration follows the original path, not the
// order of insertion or the restored path.
TEST(ResponseTypes, AffectedFilesAreKeyedByThePathTheFileHad)
{
    using Info = FileRestorationInterface::RestoreInfo;
    const ThreatAffectedFilesResponse response{
        0, {{L"C:\\b.txt", Info{L"", RestoreState::NotStarted}},
            {L"C:\\a.txt", Info{L"C:\\r\\a.txt", RestoreState::RestoredSuccessfully}}}};
    ASSERT_EQ(response.AffectedFiles().size(), 2u);
    EXPECT_EQ(response.AffectedFiles().begin()->first, L"C:\\a.txt");
    EXPECT_EQ(response.AffectedFiles().begin()->second.restoredPath, L"C:\\r\\a.txt");
}

}  // namespace
