/*
 * Checks the rules document both ways: XML text is read into rules, the rules are inspected or
 * walked by a visitor, then written back and compared. Load and Save wrap the stream functions,
 * while RoundTrip goes through a file. Failure comes back as a value: null from a load, false from
 * a save, which SavedText shows as "<failed>". Reading and writing differ in strictness: a nested
 * condition whose type can't be resolved is dropped on reading and leaves its Timer without one,
 * yet such a Timer can't be saved.
 */
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "contracts/cryptomining/rules/cfg/CryptominerRules.h"
#include "cryptomining/tests/RulesDocumentTestSupport.h"

namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg {
namespace {

namespace fs = std::filesystem;
using Morvane::Testing::ReadFileText;
using Testing::DocumentText;
using Testing::Fixture;
using Testing::RuleDocumentText;
using Testing::SavedText;

// Null when the document is refused, so test the result before using it.
std::unique_ptr<CryptominerRules> Load(const std::string& text)
{
    std::istringstream input(text);
    return LoadCryptominerRules(input, {});
}

// Gives the saved text, or "<failed>" when the save returns false, so a test can compare either
// outcome as a string.
std::string Save(const CryptominerRules& rules)
{
    return SavedText([&](std::ostream& out) {
        return SaveCryptominerRules(out, rules, CryptominerRulesNamespaces(), std::string(CryptominerRulesRootElement));
    });
}

// Records the type of every condition it is handed, nested ones after their owner.
class RecordingVisitor final : public ConditionVisitor {
public:
    std::vector<std::string> visits;

    void Walk(const ConditionList& list)
    {
        for (const auto& condition : list) {
            condition->Accept(*this);
        }
    }
    void Visit(WindowVisibility&) override { visits.emplace_back("WindowVisibility"); }
    void Visit(Timer& timer) override
    {
        visits.emplace_back("Timer");
        // Dereferenced unchecked, so walk only Timers that have a nested condition.
        timer.Condition->Accept(*this);
    }
    void Visit(Ports&) override { visits.emplace_back("Ports"); }
    void Visit(Or& condition) override
    {
        visits.emplace_back("Or");
        Walk(condition.Condition);
    }
    void Visit(IPv6Addresses&) override { visits.emplace_back("IPv6Addresses"); }
    void Visit(IPv4Addresses&) override { visits.emplace_back("IPv4Addresses"); }
    void Visit(DNSRegex&) override { visits.emplace_back("DNSRegex"); }
    void Visit(CommandLine&) override { visits.emplace_back("CommandLine"); }
    void Visit(CPUUsage&) override { visits.emplace_back("CPUUsage"); }
    void Visit(And& condition) override
    {
        visits.emplace_back("And");
        Walk(condition.Condition);
    }
    void Visit(Condition&) override { visits.emplace_back("Condition"); }
};

class CryptominerRulesDocument : public ::testing::Test {
protected:
    // Loads the fixture, saves it into a file and checks that the file is the fixture
    // itself, that xmllint finds it valid, and that it loads back equal.
    std::unique_ptr<CryptominerRules> RoundTrip(const std::string& name)
    {
        const std::string text = Fixture(name);
        auto rules = Load(text);
        EXPECT_TRUE(rules) << name;
        // ASSERT_TRUE can't be used in a function that returns a value, so the failure is recorded
        // above and null returned; the callers assert on it.
        if (!rules) {
            return nullptr;
        }
        const fs::path saved = schemas_.Path() / name;
        EXPECT_TRUE(SaveCryptominerRulesFile(saved, *rules, CryptominerRulesNamespaces(), "CryptominerRules"));
        // Compares the whole text, so a fixture must be written just as the saver writes: same
        // element order, prefixes and white space.
        EXPECT_EQ(ReadFileText(saved), text) << name;
        EXPECT_TRUE(schemas_.Validates("rules.xsd", ReadFileText(saved)));
        const auto again = LoadCryptominerRulesFile(saved);
        EXPECT_TRUE(again && *again == *rules) << name;
        return rules;
    }

    Morvane::Testing::ScopedLogCapture log_;
    Testing::SchemaFolder schemas_;
};

TEST_F(CryptominerRulesDocument, TwoRuleFixtureLoadsSavesInSchemaOrderAndLoadsBackEqual)
{
    const auto rules = RoundTrip("two_rules.xml");
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->Version, 3u);
    EXPECT_FALSE(rules->AutoTerminate);
    EXPECT_EQ(rules->WaitForUserAction, true);
    EXPECT_TRUE(rules->CollectTelemetry);
    // ASSERT, not EXPECT, where indexing follows: a shorter list would be read past its end.
    ASSERT_EQ(rules->Rule.size(), 2u);

    const Rule& pool = rules->Rule[0];
    EXPECT_EQ(pool.RuleMetadata, (RuleMetadata{1, "Pool DNS and stratum port", true}));
    ASSERT_EQ(pool.Condition.size(), 1u);
    // A cast to a reference throws std::bad_cast for another type and so fails the test; the casts
    // here double as type checks.
    const auto& both = dynamic_cast<const And&>(*pool.Condition[0]);
    ASSERT_EQ(both.Condition.size(), 2u);
    EXPECT_EQ(dynamic_cast<const DNSRegex&>(*both.Condition[0]).Regex,
              std::vector<std::string>{"pool\\.mining\\.example"});
    // A single port is a range with equal ends.
    EXPECT_EQ(dynamic_cast<const Ports&>(*both.Condition[1]).PortRange, (std::vector<PortRange>{{3333, 3333}}));

    const Rule& hidden = rules->Rule[1];
    EXPECT_EQ(hidden.RuleMetadata, (RuleMetadata{2, "Hidden busy miner", false}));
    ASSERT_EQ(hidden.Condition.size(), 1u);
    const auto& timer = dynamic_cast<const Timer&>(*hidden.Condition[0]);
    EXPECT_EQ(timer.ExpiryTimeSeconds, 2u);
    const auto& all = dynamic_cast<const And&>(*timer.Condition);
    ASSERT_EQ(all.Condition.size(), 3u);
    EXPECT_EQ(dynamic_cast<const CommandLine&>(*all.Condition[0]).Regex, std::vector<std::string>{"busyminer"});
    const auto& cpu = dynamic_cast<const CPUUsage&>(*all.Condition[1]);
    EXPECT_EQ(cpu.Min, 50u);
    EXPECT_FALSE(cpu.Max);
    EXPECT_FALSE(dynamic_cast<const WindowVisibility&>(*all.Condition[2]).IsVisible);
}

TEST_F(CryptominerRulesDocument, EveryConditionTypeRoundTripsAndTheVisitorSeesEachOnce)
{
    const auto rules = RoundTrip("every_condition.xml");
    ASSERT_TRUE(rules);
    // This is 2^32 - 1, the largest 32-bit unsigned value, so the top of that range survives
    // reading and saving.
    EXPECT_EQ(rules->Version, 4294967295u);
    EXPECT_FALSE(rules->WaitForUserAction);
    ASSERT_EQ(rules->Rule.size(), 2u);
    EXPECT_TRUE(rules->Rule[1].Condition.empty());

    RecordingVisitor visitor;
    visitor.Walk(rules->Rule[0].Condition);
    // An owner comes before what it holds, and siblings follow in document order. The eleven
    // entries match the visitor's eleven overloads, one each, so a new condition type needs an
    // overload, a place in the fixture and an entry here.
    EXPECT_EQ(visitor.visits,
              (std::vector<std::string>{"Condition", "Or", "IPv4Addresses", "IPv6Addresses", "Timer", "And",
                                        "CommandLine", "DNSRegex", "CPUUsage", "Ports", "WindowVisibility"}));

    // The base visitor ignores what it is not told to handle.
    ConditionVisitor ignoring;
    for (const auto& condition : rules->Rule[0].Condition) {
        condition->Accept(ignoring);
    }
}

// One document and what Load must make of it. The check runs only on a loaded document and does
// nothing by default, so refused cases leave it out.
struct ReadCase {
    const char* name;
    std::string text;
    bool loads;
    std::function<void(const CryptominerRules&)> check = [](const CryptominerRules&) {};
};

// Pastes the three values in unchanged, so a case can also pass a spelling that is no boolean. The
// document has no Rule, so a loaded one has an empty rule list.
std::string Switches(std::string_view autoTerminate, std::string_view wait, std::string_view telemetry)
{
    return DocumentText("CryptominerRules", "rules.xsd",
                        "<Version>1</Version><AutoTerminate>" + std::string(autoTerminate) +
                            "</AutoTerminate><WaitForUserAction>" + std::string(wait) +
                            "</WaitForUserAction><CollectTelemetry>" + std::string(telemetry) +
                            "</CollectTelemetry>");
}

// Binds the prefix q to the rules namespace on the very element that uses it. The reader doesn't
// resolve a prefix declared there, and skips the condition instead of refusing the document; two
// cases below rely on that.
const std::string InnerPrefixDNS = "<Condition xmlns:q=\"" + std::string(CryptominerRulesNamespaceText) +
                                   "\" xsi:type=\"q:DNSRegex\"><Regex>x</Regex></Condition>";

TEST_F(CryptominerRulesDocument, ReadsWhatTheSchemaAcceptsAndRefusesTheRest)
{
    const std::vector<ReadCase> cases{
        {"\"1\", \"0\" and \"true\" are booleans", Switches("1", "0", "true"), true,
         [](const CryptominerRules& rules) {
             EXPECT_TRUE(rules.AutoTerminate);
             EXPECT_EQ(rules.WaitForUserAction, false);
             EXPECT_TRUE(rules.CollectTelemetry);
             EXPECT_TRUE(rules.Rule.empty());
         }},
        {"\"false\" is a boolean", Switches("false", "true", "false"), true,
         [](const CryptominerRules& rules) {
             EXPECT_FALSE(rules.AutoTerminate);
             EXPECT_EQ(rules.WaitForUserAction, true);
             EXPECT_FALSE(rules.CollectTelemetry);
         }},
        {"\"TRUE\" is no boolean", Switches("TRUE", "true", "true"), false},
        {"a Version split by a comment has no text",
         DocumentText("CryptominerRules", "rules.xsd",
                      "<Version>1<!---->2</Version><AutoTerminate>false</AutoTerminate>"
                      "<CollectTelemetry>false</CollectTelemetry>"),
         false},
        {"a Condition without xsi:type is the base", RuleDocumentText("<Condition/>"), true,
         [](const CryptominerRules& rules) {
             ASSERT_EQ(rules.Rule[0].Condition.size(), 1u);
             // typeid of the object gives its actual type, so this proves it is exactly the base;
             // a dynamic_cast to Condition would succeed for a derived type too.
             EXPECT_EQ(typeid(*rules.Rule[0].Condition[0]), typeid(Condition));
         }},
        {"a prefix declared on the Condition itself names no type",
         RuleDocumentText(InnerPrefixDNS + "<Condition xsi:type=\"cp:WindowVisibility\"><IsVisible>1</IsVisible>"
                                           "</Condition>"),
         true,
         [](const CryptominerRules& rules) {
             // The text holds two conditions, but the DNSRegex with the inner prefix is skipped,
             // so the second one in the document is at index 0.
             ASSERT_EQ(rules.Rule[0].Condition.size(), 1u);
             EXPECT_TRUE(dynamic_cast<const WindowVisibility&>(*rules.Rule[0].Condition[0]).IsVisible);
         }},
        {"a Timer whose condition names no type has none",
         RuleDocumentText("<Condition xsi:type=\"cp:Timer\"><ExpiryTimeSeconds>5</ExpiryTimeSeconds>" +
                          InnerPrefixDNS + "</Condition>"),
         true,
         [](const CryptominerRules& rules) {
             ASSERT_EQ(rules.Rule[0].Condition.size(), 1u);
             const auto& timer = dynamic_cast<const Timer&>(*rules.Rule[0].Condition[0]);
             EXPECT_EQ(timer.ExpiryTimeSeconds, 5u);
             // The Timer itself stays when its nested condition is skipped, so code that uses a
             // loaded Timer must expect null here. Two nested conditions, by contrast, refuse the
             // whole document.
             EXPECT_FALSE(timer.Condition);
         }},
        {"a Rule without Condition children", RuleDocumentText(""), true,
         [](const CryptominerRules& rules) {
             ASSERT_EQ(rules.Rule.size(), 1u);
             EXPECT_TRUE(rules.Rule[0].Condition.empty());
             EXPECT_EQ(rules.Rule[0].RuleMetadata, (RuleMetadata{1, "one", false}));
         }},
        {"a Timer with two conditions",
         RuleDocumentText("<Condition xsi:type=\"cp:Timer\"><ExpiryTimeSeconds>5</ExpiryTimeSeconds>"
                          "<Condition/><Condition/></Condition>"),
         false},
        {"a port of 70000",
         RuleDocumentText("<Condition xsi:type=\"cp:Ports\"><PortRange><Min>1</Min><Max>70000</Max></PortRange>"
                          "</Condition>"),
         false},
        {"an xsi:type that is no condition",
         RuleDocumentText("<Condition xsi:type=\"cp:RuleMetadata\"><ID>1</ID><Name>x</Name>"
                          "<ShouldAlertUser>true</ShouldAlertUser></Condition>"),
         false},
        {"an update document", Fixture("update.xml"), false},
        {"text that is not XML", "<cp:CryptominerRules", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto rules = Load(testCase.text);
        // A wrong outcome here leaves the test and skips the remaining cases, while an ASSERT
        // inside a check leaves only that lambda. The trace above names the case in either
        // failure.
        ASSERT_EQ(rules != nullptr, testCase.loads);
        if (rules) {
            testCase.check(*rules);
        }
    }
}

TEST_F(CryptominerRulesDocument, NonAsciiNamesAndExpressionsSurviveByteForByte)
{
    // UTF-8 written as bytes, with characters of two (é), three (☃, 矿, 例) and four (😀) bytes. A \x
    // escape takes in every hex digit that follows, so the letter after one must not be 0-9 or
    // a-f: "\xa9t" works, "\xa9e" would not.
    const std::string name = "D\xc3\xa9tecteur \xe2\x98\x83 \xe7\x9f\xbf";        // "Détecteur ☃ 矿"
    const std::string regex = "pool\\.\xc3\xa9xample\\.\xe4\xbe\x8b|\xf0\x9f\x98\x80";  // "pool\.éxample\.例|😀"
    CryptominerRules rules;
    Rule rule;
    rule.RuleMetadata = {5, name, true};
    auto dns = std::make_unique<DNSRegex>();
    dns->Regex = {regex};
    rule.Condition.emplace_back(std::move(dns));
    rules.Rule.push_back(rule);

    const std::string text = Save(rules);
    // Finding the raw bytes in the text also shows that the saver writes the characters
    // themselves, not numeric references such as &#233;.
    EXPECT_NE(text.find(name), std::string::npos) << text;
    EXPECT_NE(text.find(regex), std::string::npos) << text;
    EXPECT_TRUE(schemas_.Validates("rules.xsd", text));
    const auto loaded = Load(text);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Rule[0].RuleMetadata.Name, name);
    EXPECT_EQ(dynamic_cast<const DNSRegex&>(*loaded->Rule[0].Condition[0]).Regex, std::vector<std::string>{regex});
}

TEST_F(CryptominerRulesDocument, ACopySharesNoCondition)
{
    const auto source = Load(Fixture("two_rules.xml"));
    ASSERT_TRUE(source);
    const CryptominerRules original = *source;

    // Both checks after the edits are needed. If copies shared conditions, the edits would reach
    // source, original and copy alike: source would still equal original, and only the inequality
    // of copy and original would fail.
    CryptominerRules copy = *source;
    auto& both = dynamic_cast<And&>(*copy.Rule[0].Condition[0]);
    dynamic_cast<DNSRegex&>(*both.Condition[0]).Regex[0] = "changed";
    dynamic_cast<Timer&>(*copy.Rule[1].Condition[0]).Condition = nullptr;
    EXPECT_EQ(*source, original);
    EXPECT_NE(copy, original);

    // Assignment is tested apart from copy construction: emptying the assigned rule's list must
    // leave the one condition in copy.
    CryptominerRules assigned;
    assigned = copy;
    assigned.Rule[0].Condition.clear();
    EXPECT_EQ(copy.Rule[0].Condition.size(), 1u);
}

TEST_F(CryptominerRulesDocument, SavingWithoutTheRulesNamespaceFailsAndKeepsThePreviousFile)
{
    const auto rules = Load(Fixture("two_rules.xml"));
    ASSERT_TRUE(rules);
    const fs::path file = schemas_.Path() / "rules.xml";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // save is tried.
    std::ofstream(file) << "previous";
    const NamespaceMap withoutRules{{"cfg", {ConfigurationNamespace(), "tervalis.xsd"}}};

    EXPECT_FALSE(SaveCryptominerRulesFile(file, *rules, withoutRules, "CryptominerRules"));
    EXPECT_EQ(ReadFileText(file), "previous");
    const auto saveToStream = [&](std::ostream& out) {
        return SaveCryptominerRules(out, *rules, withoutRules, "CryptominerRules");
    };
    EXPECT_EQ(SavedText(saveToStream), "<failed>");
    // rfind with position 0 returns 0 only for names that begin with "rules.xml."; the final dot
    // lets rules.xml itself pass, while a leftover such as rules.xml.tmp would fail.
    for (const auto& entry : fs::directory_iterator(schemas_.Path())) {
        EXPECT_NE(entry.path().filename().string().rfind("rules.xml.", 0), 0u) << "left behind: " << entry.path();
    }
}

TEST_F(CryptominerRulesDocument, SavingWhatWouldNotValidateFails)
{
    CryptominerRules rules;
    rules.Rule.emplace_back();
    rules.Rule[0].Condition.emplace_back(std::make_unique<And>());  // an And needs a condition
    EXPECT_EQ(Save(rules), "<failed>");

    auto timer = std::make_unique<Timer>();
    timer->ExpiryTimeSeconds = 1;
    // Assigning to slot 0 destroys the condition before it, so each save sees a rule with just one
    // condition, the one under test.
    rules.Rule[0].Condition[0] = std::move(timer);  // a Timer without its condition
    EXPECT_EQ(Save(rules), "<failed>");

    auto ports = std::make_unique<Ports>();
    // 70000 is above 65535, the highest port number; the field can hold it, so the refusal has to
    // come from the save.
    ports->PortRange = {{70000, 1}};
    rules.Rule[0].Condition[0] = std::move(ports);
    EXPECT_EQ(Save(rules), "<failed>");
}

}  // namespace
}  // namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg
