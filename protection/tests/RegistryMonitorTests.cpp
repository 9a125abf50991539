// The registry monitor: its rules and log lines over the recording fake of the driver API, and
// what the driver stand-in holds afterwards over the real library.

#include "protection/registrymonitor/windows/RegistryMonitor.h"

#include "common/async/testing/ManualExecutor.h"
#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "kernel/win/vardeno/sim/WatchLists.h"
#include "platform/text/TextConversion.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingSession.h"
#include "protection/testing/RecordingVardenoAPI.h"
#include "protection/testing/RecordingVendorInfoCollection.h"
#include "protection/tests/InProcessStandIn.h"
#include "protection/tests/SelfDefenseDocuments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::RegistryMonitorTests {

using Morvane::Testing::ScopedLogCapture;
namespace PT = Morvane::Dravik::Tervalis::Protection::Testing;
namespace Cfg = Morvane::Dravik::Tervalis::Protection::Cfg;
namespace Vpc = Morvane::Dravik::Tervalis::Vpc;
namespace Severity = Morvane::Dravik::Logging::Severity;

namespace {

// The value the monitor defends on its own: it is sent with every self-defense update below that
// has a current document, although no test document lists it. The counts in the "Updating self
// defense configuration" line leave it out.
const std::string fixedValue =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run\\MorvaneWynMounterMonitor";
// How Rules() shows the add of fixedValue. The text is split at its last backslash into key and
// value name, and a value is sent with access 0x10000, whereas a whole key is sent with the name
// "*" and access 0x10006.
const std::string fixedAdd =
    "add HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run | "
    "MorvaneWynMounterMonitor 0x10000";

// Replaces both registry lists of the common test document, so a test that names no values has an
// empty list there and the fixed value is the only one the monitor adds by itself.
std::shared_ptr<Cfg::SelfDefense> Registry(std::vector<std::string> keys, std::vector<std::string> values = {})
{
    auto document = PT::SelfDefenseDocument();
    document->Registry.Key = std::move(keys);
    document->Registry.Value = std::move(values);
    return document;
}

// The matcher is the text of a regular expression that is held against the image path of a started
// or stopped process; the keys and values are defended only while such a process runs.
Cfg::ProcessStateCondition Condition(std::string matcher, std::vector<std::string> keys,
                                     std::vector<std::string> values = {})
{
    Cfg::ProcessStateCondition condition;
    condition.ProcessMatcher = std::move(matcher);
    condition.Registry.Key = std::move(keys);
    condition.Registry.Value = std::move(values);
    return condition;
}

// Changes the given document in place and returns the same pointer, so it can wrap a fresh
// Registry(...) call. The emplace is needed because ConditionalProtection is optional, and it
// drops conditions set before.
std::shared_ptr<Cfg::SelfDefense> WithConditions(std::shared_ptr<Cfg::SelfDefense> document,
                                                 std::vector<Cfg::ProcessStateCondition> conditions)
{
    document->ConditionalProtection.emplace();
    document->ConditionalProtection->ProcessStateCondition = std::move(conditions);
    return document;
}

Vpc::VendorAccessMap Vendor(std::string name, std::vector<std::string> keys, std::vector<std::string> values = {})
{
    Vpc::VendorAccessMap vendor;
    vendor.VendorName = std::move(name);
    vendor.RestrictedRegistry.Key = std::move(keys);
    vendor.RestrictedRegistry.Value = std::move(values);
    return vendor;
}

// The order of the vendors matters to the tests: with Contoso first and Fabrikam second, their
// rules carry the ids 1 and 2, and a key that both list goes to the first.
std::shared_ptr<Cfg::VendorProtection> Vendors(std::vector<Vpc::VendorAccessMap> vendors)
{
    auto document = std::make_shared<Cfg::VendorProtection>();
    document->RestrictionAccessMap.VendorAccessMap = std::move(vendors);
    return document;
}

// The registry calls as lines: "add <key> | <value> 0x<access>", "addEx <key> | <value> 0x<access> <category>
// <id>", "remove <item>".
std::vector<std::string> Rules(const PT::RecordingVardenoAPI& api)
{
    std::vector<std::string> lines;
    for (const PT::VardenoCall& call : api.Calls()) {
        std::ostringstream line;
        // The at() calls here and below throw when a recorded call has fewer arguments than
        // expected, so a changed signature shows up as a failing test and not as a wrong line.
        const auto text = [&](std::size_t i) { return Morvane::Platform::Text::WideToUtf8(call.texts.at(i)); };
        if (call.name == "VardenoSelfDefenseAddRegistryItem") {
            line << "add " << text(0) << " | " << text(1) << " 0x" << std::hex << call.numbers.at(0);
        } else if (call.name == "VardenoSelfDefenseAddRegistryItemEx") {
            // std::hex stays in force on the stream, so std::dec has to come before the category
            // and the id; without it category 255 would be written as ff.
            line << "addEx " << text(0) << " | " << text(1) << " 0x" << std::hex << call.numbers.at(0) << std::dec
                 << " " << call.numbers.at(1) << " " << call.numbers.at(2);
        } else if (call.name == "VardenoSelfDefenseRemoveRegistryItem") {
            line << "remove " << text(0);
        } else {
            // Other driver calls are kept by name, so a call that a test did not expect makes the
            // comparison of the lines fail.
            line << call.name;
        }
        lines.push_back(line.str());
    }
    return lines;
}

// Bundles a monitor with the collaborators a test steers it by. Work that the monitor posts to the
// executor waits until RunPending(), which lets a test change the fakes between an update and its
// deferred part.
struct Monitor {
    Monitor(std::shared_ptr<SessionInterface> session, std::shared_ptr<VardenoAPIInterface> api)
        : monitor(executor, std::move(session), std::move(api), processes, vendors)
    {
    }
    Morvane::Dravik::Async::Testing::ManualExecutor executor;
    PT::RecordingProcessInfoCollection processes;
    PT::RecordingVendorInfoCollection vendors;
    // Has to stay the last member: members are built in declaration order and destroyed in
    // reverse, so the executor and both collections exist before the monitor receives them and
    // outlive it.
    Windows::RegistryMonitor monitor;
};

// The session and the driver API are held here and not in Monitor, so a test can change a status
// or the created flag while a monitor uses them, and several monitors can share one recording.
class RegistryMonitorTest : public ::testing::Test {
protected:
    std::shared_ptr<PT::RecordingSession> session = std::make_shared<PT::RecordingSession>();
    std::shared_ptr<PT::RecordingVardenoAPI> api = std::make_shared<PT::RecordingVardenoAPI>();
    ScopedLogCapture log;
};

}  // namespace

// Each case gives a fresh monitor two documents and compares the exact calls. The self-defense
// difference comes from the two documents, not from what the monitor did before: the letter case
// row expects a remove for a key this monitor never added.
TEST_F(RegistryMonitorTest, SelfDefenseUpdatesSendTheDifferenceAndTheFixedValue)
{
    struct Case {
        const char* what;
        std::shared_ptr<Cfg::SelfDefense> previous;
        std::shared_ptr<Cfg::SelfDefense> current;
        std::vector<std::string> rules;
        std::string line;  // a line that must be logged, when not empty
    };
    // The order of the expected rules counts. Keys come before values, and added values are
    // ordered by their text as written in the document: "HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\V"
    // precedes the fixed value, while "\\Name" and "SOFTWARE\\B\\V" follow it, because a backslash
    // and S sort after H. The root key is put in front only for the driver call; the log keeps the
    // original text. Duplicates count one by one, so a key listed once before and twice now gives
    // one add.
    const Case cases[] = {
        {"nothing changed: the fixed value again", Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\A"}),
         Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\A"}), {fixedAdd},
         "Monitoring changes to registry value '" + fixedValue + "': success"},
        {"the first document", nullptr, Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\A"}, {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\V"}),
         {"add HKEY_LOCAL_MACHINE\\SOFTWARE\\A | * 0x10006", "add HKEY_LOCAL_MACHINE\\SOFTWARE\\A | V 0x10000", fixedAdd},
         "Updating self defense configuration (1 registry key(s) & 1 registry value(s) to protect)"},
        {"a value without a backslash", nullptr, Registry({}, {"NoBackslash"}), {fixedAdd},
         "Can't monitor changes to 'NoBackslash' since it can't be separated into key-value"},
        {"a value ending in its backslash", nullptr, Registry({}, {"HKEY_LOCAL_MACHINE\\SOFTWARE\\"}), {fixedAdd},
         "Can't monitor changes to 'HKEY_LOCAL_MACHINE\\SOFTWARE\\' since it can't be separated into key-value"},
        {"a value beginning with its only backslash", nullptr, Registry({}, {"\\Name"}),
         {fixedAdd, "add  | Name 0x10000"}, "Monitoring changes to registry value '\\Name': success"},
        {"items differing in letter case are two", Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\A", "hkey_local_machine\\software\\a"}),
         Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\A"}), {"remove hkey_local_machine\\software\\a", fixedAdd},
         "Un-monitoring changes to registry key 'hkey_local_machine\\software\\a': success"},
        {"a key listed twice, before once", Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\A"}),
         Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\A", "HKEY_LOCAL_MACHINE\\SOFTWARE\\A"}),
         {"add HKEY_LOCAL_MACHINE\\SOFTWARE\\A | * 0x10006", fixedAdd}, ""},
        {"a control character is escaped in the line", nullptr, Registry({"HKEY_LOCAL_MACHINE\\A\nB"}),
         {"add HKEY_LOCAL_MACHINE\\A\nB | * 0x10006", fixedAdd},
         "Monitoring changes to registry key 'HKEY_LOCAL_MACHINE\\A\\nB': success"},
        {"an item that is not UTF-8 is skipped", nullptr, Registry({"HKEY_LOCAL_MACHINE\\\xC0\xAF", "HKEY_LOCAL_MACHINE\\B"}),
         {"add HKEY_LOCAL_MACHINE\\B | * 0x10006", fixedAdd}, ""},
        {"items naming no root key are under HKEY_LOCAL_MACHINE", nullptr,
         Registry({"SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService"}, {"SOFTWARE\\B\\V"}),
         {"add HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService | * 0x10006", fixedAdd,
          "add HKEY_LOCAL_MACHINE\\SOFTWARE\\B | V 0x10000"},
         "Monitoring changes to registry key 'SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService': success"},
        {"an item naming no root key is removed under HKEY_LOCAL_MACHINE", Registry({"SOFTWARE\\A"}, {"SOFTWARE\\A\\V"}),
         Registry({}), {"remove HKEY_LOCAL_MACHINE\\SOFTWARE\\A", fixedAdd, "remove HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\V"},
         "Un-monitoring changes to registry value 'SOFTWARE\\A\\V': success"},
        {"no current document", Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\A"}), nullptr, {},
         "Updating self defense configuration (0 registry key(s) & 0 registry value(s) to protect)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The recording and the log are shared by all cases, so both are emptied first; otherwise
        // a line from an earlier case could satisfy this one.
        api->ClearCalls();
        log.Clear();
        Monitor m(session, api);
        m.monitor.Update(c.previous, c.current);
        EXPECT_EQ(Rules(*api), c.rules);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.Contains(c.line)) << c.line;
        }
    }
    // The log was last cleared at the start of the final case, the one without a current document.
    // That update un-monitors what the monitor itself has recorded, which is nothing for a fresh
    // one, hence the two zeros and no remove call for the previous document's key.
    EXPECT_EQ(log.SeverityOf("Un-monitoring 0 registry key(s) & 0 registry value(s)"), Severity::Info);
}

// Follows one monitor through refused adds, a full removal and a lost session. The forced status
// holds for every add until it is changed, so the fixed value is refused as well in the first two
// updates.
TEST_F(RegistryMonitorTest, RecordsOnlyAcceptedRulesAndUnmonitorAllRemovesThemWithTheConditions)
{
    Monitor m(session, api);
    api->SetStatus("VardenoSelfDefenseAddRegistryItem", 5);
    m.monitor.Update(nullptr, Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Refused"}));
    EXPECT_TRUE(log.Contains("Monitoring changes to registry key 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Refused': failure (5)"));
    EXPECT_EQ(log.SeverityOf("Monitoring changes to registry key 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Refused': failure (5)"),
              Severity::Info);
    // Status 50 is logged as an error, while status 5 above is logged as information only.
    api->SetStatus("VardenoSelfDefenseAddRegistryItem", 50);
    m.monitor.Update(nullptr, Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Unconvertible"}));
    EXPECT_EQ(log.SeverityOf("Monitoring changes to registry key 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Unconvertible': failure (50)"),
              Severity::Error)
        << "a key the driver API cannot convert is not defended";
    api->SetStatus("VardenoSelfDefenseAddRegistryItem", 0);
    // The refused key stands in both documents, so it is no difference and is not tried again,
    // although adds succeed now. The fixed value is sent with each update and is accepted this
    // time, together with S\\V.
    m.monitor.Update(Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Refused"}),
                     WithConditions(Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Refused"}, {"HKEY_LOCAL_MACHINE\\S\\V"}),
                                    {Condition(".*", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Conditional"})}));
    // Set after the update and before the queued work runs: the condition looks for its process in
    // that queued work, finds it running and adds its key without a start notification.
    m.processes.imageRunning = true;
    m.executor.RunPending();
    api->ClearCalls();

    m.monitor.UnmonitorAll();
    m.executor.RunPending();
    // The two values are the fixed one and S\\V. The key of the condition is not in these counts,
    // though its remove call is among the rules checked below.
    EXPECT_TRUE(log.Contains("Un-monitoring 0 registry key(s) & 2 registry value(s)"));
    std::vector<std::string> rules = Rules(*api);
    // Sorting makes the check independent of the order of removal. S\\V ends up last because a
    // backslash sorts after the O of SOFTWARE.
    std::sort(rules.begin(), rules.end());
    EXPECT_EQ(rules, (std::vector<std::string>{"remove HKEY_LOCAL_MACHINE\\SOFTWARE\\Conditional", "remove " + fixedValue,
                                               "remove HKEY_LOCAL_MACHINE\\S\\V"}))
        << "the refused key is not removed";

    // Without a session the single calls log a warning and fail, while a whole update is skipped
    // with one line.
    session->created = false;
    m.monitor.MonitorRegistryValue(L"HKEY_LOCAL_MACHINE\\S\\W");
    m.monitor.UnmonitorRegistryKey(L"HKEY_LOCAL_MACHINE\\S");
    EXPECT_EQ(log.SeverityOf("Monitoring changes to registry value 'HKEY_LOCAL_MACHINE\\S\\W': failure (Session not created)"),
              Severity::Warning);
    EXPECT_EQ(log.SeverityOf("Un-monitoring changes to registry key 'HKEY_LOCAL_MACHINE\\S': failure (Session not created)"),
              Severity::Warning);
    m.monitor.Update(nullptr, Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Later"}));
    EXPECT_TRUE(log.Contains("Skipping self-defense's registry monitoring: Session not created"));
}

// Unlike the self-defense rules, vendor rules are compared with what the monitor has in force: the
// updates below pass no previous document, and still only real changes reach the driver.
TEST_F(RegistryMonitorTest, VendorRulesCarryTheFirstVendorsIdAndFollowTheDocument)
{
    Monitor m(session, api);
    m.monitor.Update(nullptr, Vendors({Vendor("Contoso", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Shared"}),
                                       Vendor("Fabrikam", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Shared", "HKEY_LOCAL_MACHINE\\F"},
                                              {"HKEY_LOCAL_MACHINE\\F\\V", "NoBackslash"})}));
    // The shared key is sent once, with Contoso's id 1, and Fabrikam's own items carry id 2.
    // NoBackslash cannot be split into key and value, so it is logged as an error and not sent.
    EXPECT_EQ(Rules(*api), (std::vector<std::string>{"addEx HKEY_LOCAL_MACHINE\\SOFTWARE\\Shared | * 0x10006 255 1",
                                                     "addEx HKEY_LOCAL_MACHINE\\F | * 0x10006 255 2",
                                                     "addEx HKEY_LOCAL_MACHINE\\F | V 0x10000 255 2"}));
    EXPECT_TRUE(log.Contains("Monitoring changes to vendor registry key 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Shared' [swId=0x1]: success"));
    EXPECT_TRUE(log.Contains("Monitoring vendor changes to registry value 'HKEY_LOCAL_MACHINE\\F\\V' [swId=0x2]: success"));
    EXPECT_EQ(log.SeverityOf("Can't monitor vendor changes to 'NoBackslash' [swId=0x2] since it can't be separated into key-value"),
              Severity::Error);
    // The vendor collection receives the full lists of the document, including the shared key that
    // went out under Contoso's id and the value that could not be split.
    EXPECT_EQ(m.vendors.keys.at(L"Fabrikam").size(), 2u);
    EXPECT_EQ(m.vendors.values.at(L"Fabrikam").size(), 2u);

    api->ClearCalls();
    // Contoso is gone, but its shared key is still listed by Fabrikam and stays in force, so
    // nothing is removed or added.
    m.monitor.Update(nullptr, Vendors({Vendor("Fabrikam", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Shared", "HKEY_LOCAL_MACHINE\\F"},
                                              {"HKEY_LOCAL_MACHINE\\F\\V"})}));
    EXPECT_TRUE(Rules(*api).empty()) << "an item whose vendor id changed keeps its rule";

    m.monitor.Update(nullptr, Vendors({}));
    EXPECT_EQ(Rules(*api), (std::vector<std::string>{"remove HKEY_LOCAL_MACHINE\\F",
                                                     "remove HKEY_LOCAL_MACHINE\\SOFTWARE\\Shared",
                                                     "remove HKEY_LOCAL_MACHINE\\F\\V"}));
    EXPECT_TRUE(log.Contains("Un-monitoring changes to registry value 'HKEY_LOCAL_MACHINE\\F\\V': success"));

    // The typed null pointer selects the vendor overload of Update; a bare nullptr would fit the
    // self-defense overload as well. The previous update already removed the rules, so both counts
    // are zero.
    m.monitor.Update(nullptr, std::shared_ptr<Cfg::VendorProtection>());
    EXPECT_TRUE(log.Contains("Un-monitoring 0 vendor's registry key(s) & 0 vendor's registry value(s)"));
    session->created = false;
    m.monitor.Update(nullptr, Vendors({}));
    EXPECT_TRUE(log.Contains("Skipping vendor's registry monitoring: Session not created"));
}

// Drives four conditions through starts, stops and a document change. The first and the last have
// the same matcher, the second has an invalid one, and the first and the third share key S.
TEST_F(RegistryMonitorTest, ConditionItemsFollowTheStartsAndStopsOfMatchingProcesses)
{
    Monitor m(session, api);
    // After C++ escaping the expression is .*\\tool\.exe, so it needs a backslash right before the
    // file name. Letter case does not matter, as TOOL.EXE matches below.
    const std::string tool = ".*\\\\tool\\.exe";
    const std::string other = ".*\\\\other\\.exe";
    m.monitor.Update(nullptr, WithConditions(Registry({}), {Condition(tool, {"HKEY_LOCAL_MACHINE\\A", "HKEY_LOCAL_MACHINE\\S"}),
                                                            Condition("(", {"HKEY_LOCAL_MACHINE\\Broken"}),
                                                            Condition(other, {"HKEY_LOCAL_MACHINE\\S"}, {"HKEY_LOCAL_MACHINE\\S\\V"}),
                                                            Condition(tool, {"HKEY_LOCAL_MACHINE\\Ignored"})}));
    m.executor.RunPending();
    EXPECT_TRUE(log.Contains("Skipping monitoring of HKEY_LOCAL_MACHINE\\A because \"" + tool +
                             "\" condition process is not running."));
    EXPECT_TRUE(log.Contains("Successfully added registry process state condition for " + tool));
    // No matching process is running yet, so the condition items are held back and only the fixed
    // value goes out.
    EXPECT_EQ(Rules(*api), (std::vector<std::string>{fixedAdd}));
    api->ClearCalls();

    const auto started = [&](const wchar_t* image) {
        m.monitor.OnConditionProcessStarted(image);
        m.executor.RunPending();
    };
    const auto stopped = [&](const wchar_t* image) {
        m.monitor.OnConditionProcessStopped(image);
        m.executor.RunPending();
    };
    // Adds the two keys of the first condition. The Ignored key of the last one is not sent
    // because its matcher is already taken, and the invalid matcher does not keep the other
    // conditions from working.
    started(L"C:\\Bin\\TOOL.EXE");
    EXPECT_TRUE(log.Contains("Found a matching process state condition for \"" + tool + "\", monitoring registries..."));
    EXPECT_TRUE(log.ContainsSubstring("Ignoring process state condition \"(\": its matcher is not a valid regular expression"));
    std::vector<std::string> rules = Rules(*api);
    std::sort(rules.begin(), rules.end());
    EXPECT_EQ(rules, (std::vector<std::string>{"add HKEY_LOCAL_MACHINE\\A | * 0x10006",
                                               "add HKEY_LOCAL_MACHINE\\S | * 0x10006"}))
        << "the first condition with a matcher wins";

    api->ClearCalls();
    log.Clear();
    // A second start of the same tool sends nothing, as its keys are already in force. The start
    // of the other program then finds S in force too and adds only its value V.
    started(L"C:\\Bin\\tool.exe");
    started(L"C:\\Bin\\other.exe");
    EXPECT_TRUE(log.Contains("Not monitoring of HKEY_LOCAL_MACHINE\\S because it was already monitored"));
    EXPECT_EQ(Rules(*api), (std::vector<std::string>{"add HKEY_LOCAL_MACHINE\\S | V 0x10000"}))
        << "a key shared by two conditions is sent once";

    api->ClearCalls();
    // Rules are not counted per process: stopping the tool removes S even though the other
    // program, which also lists it, has not stopped. Only its value V stays in force.
    stopped(L"C:\\Bin\\tool.exe");
    EXPECT_TRUE(log.Contains("Found a matching process state condition for \"" + tool + "\", un-monitoring registries..."));
    rules = Rules(*api);
    std::sort(rules.begin(), rules.end());
    EXPECT_EQ(rules, (std::vector<std::string>{"remove HKEY_LOCAL_MACHINE\\A", "remove HKEY_LOCAL_MACHINE\\S"}))
        << "the first stop removes a shared key while the other process runs";
    api->ClearCalls();
    stopped(L"C:\\Bin\\unrelated.exe");
    EXPECT_TRUE(Rules(*api).empty());

    // The conditions follow the document.
    log.Clear();
    m.monitor.Update(WithConditions(Registry({}), {Condition(tool, {"HKEY_LOCAL_MACHINE\\A", "HKEY_LOCAL_MACHINE\\S"}),
                                                   Condition("(", {"HKEY_LOCAL_MACHINE\\Broken"}),
                                                   Condition(other, {"HKEY_LOCAL_MACHINE\\S"}, {"HKEY_LOCAL_MACHINE\\S\\V"})}),
                     WithConditions(Registry({}), {Condition(tool, {"HKEY_LOCAL_MACHINE\\A", "HKEY_LOCAL_MACHINE\\S"}),
                                                   Condition(other, {"HKEY_LOCAL_MACHINE\\S"})}));
    // Clears the fixed value's add, which the update sends at once. The condition changes are
    // still queued, so the recording then holds their calls alone.
    api->ClearCalls();
    m.executor.RunPending();
    // V was in force since the other program's start and its condition no longer lists it, so it
    // is removed. S is not sent again, although the tool's stop removed it.
    EXPECT_EQ(Rules(*api), (std::vector<std::string>{"remove HKEY_LOCAL_MACHINE\\S\\V"}));
    EXPECT_TRUE(log.Contains("Successfully removed registry process state condition for ("));
    EXPECT_TRUE(log.Contains("Successfully updated registry process state condition for " + tool));
    EXPECT_TRUE(log.Contains("Successfully updated registry process state condition for " + other));
}

namespace {

struct SimRule {
    std::string text;
    std::uint32_t access;
    std::uint32_t category;
    std::uint32_t id;
    // Compares text, access, category and id in that order, and also supplies the equality needed
    // to compare whole sets of rules.
    auto operator<=>(const SimRule&) const = default;
};

class RegistryMonitorStandInTest : public PT::InProcessStandIn {
protected:
    static std::set<SimRule> RulesOf(const Morvane::Platform::DriverSim::SessionView& session)
    {
        std::set<SimRule> rules;
        for (const auto& item : session.registryItems) {
            rules.insert({Morvane::Platform::Text::Utf16ToUtf8(Morvane::Platform::DriverSim::RegistryItemText(item)),
                          item.desiredAccess, item.softwareCategory, item.softwareId});
        }
        return rules;
    }
    // Drops access, category and id for tests that only ask which items are defended; rules that
    // share a text become one entry.
    static std::set<std::string> TextsOf(const std::set<SimRule>& rules)
    {
        std::set<std::string> texts;
        for (const SimRule& rule : rules) {
            texts.insert(rule.text);
        }
        return texts;
    }
    ScopedLogCapture log;
};

// The fixed value as the session holds it: HKEY_LOCAL_MACHINE has become \\REGISTRY\\MACHINE, the
// rest is in upper case, and the value name follows its key after a backslash.
const std::string kernelFixed =
    "\\REGISTRY\\MACHINE\\SOFTWARE\\WOW6432NODE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\RUN\\MORVANEWYNMOUNTERMONITOR";

}  // namespace

// A key and its values are separate rules. Removing value A must leave the key and B in force, and
// removing the key must leave B, so a remove may not take everything below a path with it.
TEST_F(RegistryMonitorStandInTest, DroppingAValueOrAKeyLeavesTheOtherRulesOfTheKey)
{
    Monitor m(session, api);
    const auto first = Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane"},
                                {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\A", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\B"});
    m.monitor.Update(nullptr, first);
    EXPECT_EQ(TextsOf(RulesOf(OnlySession())),
              (std::set<std::string>{"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE", "\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE\\A",
                                     "\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE\\B", kernelFixed}));

    const auto second = Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane"}, {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\B"});
    m.monitor.Update(first, second);
    EXPECT_EQ(TextsOf(RulesOf(OnlySession())),
              (std::set<std::string>{"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE", "\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE\\B",
                                     kernelFixed}));

    m.monitor.Update(second, Registry({}, {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\B"}));
    EXPECT_EQ(TextsOf(RulesOf(OnlySession())),
              (std::set<std::string>{"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE\\B", kernelFixed}));
    EXPECT_TRUE(log.Contains("Un-monitoring changes to registry key 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane': success"));
}

// Rules belong to one driver session and are lost with it, so the monitor has to send the
// self-defense, condition and vendor rules again when told of a new one.
TEST_F(RegistryMonitorStandInTest, ANewDriverSessionGetsEveryRuleInForce)
{
    Monitor m(session, api);
    m.processes.imageRunning = true;
    m.monitor.Update(nullptr, WithConditions(Registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane"},
                                                      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\Setting"}),
                                             {Condition(".*\\\\tool\\.exe", {"HKEY_CURRENT_USER\\Software\\Tool"},
                                                        {"HKEY_CURRENT_USER\\Software\\Tool\\State"})}));
    m.monitor.Update(nullptr, Vendors({Vendor("Contoso", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso"},
                                              {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso\\License"})}));
    m.executor.RunPending();
    const std::set<SimRule> before = RulesOf(OnlySession());
    // Three rules come from self-defense (key, value and fixed value), two from the condition and
    // two from the vendor, seven in all.
    ASSERT_EQ(before.size(), 7u);
    EXPECT_TRUE(before.contains(SimRule{"\\REGISTRY\\MACHINE\\SOFTWARE\\CONTOSO", 0x10006, 0xFF, 1}));

    ASSERT_TRUE(session->DeleteSession());
    ASSERT_TRUE(session->CreateSession());
    // The monitor is told only once the new session exists. The queued work has to run before the
    // comparison, which covers access, category and id as well as the text.
    m.monitor.OnSessionCreated();
    m.executor.RunPending();
    EXPECT_TRUE(log.Contains("Session created, monitoring items in registry monitor"));
    EXPECT_EQ(RulesOf(OnlySession()), before);
}

TEST_F(RegistryMonitorStandInTest, TheServicesOwnKeyGivenWithoutARootKeyIsDefendedUnderTheMachineHive)
{
    Monitor m(session, api);
    m.monitor.Update(nullptr, Registry({"SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService"}));
    EXPECT_EQ(TextsOf(RulesOf(OnlySession())),
              (std::set<std::string>{"\\REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\MORVANETERVALISSERVICE",
                                     kernelFixed}));
    EXPECT_TRUE(log.Contains("Monitoring changes to registry key 'SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService': success"));

    // The previous document is a new object with the same text, so items are matched by content.
    // The removal has to put the same root key in front as the add did, or the rule would stay in
    // the session.
    m.monitor.Update(Registry({"SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService"}), Registry({}));
    EXPECT_EQ(TextsOf(RulesOf(OnlySession())), (std::set<std::string>{kernelFixed}));
}

}  // namespace Morvane::Dravik::Tervalis::Protection::RegistryMonitorTests
