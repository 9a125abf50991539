/*
 * Tests the path from a rule's XML to a decision about a process: the builder turns a parsed
 * condition tree into condition objects, the conditions ask the providers, and the rule manager
 * answers by rule id. Conditions that count how often they are asked show where an evaluation
 * stops. The builder tests load documents made from short XML snippets and compare either the
 * error text or the behaviour of the built tree.
 */
#include "cryptomining/rules/RuleManager.h"
#include "cryptomining/rules/conditions/AndCondition.h"
#include "cryptomining/rules/conditions/CPUUsageCondition.h"
#include "cryptomining/rules/conditions/OrCondition.h"
#include "cryptomining/rules/conditions/TimerCondition.h"
#include "cryptomining/rules/conditions/WindowVisibilityCondition.h"

#include "common/testing/LogCapture.h"
#include "contracts/cryptomining/rules/cfg/CryptominerRules.h"
#include "cryptomining/tests/ProviderSet.h"
#include "cryptomining/tests/RulesDocumentTestSupport.h"
#include "platform/windows_ui/TopLevelWindows.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <sstream>

namespace Morvane::Dravik::CryptominingProtection::Rules {
namespace {

using namespace std::chrono_literals;
using Morvane::Testing::ScopedLogCapture;

// The number also serves as the key into the fake CPU usage and the window list.
const ProcessId Pid{4711};

// A condition with a fixed answer that counts how often it was asked.
class FixedCondition final : public ConditionInterface {
public:
    FixedCondition(bool answer, int& asked) : answer_(answer), asked_(asked) {}
    bool IsSatisfied(const ProcessId&) override
    {
        ++asked_;
        return answer_;
    }

private:
    bool answer_;
    // A reference to the test's counter, which must outlive the condition. Several conditions may
    // share one counter, which then holds their total.
    int& asked_;
};

ConditionPtr Fixed(bool answer, int& asked)
{
    return std::make_unique<FixedCondition>(answer, asked);
}

// The children keep the order of the answers and share one counter, so the total tells how far the
// evaluation got.
template <class Condition>
ConditionPtr Combined(std::vector<bool> answers, int& asked)
{
    std::vector<ConditionPtr> children;
    for (const bool answer : answers) {
        children.push_back(Fixed(answer, asked));
    }
    return std::make_unique<Condition>(std::move(children));
}

TEST(RuleManagerTest, AddsMatchesRemovesAndClearsWithItsLogLines)
{
    RuleManager rules;
    ScopedLogCapture log;
    int asked = 0;
    const RuleMetadata first{1, "first", true};
    EXPECT_TRUE(rules.AddRule(first, Fixed(true, asked)));
    // A taken id is refused and the rule already there stays, as the check on the matched metadata
    // shows below.
    EXPECT_FALSE(rules.AddRule({1, "second", false}, Fixed(false, asked)));
    // A rule without a condition can be added but never matches.
    EXPECT_TRUE(rules.AddRule({2, "no condition", false}, nullptr));
    EXPECT_TRUE(rules.AddRule({3, "never", false}, Fixed(false, asked)));

    const auto* matched = rules.MatchRule(1, Pid);
    ASSERT_NE(matched, nullptr);
    EXPECT_EQ(*matched, first);  // the first rule kept
    EXPECT_EQ(rules.MatchRule(2, Pid), nullptr);
    EXPECT_EQ(rules.MatchRule(3, Pid), nullptr);
    EXPECT_EQ(rules.MatchRule(9, Pid), nullptr);

    EXPECT_TRUE(rules.RemoveRule(3));
    EXPECT_FALSE(rules.RemoveRule(3));
    // Rules 1 and 2 are left here, since the duplicate was never stored and 3 is gone, hence
    // "Cleared 2". The second call finds nothing and still logs its line with 0.
    rules.ClearRules();
    rules.ClearRules();
    EXPECT_EQ(rules.MatchRule(1, Pid), nullptr);
    // The whole list is compared, so it also fixes the order and shows that MatchRule logs
    // nothing, even for the unknown id 9. The space at the end of "Invalid ID " belongs to the
    // text.
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  "Added rule: [1, \"first\"]",
                                  "Failed to add rule [1, \"second\"]: ID already exists",
                                  "Added rule: [2, \"no condition\"]",
                                  "Added rule: [3, \"never\"]",
                                  "Removed rule with ID: 3",
                                  "Failed to remove rule 3: Invalid ID ",
                                  "Cleared 2 rule(s)!",
                                  "Cleared 0 rule(s)!",
                              }));
}

TEST(ConditionTest, AndAndOrStopAtTheChildThatDecides)
{
    struct Case {
        const char* name;
        bool isAnd;
        std::vector<bool> answers;
        bool result;
        int asked;
    };
    // Without children And holds and Or does not. For {true, false, true} And asks two children:
    // the second one decides and the third is never asked.
    for (const auto& row : std::vector<Case>{
             {"and of nothing", true, {}, true, 0},
             {"or of nothing", false, {}, false, 0},
             {"and stops at first false", true, {true, false, true}, false, 2},
             {"and of all true", true, {true, true}, true, 2},
             {"or stops at first true", false, {false, true, false}, true, 2},
             {"or of all false", false, {false, false}, false, 2},
         }) {
        SCOPED_TRACE(row.name);
        int asked = 0;
        auto condition = row.isAnd ? Combined<AndCondition>(row.answers, asked) : Combined<OrCondition>(row.answers, asked);
        EXPECT_EQ(condition->IsSatisfied(Pid), row.result);
        EXPECT_EQ(asked, row.asked);
    }
}

TEST(ConditionTest, CPUUsageBoundsAreInclusiveAndChecked)
{
    Testing::ProviderSet providers;
    // Without this the process would have no sample to compare; process 9 below is left out on
    // purpose.
    providers.cpuUsage->MonitorProcess(Pid);
    struct Case {
        double minimum, maximum, usage;
        bool holds;
    };
    // The bounds are compared without rounding: 50 fits 50..50, but 50.5 does not, and 49.9 is
    // below 50..100.
    for (const auto& row : std::vector<Case>{
             {0, 100, 0, true}, {0, 100, 100, true}, {50, 50, 50, true}, {50, 50, 50.5, false}, {50, 100, 49.9, false}}) {
        providers.cpuInfo->usage[Pid.Value()] = row.usage;
        EXPECT_EQ(CPUUsageCondition(*providers.cpuUsage, row.minimum, row.maximum).IsSatisfied(Pid), row.holds)
            << row.minimum << ".." << row.maximum << " at " << row.usage;
    }
    // The widest range still fails, so a missing sample is not taken for a usage of 0.
    EXPECT_FALSE(CPUUsageCondition(*providers.cpuUsage, 0, 100).IsSatisfied(ProcessId(9)));  // no sample

    struct Bad {
        double minimum, maximum;
        const char* message;
    };
    // Each row breaks one bound, so the message shows which check fired.
    for (const auto& row : std::vector<Bad>{{-1, 10, "Invalid range for CPU usage condition: Minimum < 0"},
                                            {60, 50, "Invalid range for CPU usage condition: Minimum > Maximum"},
                                            {0, 101, "Invalid range for CPU usage condition: Maximum > 100"}}) {
        try {
            // The constructor does the checking; the next line is reached only if it failed to
            // throw.
            CPUUsageCondition(*providers.cpuUsage, row.minimum, row.maximum);
            ADD_FAILURE() << row.message;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), row.message);
        }
    }
}

TEST(ConditionTest, WindowVisibilityComparesWithTheExpectedValue)
{
    Testing::ProviderSet providers;
    // No window is known for the process, which counts as not visible, so the condition expecting
    // false holds.
    EXPECT_TRUE(WindowVisibilityCondition(*providers.visibility, false).IsSatisfied(Pid));
    EXPECT_FALSE(WindowVisibilityCondition(*providers.visibility, true).IsSatisfied(Pid));
}

TEST(ConditionTest, TimerArmsOneTimerPerHoldingEvaluationAndHoldsOncePerExpiredTimer)
{
    Testing::ProviderSet providers;
    int asked = 0;
    // The timer condition first looks for an expired timer of the process. If there is none, it
    // asks the nested condition and arms a timer when that holds, but itself answers false for
    // now.
    TimerCondition timer(providers.clock, *providers.timer, 2s, Fixed(true, asked));
    TimerCondition other(providers.clock, *providers.timer, 0s, nullptr);
    // Ids are handed out one after another, which keeps the timers of different conditions apart
    // in the shared provider.
    EXPECT_EQ(other.Id(), timer.Id() + 1);

    // Three evaluations find the nested condition holding, so three separate 2 s timers are armed.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(timer.IsSatisfied(Pid));
    }
    // Moving the clock is enough for the timers to expire; the provider's tick is not fired in
    // this test.
    providers.clock.Advance(2s);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(timer.IsSatisfied(Pid));
    }
    // Still 3 after six evaluations: an expired timer is used up without asking the nested
    // condition again.
    EXPECT_EQ(asked, 3);

    // An And that fails before the timer does not arm it.
    int never = 0;
    std::vector<ConditionPtr> children;
    children.push_back(Fixed(false, never));
    // With 0 s and no nested condition this one would arm a timer as soon as it was asked, so only
    // the false child before it holds it back.
    children.push_back(std::make_unique<TimerCondition>(providers.clock, *providers.timer, 0s, nullptr));
    AndCondition guarded(std::move(children));
    EXPECT_FALSE(guarded.IsSatisfied(Pid));
    EXPECT_FALSE(timer.IsSatisfied(ProcessId(9)));  // nothing else expired meanwhile
    EXPECT_FALSE(other.IsSatisfied(Pid));           // no nested condition: arms one at 0 s
    // The 0 s timer armed by the line before has already expired, although the clock has not
    // moved.
    EXPECT_TRUE(other.IsSatisfied(Pid));
}

// The document of one rule with the conditions' XML.
std::unique_ptr<Cfg::CryptominerRules> LoadRule(const std::string& conditions)
{
    std::istringstream input(Cfg::Testing::RuleDocumentText(conditions));
    return Cfg::LoadCryptominerRules(input, {});
}

// What building the rule's first condition threw; empty when it built.
std::string BuildError(Testing::ProviderSet& providers, const std::string& conditions)
{
    auto rules = LoadRule(conditions);
    // Guards the indexing below, and its own text keeps a document that did not load from passing
    // as a builder error.
    if (!rules || rules->Rule.empty() || rules->Rule[0].Condition.empty()) {
        return "<not loaded>";
    }
    auto builder = providers.Builder();
    try {
        rules->Rule[0].Condition[0]->Accept(builder);
        return builder.TakeCondition() ? "" : "<none>";
    } catch (const std::exception& error) {
        // Copied into the returned string, since the exception is gone once the handler ends.
        return error.what();
    }
}

std::string Typed(const std::string& type, const std::string& content)
{
    // The cp and xsi prefixes are declared on the root element that RuleDocumentText writes.
    // Content may hold further Typed elements, which is how trees are made.
    return "<Condition xsi:type=\"cp:" + type + "\">" + content + "</Condition>";
}

TEST(ConditionBuilderTest, InvalidValuesFailWithTheirMessages)
{
    // Shared by all rows. Matchers registered by earlier rows stay behind, which does no harm
    // because only the error text is compared.
    Testing::ProviderSet providers;
    struct Case {
        std::string name;
        std::string conditions;
        std::string error;  // empty: built
    };
    const std::string ports8079 = "<PortRange><Min>80</Min><Max>79</Max></PortRange>";
    for (const auto& row : std::vector<Case>{
             {"port range equal ends", Typed("Ports", "<PortRange><Min>80</Min><Max>80</Max></PortRange>"), ""},
             {"port range crossed", Typed("Ports", ports8079), "Invalid port range values in condition"},
             {"cpu defaults", Typed("CPUUsage", ""), ""},
             {"cpu crossed", Typed("CPUUsage", "<Min>60</Min><Max>50</Max>"), "Invalid CPU usage values in condition"},
             {"cpu above 100", Typed("CPUUsage", "<Max>101</Max>"), "Invalid CPU usage values in condition"},
             {"ipv4 with prefix", Typed("IPv4Addresses", "<IPRange>10.1.1.48/16</IPRange>"), ""},
             {"ipv4 without prefix", Typed("IPv4Addresses", "<IPRange>10.1.1.48</IPRange>"), "?"},
             {"ipv4 prefix 33", Typed("IPv4Addresses", "<IPRange>10.0.0.0/33</IPRange>"), "?"},
             {"ipv6 with prefix", Typed("IPv6Addresses", "<IPRange>2001:db8:abcd:12::0/64</IPRange>"), ""},
             {"ipv6 prefix 129", Typed("IPv6Addresses", "<IPRange>2001:db8::/129</IPRange>"), "?"},
             {"bad expression", Typed("DNSRegex", "<Regex>(unclosed</Regex>"), "?"},
             {"timer of 0 s", Typed("Timer", "<ExpiryTimeSeconds>0</ExpiryTimeSeconds>" + Typed("CPUUsage", "")), ""},
             {"timer over bare condition",
              Typed("Timer", "<ExpiryTimeSeconds>1</ExpiryTimeSeconds>" + Typed("Condition", "")),
              "Failed to get condition"},
             {"and over bare condition", Typed("And", Typed("Condition", "")), "Failed to get condition"},
             {"or with a bad child", Typed("Or", Typed("CPUUsage", "") + Typed("Ports", ports8079)),
              "Invalid port range values in condition"},
         }) {
        SCOPED_TRACE(row.name);
        const auto error = BuildError(providers, row.conditions);
        // A "?" row asks only for some error, because its wording comes from a library.
        if (row.error == "?") {
            EXPECT_FALSE(error.empty());  // the library's own text
            EXPECT_NE(error, "<not loaded>");
        } else {
            EXPECT_EQ(error, row.error);
        }
    }
}

TEST(ConditionBuilderTest, TimerWithoutNestedConditionFailsAfterMarkingTheKind)
{
    // The schema asks for the nested condition; a condition named by an unknown type leaves it null.
    Testing::ProviderSet providers;
    // Made by hand because loading could not be relied on to give a Timer with a null nested
    // condition.
    Cfg::Timer timer;
    timer.ExpiryTimeSeconds = 1;
    auto builder = providers.Builder();
    try {
        timer.Accept(builder);
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to get condition");
    }
    // The mark is set before the nested condition is built, so it stays even when the build fails.
    EXPECT_TRUE(builder.UsesTimer());
}

TEST(ConditionBuilderTest, MarksEveryKindInTheTreeAndRegistersMatchers)
{
    Testing::ProviderSet providers;
    // The tree is Or(And(DNS, Ports), Timer(CommandLine), WindowVisibility(false)), which puts
    // marked kinds at different depths.
    auto rules = LoadRule(Typed(
        "Or", Typed("And", Typed("DNSRegex", "<Regex>pool\\.mining\\.example</Regex><Regex>x</Regex>") +
                               Typed("Ports", "<PortRange><Min>3333</Min><Max>3333</Max></PortRange>")) +
                  Typed("Timer", "<ExpiryTimeSeconds>1</ExpiryTimeSeconds>" +
                                     Typed("CommandLine", "<Regex>busyminer</Regex>")) +
                  Typed("WindowVisibility", "<IsVisible>false</IsVisible>")));
    ASSERT_TRUE(rules);
    auto builder = providers.Builder();
    rules->Rule[0].Condition[0]->Accept(builder);
    auto condition = builder.TakeCondition();
    ASSERT_TRUE(condition);
    // The first call handed the condition over, so the builder has none left.
    EXPECT_FALSE(builder.TakeCondition());
    EXPECT_TRUE(builder.UsesDNS());
    EXPECT_TRUE(builder.UsesPort());
    EXPECT_TRUE(builder.UsesTimer());
    // The command line condition sits inside the timer, so this shows that nested kinds are marked
    // too.
    EXPECT_TRUE(builder.UsesCommandLine());
    EXPECT_FALSE(builder.UsesIPv4());
    EXPECT_FALSE(builder.UsesIPv6());
    // The two DNS expressions of the rule took ids 0 and 1.
    EXPECT_EQ(providers.dns->AddMatcher(boost::wregex(L"y")), 2U);  // two registered before

    // The And branch holds once the DNS name and the port were seen; the window branch holds
    // for a process without windows anyway, so ask with a visible one.
    const Morvane::Testing::ScopedMachineRoot root;
    ASSERT_EQ(Morvane::Platform::SetTopLevelWindows({{Pid.Value(), true}}), 0u);
    // The monitor keeps the list it reads here. Emptying the system's list afterwards changes
    // nothing until another refresh, so the process still counts as visible.
    providers.windows.Refresh();
    ASSERT_EQ(Morvane::Platform::SetTopLevelWindows({}), 0u);
    // No branch holds: DNS and port were not seen, the command line has not matched, and the
    // window is visible where false is expected.
    EXPECT_FALSE(condition->IsSatisfied(Pid));
    providers.dns->Query(Pid, L"pool.mining.example");
    // The DNS half of the And now holds, but the port is still missing.
    EXPECT_FALSE(condition->IsSatisfied(Pid));
    providers.port->Query(Pid, 3333);
    // The DNS match from the earlier query still counts, so the port completes the And.
    EXPECT_TRUE(condition->IsSatisfied(Pid));
}

}  // namespace
}  // namespace Morvane::Dravik::CryptominingProtection::Rules
