// Numbered updates: each updater class builds the pending document from the current one and
// the payload; versions, empty commits and the server-location decorator.

#include <gtest/gtest.h>

#include "updates/CDNUpdater.h"
#include "updates/ConfigurationUpdaters.h"
#include "updates/testing/FakeUpdatable.h"
#include "updates/testing/FakeXMLUpdater.h"
#include "updates/tests/SettingsFolder.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"

namespace Morvane::Dravik::Tervalis {
namespace {

using Testing::FixtureText;
using Testing::SettingsFolder;
namespace Severity = Logging::Severity;

// A record loaded from the fall-backs and published.
struct Published {
    // The folder has to be declared first: members are initialized in declaration order, and the
    // initializer of updaters already uses its path and its factory.
    SettingsFolder folder;
    ConfigurationUpdaters updaters = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    Published()
    {
        // Loading alone leaves a document pending, and an updater refuses a numbered update until
        // something is published. The commit that follows is what lets the tests accept payloads
        // and read a current document.
        LoadConfigurationUpdaters(updaters);
        CommitConfigurationUpdaters(updaters);
    }
};

// The listed paths as text: a local path as written, a variable's path as "%NAME%\\sub".
std::string PathText(const Cfg::ExtendedPath* path)
{
    // A dynamic_cast of a null pointer gives null, so an empty entry falls through both casts to
    // the last return instead of being dereferenced.
    if (const auto* local = dynamic_cast<const Cfg::LocalPath*>(path)) {
        return local->Path;
    }
    // The variable is not expanded, so the text is the same on every machine: EnvVar "ProgramData"
    // with the parts "Morvane" and "Tervalis" becomes "%ProgramData%\Morvane\Tervalis". Without
    // parts, only "%ProgramData%" remains.
    if (const auto* variable = dynamic_cast<const Cfg::PathFromEnvVar*>(path)) {
        std::string text = "%" + variable->EnvVar + "%";
        for (const auto& part : variable->SubPath) {
            text += "\\" + part;
        }
        return text;
    }
    // A null entry or another kind of path gives a text that matches none of the expected paths,
    // so the comparison in the test fails and shows its position.
    return "?";
}

// Order and duplicates are kept, so a comparison with the result also checks where an entry was
// added and whether it was added twice.
std::vector<std::string> ListedPaths(const std::vector<Cfg::ExtendedPathPtr>& list)
{
    std::vector<std::string> texts;
    for (const auto& entry : list) {
        texts.push_back(PathText(entry.get()));
    }
    return texts;
}

// Only the path of a monitored entry reaches the text. Its byte range is lost here, so a test that
// cares about CountBytes has to compare it separately.
std::vector<std::string> ListedPaths(const std::vector<Cfg::MonitoredExtendedPath>& list)
{
    std::vector<std::string> texts;
    for (const auto& entry : list) {
        texts.push_back(PathText(entry.Path.get()));
    }
    return texts;
}

// Takes a payload through the whole sequence of validate, accept and commit, then returns the
// document now published. The checks are EXPECT and not ASSERT because gtest's fatal assertions
// need a function that returns void; after a refused payload the commit therefore still runs, and
// the failure is reported with the fixture's name.
template <class Updater>
auto Apply(Updater& updater, const std::string& fixture)
{
    EXPECT_TRUE(updater.ValidateUpdate(FixtureText(fixture))) << fixture;
    EXPECT_TRUE(updater.AcceptUpdate(FixtureText(fixture))) << fixture;
    updater.CommitUpdate();
    return updater.GetConfiguration();
}

TEST(UpdatePayloads, ServiceWideSettingsTakeTheQuentaPathOnlyWhenThePayloadCarriesOne)
{
    Published record;
    auto& updater = *record.updaters.tervalis;
    const auto before = updater.GetConfiguration();

    Morvane::Testing::ScopedLogCapture capture;
    const auto after = Apply(updater, "tervalis_update.xml");
    EXPECT_EQ(capture.SeverityOf("Updating quenta config path"), Severity::Warning);
    ASSERT_TRUE(after->Metrics.TelemetryQuentaConfigPath);
    EXPECT_EQ(after->Metrics.TelemetryQuentaConfigPath->EnvVar, "ALLUSERSPROFILE");
    EXPECT_EQ(after->Version, 13u);
    // The expectation is a copy of the earlier document with just the version and the path
    // replaced, so the comparison also fails if the update touches any other field.
    auto expected = *before;
    expected.Version = 13;
    expected.Metrics.TelemetryQuentaConfigPath = after->Metrics.TelemetryQuentaConfigPath;
    EXPECT_EQ(*after, expected);

    capture.Clear();
    // The version still moves from 13 to 14 although the payload brings no usable path; the path
    // from the first update stays in place.
    const auto third = Apply(updater, "tervalis_update_local_path.xml");  // no PathFromEnvVar: no path
    EXPECT_FALSE(capture.Contains("Updating quenta config path"));
    EXPECT_EQ(third->Metrics.TelemetryQuentaConfigPath, after->Metrics.TelemetryQuentaConfigPath);
    EXPECT_EQ(third->Version, 14u);
}

TEST(UpdatePayloads, FileProtectionKeepsAbsentThresholdsAndTakesTheOthers)
{
    Published record;
    auto& updater = *record.updaters.fileProtection;
    const auto before = updater.GetConfiguration();
    const auto after = Apply(updater, "file_protection_update.xml");
    // A threshold missing from the payload keeps its current value, while the payload's explicit 0
    // for MaxAllowedChangeCount is taken. Absent and zero must therefore stay distinguishable
    // while the payload is read.
    EXPECT_EQ(after->Heuristics.AccessTimeIntervalSeconds, before->Heuristics.AccessTimeIntervalSeconds);
    EXPECT_EQ(after->Heuristics.MaxAllowedChangeCount, 0u);
    EXPECT_TRUE(after->CollectTelemetry);
    EXPECT_EQ(after->ThreadInjection.MultiThreadInjectionThreshold, 7u);
    EXPECT_EQ(after->Version, 5u);
    // A watched path already listed keeps its byte range; an exclusion added and removed is gone.
    EXPECT_EQ(ListedPaths(after->Include), (std::vector<std::string>{"C:\\Users", "D:\\Shares"}));
    EXPECT_EQ(after->Include.front().CountBytes, before->Include.front().CountBytes);
    // The expected list is the earlier exclusions in their order with the one new path at the end,
    // so a reordering fails as well.
    auto exclusions = ListedPaths(before->Exclude);
    exclusions.push_back("C:\\Users\\Public\\Scratch");
    EXPECT_EQ(ListedPaths(after->Exclude), exclusions);
}

TEST(UpdatePayloads, FileProtectionRefusesNegativeThresholds)
{
    Published record;
    auto& updater = *record.updaters.fileProtection;
    const auto before = updater.GetConfiguration();
    const std::string text = FixtureText("file_protection_update.xml");
    for (const char* element : {"MaxAllowedChangeCount", "AccessTimeIntervalSeconds"}) {
        SCOPED_TRACE(element);
        // Each round starts from the unchanged text and puts the negative element in place of the
        // zero threshold. The fixture must contain that element exactly as spelled: if find
        // returns npos, replace throws std::out_of_range.
        std::string negative = text;
        const std::string old = "<MaxAllowedChangeCount>0</MaxAllowedChangeCount>";
        negative.replace(negative.find(old), old.size(),
                         std::string("<") + element + ">-1</" + element + ">");
        Morvane::Testing::ScopedLogCapture capture;
        EXPECT_FALSE(updater.ValidateUpdate(negative));
        EXPECT_FALSE(updater.AcceptUpdate(negative));
        EXPECT_TRUE(capture.Contains(std::string("Refused FileProtection update: ") + element + " is negative (-1)"));
        // A refused payload leaves the published document in place, so the next round starts from
        // the same state.
        EXPECT_EQ(updater.GetConfiguration(), before);
    }
}

TEST(UpdatePayloads, SelfDefenseTextListsAppendThenRemove)
{
    Published record;
    auto& updater = *record.updaters.selfDefense;
    const auto before = updater.GetConfiguration();
    const auto after = Apply(updater, "self_defense_update.xml");
    // Text lists append without looking for an equal entry, so the key already listed appears
    // twice. The path list further down behaves differently and skips an entry it already holds.
    const std::vector<std::string> keys{"SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService",
                                        "SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService"};
    EXPECT_EQ(after->Registry.Key, keys);  // listed already: listed twice; added and removed: gone
    EXPECT_EQ(after->Processes.Image.back(), "C:\\Tools\\agent.exe");
    EXPECT_TRUE(after->CollectTelemetry);
    EXPECT_EQ(after->Version, 22u);
    // Listed already: not added again; removed by an equal entry; excludes untouched.
    EXPECT_EQ(ListedPaths(after->Files.Include),
              (std::vector<std::string>{"%ProgramData%\\Morvane\\Tervalis", "C:\\Backups"}));
    EXPECT_EQ(after->Files.Exclude, before->Files.Exclude);
}

TEST(UpdatePayloads, VendorProtectionReplacesTheVendorsAndKeepsEnabled)
{
    Published record;
    auto& updater = *record.updaters.vendorProtection;
    Morvane::Testing::ScopedLogCapture capture;
    const auto after = Apply(updater, "vendor_protection_update.xml");
    EXPECT_EQ(capture.SeverityOf("Updater is updating 2 vendors.."), Severity::Info);
    // Exactly two vendors means that the payload's map took the place of the old one instead of
    // being appended to it. The check is fatal because the next line reads index 1.
    ASSERT_EQ(after->RestrictionAccessMap.VendorAccessMap.size(), 2u);
    EXPECT_EQ(after->RestrictionAccessMap.VendorAccessMap[1].VendorName, "Fabrikam Vault");
    EXPECT_TRUE(after->Enabled);
    EXPECT_EQ(after->Version, 10u);
}

TEST(UpdatePayloads, CryptominerRulesAddThenRemoveByIdentifier)
{
    Published record;
    auto& updater = *record.updaters.cryptominerRules;
    const auto count = [](const auto& rules, std::uint32_t id) {
        return std::count_if(rules.Rule.begin(), rules.Rule.end(),
                             [id](const auto& rule) { return rule.RuleMetadata.ID == id; });
    };
    // This payload both adds and removes rule 7. A count of 0 shows that removals run after
    // additions; in the opposite order the added rule would remain.
    const auto removed = Apply(updater, "rules_update_add_remove_7.xml");
    EXPECT_EQ(count(*removed, 7), 0);
    // The field is optional, and value_or turns a lost value into false, so the check fails if the
    // new document does not carry it over.
    EXPECT_TRUE(removed->WaitForUserAction.value_or(false));  // from the current document
    Apply(updater, "rules_update_add_7.xml");
    const auto twice = Apply(updater, "rules_update_add_7.xml");
    // Additions are not matched by identifier: two payloads that each add rule 7 leave two rules
    // with that ID.
    EXPECT_EQ(count(*twice, 7), 2);
    EXPECT_EQ(twice->Version, 4u);
}

TEST(UpdatePayloads, FilteringListsAppendThenRemoveExactTexts)
{
    Published record;
    auto& hashes = *record.updaters.imageBlackHashList;
    // The seed is a changed copy published directly through SetConfiguration, so the list holds
    // known entries before the payload is applied.
    auto seeded = std::make_shared<Cfg::HashFilteringList>(*hashes.GetConfiguration());
    seeded->Hash = {"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"};
    hashes.SetConfiguration(seeded);
    const auto hashList = Apply(hashes, "hash_list_update.xml");
    // From the seeded B and C, the payload removes B and appends A, which leaves C, A in that
    // order.
    EXPECT_EQ(hashList->Hash, (std::vector<std::string>{"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC",
                                                        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}));
    EXPECT_EQ(hashList->Version, 8u);

    auto& paths = *record.updaters.userBlackPathList;
    auto listed = std::make_shared<Cfg::PathFilteringList>(*paths.GetConfiguration());
    listed->PathInfos = {{"C:\\Tools\\tool.exe", Cfg::FilterReason::HEURISTIC_ENCRYPTION}};
    paths.SetConfiguration(listed);
    const auto pathList = Apply(paths, "path_list_update.xml");
    // An entry is the path together with its reason. The same path with MANUAL is therefore a
    // second entry and does not replace the HEURISTIC_ENCRYPTION one.
    const std::vector<Cfg::PathInfo> expected{{"C:\\Tools\\tool.exe", Cfg::FilterReason::HEURISTIC_ENCRYPTION},
                                              {"C:\\Tools\\tool.exe", Cfg::FilterReason::MANUAL}};
    EXPECT_EQ(pathList->PathInfos, expected);

    // A payload of the wrong kind does not validate and leaves pending alone.
    EXPECT_FALSE(paths.ValidateUpdate(FixtureText("self_defense_update.xml")));
    EXPECT_FALSE(paths.AcceptUpdate(FixtureText("self_defense_update.xml")));
}

TEST(UpdaterProtocol, VersionsEmptyCommitsAndUpdatesBeforeThePublication)
{
    SettingsFolder folder;
    auto updaters = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    auto& updater = *updaters.userExclusionList;
    ASSERT_TRUE(updater.LoadConfigurationFile());
    EXPECT_FALSE(updater.AcceptUpdate(FixtureText("path_list_update.xml")));  // nothing published yet
    EXPECT_EQ(updater.GetVersion(), 0u);

    Testing::FakeUpdatable<Cfg::PathFilteringList> subscriber;
    // The callback is set before the first commit so that the publication of the fall-back is
    // counted too. It captures the subscriber by reference, so the subscriber must exist for as
    // long as documents are published.
    updater.SetChangeCallback([&](auto previous, auto current) { subscriber.Update(previous, current); });
    updater.CommitUpdate();
    EXPECT_EQ(updater.GetVersion(), 0u);  // the fall-back's Version
    ASSERT_TRUE(updater.AcceptUpdate(FixtureText("path_list_update.xml")));
    updater.CommitUpdate();
    EXPECT_EQ(updater.GetVersion(), 9u);

    Morvane::Testing::ScopedLogCapture capture;
    updater.CommitUpdate();
    EXPECT_EQ(capture.SeverityOf("Empty update to apply; version remains 9"), Severity::Warning);
    // The two calls are the fall-back and the update to version 9; the empty commit published
    // nothing.
    EXPECT_EQ(subscriber.CallCount(), 2u);

    auto replaced = std::make_shared<Cfg::PathFilteringList>(*updater.GetConfiguration());
    // A document set directly does not move the updater's version: GetVersion stays at 9 although
    // the published document carries 100.
    replaced->Version = 100;
    EXPECT_TRUE(updater.SetConfiguration(replaced));
    EXPECT_EQ(updater.GetVersion(), 9u);
    EXPECT_EQ(subscriber.Last(), replaced);
    EXPECT_EQ(subscriber.Calls().back().previous->Version, 9u);
}

TEST(UpdaterProtocol, CDNUpdaterAddsItsLocationAndForwardsEverythingElse)
{
    Testing::FakeXMLUpdater<Cfg::HashFilteringList> inner("ImageWhiteHashList");
    inner.SetFakeVersion(12);
    // The inner updater accepts validation but refuses the update, so the differing results below
    // show that the decorator returns the inner answer and not one of its own.
    inner.SetAcceptResult(false);
    CDNUpdater cdn(inner, "https://cdn.example/image_white/");
    EXPECT_EQ(cdn.GetUpdateLocation(), "https://cdn.example/image_white/");
    EXPECT_EQ(inner.GetUpdateLocation(), "");
    EXPECT_EQ(cdn.GetVersion(), 12u);
    EXPECT_EQ(cdn.GetName(), "ImageWhiteHashList");
    EXPECT_TRUE(cdn.ValidateUpdate("first"));
    EXPECT_FALSE(cdn.AcceptUpdate("second"));
    cdn.CommitUpdate();
    // The two calls were given different texts, so a call forwarded to the wrong inner method
    // would show up in these lists.
    EXPECT_EQ(inner.ValidatedUpdates(), std::vector<std::string>{"first"});
    EXPECT_EQ(inner.AcceptedUpdates(), std::vector<std::string>{"second"});
    EXPECT_EQ(inner.Commits(), 1u);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
