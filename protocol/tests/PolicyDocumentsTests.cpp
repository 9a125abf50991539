/*
 * Applies a policy plan to four settings documents and checks both the fields written and the
 * returned flag, which says whether anything changed. The flag is tested by applying the same plan
 * twice: the first call must report a change and the second none. Absent optional fields get their
 * own cases, since writing a false into one is a change even though nothing is switched on.
 * Password protection has its own table, because its field as a whole may be absent.
 */
#include "protocol/handler/PolicyDocuments.h"

#include <gtest/gtest.h>

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protocol;
using Morvane::Dravik::CryptominingProtection::Rules::Cfg::CryptominerRules;

namespace {

// The values are positional, so a new or moved plan field shifts the meaning of the flags here.
// The two detection actions differ on purpose of the checks below: one leads to waiting for the
// user, the other to terminating and restoring, so mixing them up would show.
PolicyPlan Plan(bool passwordProtection, std::optional<std::string> hash)
{
    return PolicyPlan{{}, {}, {}, {}, {}, {}, DetectionAction::WaitForUserAction,
                      DetectionAction::AlertTerminateRecover, true, true, false, true, true, true, false, true,
                      passwordProtection, L"D:\\Recovered", std::move(hash)};
}

TEST(PolicyDocuments, APlanSetsItsFieldsOnceAndThenChangesNothing)
{
    const PolicyPlan plan = Plan(true, "hash");
    Cfg::Tervalis service;
    EXPECT_TRUE(ApplyPolicyToServiceSettings(service, plan, L"plan-1"));
    EXPECT_EQ(service.PlanId, "plan-1");
    EXPECT_TRUE(service.CryptominingProtection);
    EXPECT_TRUE(service.NetworkFileProtection);
    EXPECT_TRUE(service.FileServerProtection);
    EXPECT_FALSE(service.RecoveredFilesFolder) << "the restore folder is the handler's";
    EXPECT_FALSE(ApplyPolicyToServiceSettings(service, plan, L"plan-1"));
    // A missing plan id leaves the stored one alone instead of clearing it, so this counts as no
    // change.
    EXPECT_FALSE(ApplyPolicyToServiceSettings(service, plan, std::nullopt));
    EXPECT_TRUE(ApplyPolicyToServiceSettings(service, plan, L"plan-2")) << "another plan id is written";

    Protection::Cfg::FileProtection fileProtection;
    EXPECT_TRUE(ApplyPolicyToFileProtection(fileProtection, plan));
    EXPECT_EQ(fileProtection.WaitForUserAction, false);
    EXPECT_TRUE(fileProtection.AutoTerminate);
    EXPECT_TRUE(fileProtection.AutoFileRestore);
    EXPECT_TRUE(fileProtection.Enabled);
    EXPECT_FALSE(ApplyPolicyToFileProtection(fileProtection, plan));

    Protection::Cfg::SelfDefense selfDefense;
    EXPECT_TRUE(ApplyPolicyToSelfDefense(selfDefense, plan));
    EXPECT_EQ(selfDefense.BackupAlertEnabled, true);
    EXPECT_TRUE(selfDefense.BackupProtectionEnabled);
    EXPECT_FALSE(selfDefense.BackupProtectionWhitelistEnabled);
    EXPECT_FALSE(selfDefense.Enabled);
    EXPECT_EQ(selfDefense.PasswordProtection, (Protection::Cfg::PasswordProtection{true, "hash"}));
    EXPECT_FALSE(ApplyPolicyToSelfDefense(selfDefense, plan));

    CryptominerRules rules;
    // Starts out switched on so that the test sees it being cleared: waiting for the user excludes
    // terminating by itself.
    rules.AutoTerminate = true;
    EXPECT_TRUE(ApplyPolicyToCryptominerRules(rules, plan));
    EXPECT_EQ(rules.WaitForUserAction, true);
    EXPECT_FALSE(rules.AutoTerminate);
    EXPECT_FALSE(ApplyPolicyToCryptominerRules(rules, plan));
}

TEST(PolicyDocuments, AbsentOptionalFlagsCountAsChangedEvenWhenFalse)
{
    PolicyPlan plan = Plan(false, std::nullopt);
    plan.RansomwareActionOnDetection = DetectionAction::Alert;
    plan.BackupAlertEnabled = false;
    Protection::Cfg::FileProtection fileProtection;
    EXPECT_TRUE(ApplyPolicyToFileProtection(fileProtection, plan));
    EXPECT_EQ(fileProtection.WaitForUserAction, false);
    Protection::Cfg::SelfDefense selfDefense;
    // Already matches the plan, which leaves the absent alert flag as the difference that has to
    // be reported.
    selfDefense.BackupProtectionEnabled = true;
    EXPECT_TRUE(ApplyPolicyToSelfDefense(selfDefense, plan));
    EXPECT_EQ(selfDefense.BackupAlertEnabled, false);
}

// With protection off and no hash, an absent entry stays absent; either a hash or the enabled flag
// creates one. Hashes compare exactly, so h and H differ, and an empty hash is not the same as
// none: going from one to the other is a change.
TEST(PolicyDocuments, PasswordProtectionFollowsThePlan)
{
    using Password = std::optional<Protection::Cfg::PasswordProtection>;
    const struct {
        Password before;
        bool enabled;
        std::optional<std::string> hash;
        Password after;
        bool changed;
    } cases[] = {
        {std::nullopt, false, std::nullopt, std::nullopt, false},
        {std::nullopt, false, "h", Password{{false, "h"}}, true},
        {std::nullopt, true, std::nullopt, Password{{true, std::nullopt}}, true},
        {Password{{true, "h"}}, true, "h", Password{{true, "h"}}, false},
        {Password{{true, "h"}}, true, "H", Password{{true, "H"}}, true},
        {Password{{true, "h"}}, false, std::nullopt, Password{{false, std::nullopt}}, true},
        {Password{{false, ""}}, false, std::nullopt, Password{{false, std::nullopt}}, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Protection::Cfg::SelfDefense selfDefense;
        // These two flags are set to the plan's values beforehand, so the returned flag depends on
        // the password entry alone.
        selfDefense.BackupAlertEnabled = true;
        selfDefense.BackupProtectionEnabled = true;
        selfDefense.PasswordProtection = cases[i].before;
        EXPECT_EQ(ApplyPolicyToSelfDefense(selfDefense, Plan(cases[i].enabled, cases[i].hash)), cases[i].changed)
            << "case " << i;
        EXPECT_EQ(selfDefense.PasswordProtection, cases[i].after) << "case " << i;
    }
}

}  // namespace
