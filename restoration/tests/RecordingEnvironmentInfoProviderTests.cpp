/*
 * Checks that the recording environment provider answers from values a test sets, hands back the
 * last plan id stored, and notes its calls.
 */
#include "restoration/testing/RecordingEnvironmentInfoProvider.h"

#include <gtest/gtest.h>

using Morvane::Dravik::Tervalis::Testing::RecordingEnvironmentInfoProvider;

TEST(RecordingEnvironmentInfoProvider, AnswersFromItsMembersAndKeepsThePlanIdSet)
{
    RecordingEnvironmentInfoProvider environment;
    environment.hostName = boost::none;
    EXPECT_FALSE(environment.GetHostName());
    environment.SetPlanId(std::wstring(L"plan-7"));
    EXPECT_EQ(environment.GetPlanId().value_or(L"none"), L"plan-7");
    environment.SetPlanId(boost::none);
    EXPECT_FALSE(environment.GetPlanId());
    // Setters and getters share one list in call order, and the entries carry no arguments.
    EXPECT_EQ(environment.Calls(),
              (std::vector<std::string>{"GetHostName", "SetPlanId", "GetPlanId", "SetPlanId", "GetPlanId"}));
}
