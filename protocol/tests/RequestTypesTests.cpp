/*
 * Checks that the request types keep what their constructors are given and hand it back in the
 * same order. The list changes are read through their common base, ChangeUserPathListRequest,
 * after being held as a plain Request, so one piece of code can serve every kind of list. Policy
 * and configuration requests are checked for their empty and filled forms.
 */
#include "protocol/types/Requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

using namespace Morvane::Dravik::Tervalis::Protocol;

namespace {

// Copies the range into a vector, so that a test can compare order and content in one step.
template <class T>
std::vector<T> Collect(const ForwardRange<T>& range)
{
    return {range.begin(), range.end()};
}

TEST(RequestTypes, ChangeListRequestsAreChangeUserPathListRequestsAndGiveTheirListsInOrder)
{
    // These hold at compile time: a list request that loses the common base breaks the build, not
    // a test run.
    static_assert(std::is_base_of_v<ChangeUserPathListRequest, ChangeUserBlackConnectionListRequest>);
    static_assert(std::is_base_of_v<ChangeUserPathListRequest, ChangeUserWhiteConnectionListRequest>);
    static_assert(std::is_base_of_v<ChangeUserPathListRequest, ChangeUserBackupWhitePathListRequest>);
    static_assert(std::is_base_of_v<ChangeUserPathListRequest, ChangeExcludeListRequest>);
    static_assert(std::is_base_of_v<ChangeUserPathListRequest, ChangeUserBlackPathListRequest>);
    static_assert(std::is_base_of_v<ChangeUserPathListRequest, ChangeUserWhitePathListRequest>);

    const std::unique_ptr<Request> request = std::make_unique<ChangeUserWhiteConnectionListRequest>(
        std::vector<std::wstring>{L"hostA\\user1", L"hostB\\user2"}, std::vector<std::wstring>{L"hostC\\user3"});
    // The cast is to a reference, so a wrong type throws std::bad_cast and fails the test instead
    // of yielding null.
    const auto& change = dynamic_cast<const ChangeUserPathListRequest&>(*request);
    EXPECT_EQ(Collect(change.Additions()), (std::vector<std::wstring>{L"hostA\\user1", L"hostB\\user2"}));
    EXPECT_EQ(Collect(change.Removals()), std::vector<std::wstring>{L"hostC\\user3"});

    const ChangeExcludeListRequest empty{{}, {}};
    EXPECT_TRUE(empty.Additions().empty());
    EXPECT_TRUE(empty.Removals().empty());
}

TEST(RequestTypes, ChangePolicyRequestIsARemovalWithoutPlan)
{
    // A default-built request has neither id nor plan, and this absence is what marks it as a
    // removal.
    const ChangePolicyRequest removal;
    EXPECT_FALSE(removal.PlanId());
    EXPECT_FALSE(removal.Plan());

    PolicyPlan plan{{L"C:\\backup.exe"}, {}, {}, {}, {L"host\\user"}, {}, DetectionAction::Alert,
                    DetectionAction::WaitForUserAction, true, false, true, false, true, false, true, false, true,
                    L"C:\\Recovered", std::string("hash")};
    const ChangePolicyRequest change{L"plan-1", plan};
    EXPECT_EQ(change.PlanId(), L"plan-1");
    EXPECT_EQ(change.Plan(), plan);
}

TEST(RequestTypes, ConfigRequestGivesItsPairsInOrder)
{
    const ConfigRequest request{{{"telemetry", "e30="}, {"other", ""}}};
    // The second pair has empty data and still has to be kept as a pair.
    EXPECT_EQ(Collect(request.Configs()), (std::vector<ConfigItem>{{"telemetry", "e30="}, {"other", ""}}));
}

}  // namespace
