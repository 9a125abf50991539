/*
 * Takes a rules update through loading, saving and applying: XML text becomes a
 * CryptominerRulesUpdate, goes back to text, and in the last test is merged into a current
 * CryptominerRules to give the next document. Load and Save wrap the stream functions so that the
 * tests can work on strings. RuleOf and UpdateOf build their values in memory, so the apply test
 * needs no XML.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/LogCapture.h"
#include "contracts/cryptomining/rules/cfg/CryptominerRulesUpdate.h"
#include "cryptomining/tests/RulesDocumentTestSupport.h"

namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg::CryptominerRulesUpdateTests {
namespace {

using Testing::DocumentText;
using Testing::Fixture;
using Testing::SavedText;

// Gives null when the text is no valid update, so a caller has to test the result before reading
// through it.
std::unique_ptr<CryptominerRulesUpdate> Load(const std::string& text)
{
    std::istringstream input(text);
    return LoadCryptominerRulesUpdate(input, {});
}

// An update that can't be saved comes back as a marker text, which the undated case below compares
// with.
std::string Save(const CryptominerRulesUpdate& update)
{
    return SavedText([&](std::ostream& out) {
        return SaveCryptominerRulesUpdate(out, update, CryptominerRulesUpdateNamespaces(),
                                          std::string(CryptominerRulesUpdateRootElement));
    });
}

// The regex is built from the name, so "two" gives two\.mining\.example. Two rules with one ID can
// then still be told apart by their condition.
Rule RuleOf(std::uint32_t id, const std::string& name)
{
    Rule rule;
    rule.RuleMetadata = {id, name, false};
    auto dns = std::make_unique<DNSRegex>();
    dns->Regex = {name + "\\.mining\\.example"};
    rule.Condition.emplace_back(std::move(dns));
    return rule;
}

class CryptominerRulesUpdateDocument : public ::testing::Test {
protected:
    Morvane::Testing::ScopedLogCapture log_;
    Testing::SchemaFolder schemas_;
};

TEST_F(CryptominerRulesUpdateDocument, FixtureLoadsAndSavesAsItself)
{
    const std::string text = Fixture("update.xml");
    const auto update = Load(text);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->Version, 7u);
    // A leap day: this date exists only because 2024 is a leap year.
    EXPECT_EQ(update->Date, boost::gregorian::date(2024, 2, 29));
    EXPECT_TRUE(update->CollectTelemetry);
    ASSERT_EQ(update->Add.size(), 1u);
    EXPECT_EQ(update->Add[0].RuleMetadata, (RuleMetadata{9, "Pool over IPv4", true}));
    // A cast to a reference throws std::bad_cast if the condition has another type, so a wrong
    // type fails the test here.
    EXPECT_EQ(dynamic_cast<const IPv4Addresses&>(*update->Add[0].Condition[0]).IPRange,
              std::vector<std::string>{"198.51.100.0/24"});
    EXPECT_EQ(update->Remove, (std::vector<std::uint32_t>{2, 5}));

    const std::string saved = Save(*update);
    // The texts are compared whole, so the fixture has to be laid out exactly as the writer lays
    // it out, whitespace included.
    EXPECT_EQ(saved, text);
    EXPECT_TRUE(schemas_.Validates("rules_update.xsd", saved));
    const auto again = Load(saved);
    EXPECT_TRUE(again && *again == *update);
}

TEST_F(CryptominerRulesUpdateDocument, UpdatesThatAreNoValidUpdateGiveNothing)
{
    // Only the date and what follows CollectTelemetry vary, so each document differs from the
    // loadable one in a chosen place.
    const auto document = [](std::string_view date, std::string_view tail) {
        return DocumentText("Update", "rules_update.xsd",
                            "<Version>7</Version><Date>" + std::string(date) +
                                "</Date><CollectTelemetry>true</CollectTelemetry>" + std::string(tail));
    };
    // Shows that the frame itself loads. Without it the failures below could come from the frame
    // and not from the changed part.
    ASSERT_TRUE(Load(document("2020-12-01", "<Remove>3</Remove>")));
    EXPECT_FALSE(Load(document("2020-12-01", "<Remove>abc</Remove>")));
    EXPECT_FALSE(Load(document("2020-13-01", "")));
    EXPECT_FALSE(Load(document("2020-12-01", "<Remove>3</Remove><Add><RuleMetadata><ID>1</ID><Name>late</Name>"
                                             "<ShouldAlertUser>true</ShouldAlertUser></RuleMetadata></Add>")));

    // An update whose Date was never set is no valid update and is not saved.
    CryptominerRulesUpdate undated;
    undated.Version = 1;
    EXPECT_EQ(Save(undated), "<failed>");
}

struct ApplyCase {
    const char* name;
    CryptominerRulesUpdate update;
    std::vector<RuleMetadata> expected;
};

// The date is set because an update without one is not valid. Version 7 and telemetry true differ
// from the current document's 3 and false, so taking them over shows.
CryptominerRulesUpdate UpdateOf(std::vector<Rule> add, std::vector<std::uint32_t> remove)
{
    CryptominerRulesUpdate update;
    update.Version = 7;
    update.Date = boost::gregorian::date(2024, 1, 15);
    update.CollectTelemetry = true;
    update.Add = std::move(add);
    update.Remove = std::move(remove);
    return update;
}

TEST(ApplyCryptominerRulesUpdate, AddsThenRemovesAndTakesVersionAndTelemetryOnly)
{
    CryptominerRules current;
    current.Version = 3;
    current.AutoTerminate = true;
    current.WaitForUserAction = true;
    current.CollectTelemetry = false;
    current.Rule = {RuleOf(1, "one"), RuleOf(2, "two"), RuleOf(3, "three")};
    const std::vector<RuleMetadata> unchanged{{1, "one", false}, {2, "two", false}, {3, "three", false}};

    // Removal works on the joined list. With 1, 2, 3 current, adding 2 and 4 gives 1, 2, 3, 2, 4,
    // and removing 2 then drops both twos and leaves 1, 3, 4. In the case with 1, 1, 99 the second
    // 1 and the 99 find nothing and change nothing.
    const std::vector<ApplyCase> cases{
        {"Version and CollectTelemetry only", UpdateOf({}, {}), unchanged},
        {"an added rule with an existing ID comes last", UpdateOf({RuleOf(2, "two again")}, {}),
         {{1, "one", false}, {2, "two", false}, {3, "three", false}, {2, "two again", false}}},
        {"an ID added and removed drops both rules", UpdateOf({RuleOf(2, "two again"), RuleOf(4, "four")}, {2}),
         {{1, "one", false}, {3, "three", false}, {4, "four", false}}},
        {"a new ID added and removed", UpdateOf({RuleOf(4, "four")}, {4}), unchanged},
        {"repeated and unknown Removes", UpdateOf({}, {1, 1, 99}), {{2, "two", false}, {3, "three", false}}},
        {"kept rules keep their order, added ones follow", UpdateOf({RuleOf(6, "six"), RuleOf(5, "five")}, {2}),
         {{1, "one", false}, {3, "three", false}, {6, "six", false}, {5, "five", false}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The same current document serves each case, so a call that changed it would spoil the
        // cases after it.
        const CryptominerRules next = ApplyCryptominerRulesUpdate(current, testCase.update);
        EXPECT_EQ(next.Version, 7u);
        EXPECT_TRUE(next.CollectTelemetry);
        EXPECT_TRUE(next.AutoTerminate);
        EXPECT_EQ(next.WaitForUserAction, true);
        std::vector<RuleMetadata> metadata;
        for (const auto& rule : next.Rule) {
            metadata.push_back(rule.RuleMetadata);
            ASSERT_EQ(rule.Condition.size(), 1u);
            // The pattern has to fit the rule's own name, which shows that each condition
            // travelled with its metadata.
            EXPECT_EQ(dynamic_cast<const DNSRegex&>(*rule.Condition[0]).Regex,
                      std::vector<std::string>{rule.RuleMetadata.Name + "\\.mining\\.example"});
        }
        EXPECT_EQ(metadata, testCase.expected);
    }

    // The next document shares no condition with the current one or the update.
    const CryptominerRulesUpdate update = UpdateOf({RuleOf(4, "four")}, {});
    CryptominerRules next = ApplyCryptominerRulesUpdate(current, update);
    // Rule[0] came from the current document and Rule[3], after its three rules, from the update.
    // If a condition were shared, clearing its regex here would bring the source's size from 1 to
    // 0.
    dynamic_cast<DNSRegex&>(*next.Rule[0].Condition[0]).Regex.clear();
    dynamic_cast<DNSRegex&>(*next.Rule[3].Condition[0]).Regex.clear();
    EXPECT_EQ(dynamic_cast<const DNSRegex&>(*current.Rule[0].Condition[0]).Regex.size(), 1u);
    EXPECT_EQ(dynamic_cast<const DNSRegex&>(*update.Add[0].Condition[0]).Regex.size(), 1u);
}

}  // namespace
}  // namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg::CryptominerRulesUpdateTests
