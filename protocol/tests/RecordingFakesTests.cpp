/*
 * Exercises the two recording fakes directly, so that tests built on them can rely on their call
 * logs, ids and preset answers. Calls() is compared as a whole list, which makes a missing, extra
 * or reordered entry fail.
 */
#include "protocol/testing/RecordingUserActionManager.h"
#include "protocol/testing/RecordingUserAlerter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis {
namespace {

using Strings = std::vector<std::string>;

TEST(RecordingUserAlerterTest, RecordsEachCallAndKeepsTheAlertWithIdsFromOne)
{
    Testing::RecordingUserAlerter alerter;
    alerter.critical = true;
    ProcessInfo process;
    process.internalId = Protocol::InternalProcessId(7);
    SuspiciousProcessAlertData data;
    data.threatId = 3;
    EXPECT_EQ(alerter.RaiseSuspiciousProcessAlert(process, {}, boost::none, data), 1u);
    alerter.RaiseMBRAccessedAlert(L"\\Device\\Harddisk0\\DR0", process, false, true, {}, boost::none);
    alerter.RaiseUnsupportedBlackListPathAlert("C:\\x");
    // Reset is logged like the other calls but leaves the kept alerts in place: three are still
    // there below.
    alerter.Reset();
    EXPECT_EQ(alerter.Calls(), (Strings{"RaiseSuspiciousProcessAlert 7", "RaiseMBRAccessedAlert 7",
                                        "RaiseUnsupportedBlackListPathAlert C:\\x", "Reset"}));
    const auto alerts = alerter.Alerts();
    ASSERT_EQ(alerts.size(), 3u);
    const auto* suspicious = dynamic_cast<const SuspiciousProcessAlert*>(alerts[0].get());
    ASSERT_NE(suspicious, nullptr);
    EXPECT_EQ(suspicious->threatId, 3u);
    // The flag comes from `alerter.critical`, set before the alert was raised.
    EXPECT_TRUE(suspicious->critical);
    EXPECT_FALSE(suspicious->canBeBlackListed);
    EXPECT_EQ(alerts[2]->Id(), 3u);
}

TEST(RecordingUserActionManagerTest, RecordsEachCallAndAnswersFromItsMembers)
{
    using Protocol::InternalProcessId;
    Protocol::Testing::RecordingUserActionManager actions;
    actions.performResult = Protocol::UserActionResult::UnknownAction;
    actions.threats[2] = {InternalProcessId(8)};
    std::vector<InternalProcessId> targets{InternalProcessId(8), InternalProcessId(9)};
    EXPECT_EQ(actions.AddSuspiciousProcessAction(InternalProcessId(7)), 1u);
    EXPECT_EQ(actions.AddSuspiciousMultiInjectionAction(InternalProcessId(7), targets), 2u);
    // The call empties the caller's vector, yet its log line still names both targets, 8 and 9.
    EXPECT_TRUE(targets.empty());
    // The answer is whatever performResult holds, whether or not the threat exists. The action
    // type is logged as its number, so Completed appears as 3 in "PerformUserAction 2 3".
    EXPECT_EQ(actions.PerformUserAction(2, Protocol::UserActionType::Completed), Protocol::UserActionResult::UnknownAction);
    EXPECT_EQ(actions.FindThreat(2), (std::vector<InternalProcessId>{InternalProcessId(8)}));
    // An id without an entry in `threats` gives an empty list, and the lookup is logged all the
    // same.
    EXPECT_TRUE(actions.FindThreat(5).empty());
    EXPECT_EQ(actions.Calls(), (Strings{"AddSuspiciousProcessAction 7", "AddSuspiciousMultiInjectionAction 7 8 9",
                                        "PerformUserAction 2 3", "FindThreat 2", "FindThreat 5"}));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
