/*
 * Sends change, get and delete policy requests to the handler and checks the result, the published
 * documents, the user lists, the plan id, the alerts and the log. The rule behind most tests is
 * all or nothing: lists and settings are saved first, then put in place, and only then published,
 * so a failure before that must leave each of them as it was. The session does not follow
 * published documents by itself here, so tests that need a running service call
 * StartSessionAsPublished after a plan. The last tests keep the documents in real files and use
 * the step and publication callbacks to copy or disturb the folder in the middle of a plan.
 */
#include "RequestHandlerFixture.h"

#include "common/logging/Logger.h"
#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedTmpfs.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protocol;
using Morvane::Testing::ScopedLogCapture;
using Strings = std::vector<std::string>;
using WideStrings = std::vector<std::wstring>;

namespace {

// The fixture marks this image as signed by the maker, which is why a plan that puts it on the
// black list has that item refused.
const std::wstring MakerImage = L"C:\\Program Files\\Morvane\\agent.exe";

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// The documents' files of the folder, name and text; a journal counts, what a death leaves of
// staged files and second names ("<file>.<number>.tmp", which the documents' load removes) not.
Files DocumentsIn(const fs::path& folder)
{
    // A map sorts by name, so two folders compare equal whatever order the directory iterator
    // returns their entries in.
    Files files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".tmp")) {
            files[name] = Morvane::Testing::ReadFileText(entry.path());
        }
    }
    return files;
}

// The folder as a kill at this moment leaves it.
fs::path CopyOfFolder(const fs::path& folder, const fs::path& into)
{
    // Only the parent is created here. fs::copy makes the target folder itself and, without
    // options, copies the files directly inside the source but does not descend into subfolders.
    fs::create_directories(into.parent_path());
    fs::copy(folder, into);
    return into;
}

// The staged files the plan's journal names, in their order.
std::vector<std::string> StagedInJournal(const fs::path& journal)
{
    const std::string text = Morvane::Testing::ReadFileText(journal);
    // The journal is searched as plain text for each "staged":"name" pair. The pattern allows no
    // blank around the colon and ends a name at the next quote, so a change in how the journal is
    // written has to be followed here.
    const std::regex staged("\"staged\":\"([^\"]+)\"");
    std::vector<std::string> names;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), staged); match != std::sregex_iterator(); ++match) {
        names.push_back((*match)[1]);
    }
    return names;
}

// All switches are on and each list has exactly one item, so the plan touches the four settings
// documents and the six lists. Tests copy it and change only the part they are about. The values
// are positional, hence the names beside them.
PolicyPlan FullPlan()
{
    return PolicyPlan{{L"D:\\Backups"},                       // BackupProtectionWhitelist
                      {L"C:\\bad.exe"},                       // ProcessBlacklist
                      {L"D:\\Scratch"},                       // UnmonitoredFilelist
                      {L"C:\\Tools\\good.exe"},               // ProcessWhitelist
                      {L"10.0.0.9\\dom\\mallory"},            // ConnectionBlacklist
                      {L"fileserver\\dom\\backup"},           // ConnectionWhitelist
                      DetectionAction::AlertTerminate,        // CryptominingActionOnDetection
                      DetectionAction::AlertTerminateRecover, // RansomwareActionOnDetection
                      true,                                   // BackupAlertEnabled
                      true,                                   // BackupProtectionEnabled
                      true,                                   // BackupProtectionWhitelistEnabled
                      true,                                   // CryptominingProtectionEnabled
                      true,                                   // FileProtectionEnabled
                      true,                                   // NetworkClientProtectionEnabled
                      true,                                   // SelfDefenseEnabled
                      true,                                   // NetworkServerProtectionEnabled
                      true,                                   // PasswordProtectionEnabled
                      L"D:\\Recovered",                       // NetworkClientProtectionRestorePath
                      std::string("5E884898DA28")};           // UninstallerPasswordHash
}

class PolicyRequestsTest : public Protocol::Testing::RequestHandlerTest {
protected:
    PolicyRequestsTest() { lists_.MarkMakerSigned(MakerImage); }

    PolicyChangeResult Apply(const PolicyPlan& plan, std::wstring planId = L"plan-1")
    {
        // Handle is chosen by the type of the request. The id is always passed, so an Apply is
        // never taken for a removal, which is a change request without a plan.
        return handler_.Handle(ChangePolicyRequest{std::move(planId), plan}).Result();
    }
    // The plan is refused with the log line and the alert, and nothing is published.
    void ExpectRefusedWithNothingPublished(const PolicyPlan& plan, const std::string& line)
    {
        // Publications are reset, so what a test published while setting up does not count. Alerts
        // are not reset, so they are compared with the number noted before the call.
        ForgetPublications();
        const std::size_t alerts = alerter_.Calls().size();
        {
            ScopedLogCapture capture;
            EXPECT_EQ(Apply(plan), PolicyChangeResult::NoConfiguration);
            EXPECT_TRUE(capture.Contains(line)) << line;
        }
        ASSERT_EQ(alerter_.Calls().size(), alerts + 1);
        EXPECT_EQ(alerter_.Calls().back(), "RaiseFailureToApplyServicePolicyAlert");
        // The counts are unsigned, so their sum can be zero only if none of the four documents was
        // published.
        EXPECT_EQ(service_.Count() + fileProtection_.Count() + selfDefense_.Count() + rules_.Count(), 0u);
        EXPECT_EQ(ListPublications(), 0u);
    }
    // Starts the session with the switches the published documents asked for, as the backend's
    // subscribers would.
    void StartSessionAsPublished()
    {
        // The switches come from the documents currently held, so a test that wants the state of
        // its plan calls this after Apply. The engine is started when cryptomining protection is
        // on, but it is not stopped here when it is off.
        lists_.session->StartSession();
        lists_.session->SetFileProtectionEnabled(fileProtection_.Current()->Enabled);
        lists_.session->SetSelfDefenseEnabled(selfDefense_.Current()->Enabled);
        lists_.session->SetNetworkFileProtectionEnabled(service_.Current()->NetworkFileProtection);
        lists_.session->SetFileServerProtectionEnabled(service_.Current()->FileServerProtection);
        if (service_.Current()->CryptominingProtection) {
            engine_.Start();
        }
    }
};

TEST_F(PolicyRequestsTest, AFullPlanPublishesTheFourSettingsDocumentsAndReplacesTheSixLists)
{
    // The old entry is put into both the runtime list and its document, so the checks below can
    // tell replacing from adding in either place.
    lists_.whitePath.list.items = {L"C:\\old.exe"};
    lists_.whitePath.document.GetConfiguration()->PathInfos = {{"C:\\old.exe", Cfg::FilterReason::MANUAL}};

    EXPECT_EQ(Apply(FullPlan()), PolicyChangeResult::Success);

    EXPECT_TRUE(environment_.planId == std::wstring(L"plan-1"));
    ASSERT_EQ(service_.Count(), 1u);
    const Cfg::Tervalis& service = *service_.Published()[0];
    EXPECT_TRUE(service.Enabled) << "the session was stopped: the plan switches protection on";
    EXPECT_EQ(service.PlanId, "plan-1");
    EXPECT_TRUE(service.CryptominingProtection);
    EXPECT_TRUE(service.NetworkFileProtection);
    EXPECT_TRUE(service.FileServerProtection);
    EXPECT_EQ(service.RecoveredFilesFolder, "D:\\Recovered");

    ASSERT_EQ(fileProtection_.Count(), 1u);
    // AlertTerminateRecover is stored as three flags: no waiting for the user, terminate
    // automatically, restore files automatically. The cryptominer rules further down show
    // AlertTerminate as no waiting and automatic termination.
    const auto& fileProtection = *fileProtection_.Published()[0];
    EXPECT_EQ(fileProtection.WaitForUserAction, false);
    EXPECT_TRUE(fileProtection.AutoTerminate);
    EXPECT_TRUE(fileProtection.AutoFileRestore);
    EXPECT_TRUE(fileProtection.Enabled);

    ASSERT_EQ(selfDefense_.Count(), 1u);
    const auto& selfDefense = *selfDefense_.Published()[0];
    EXPECT_EQ(selfDefense.BackupAlertEnabled, true);
    EXPECT_TRUE(selfDefense.BackupProtectionEnabled);
    EXPECT_TRUE(selfDefense.BackupProtectionWhitelistEnabled);
    EXPECT_TRUE(selfDefense.Enabled);
    EXPECT_EQ(selfDefense.PasswordProtection, (Protection::Cfg::PasswordProtection{true, "5E884898DA28"}));

    ASSERT_EQ(rules_.Count(), 1u);
    EXPECT_EQ(rules_.Published()[0]->WaitForUserAction, false);
    EXPECT_TRUE(rules_.Published()[0]->AutoTerminate);

    // One publication for each list, however many items changed in it.
    EXPECT_EQ(ListPublications(), 6u);
    EXPECT_EQ(lists_.Paths(lists_.blackPath), Strings{"C:\\bad.exe"});
    EXPECT_EQ(lists_.Paths(lists_.whitePath), Strings{"C:\\Tools\\good.exe"});
    // The runtime list is compared as well as its document, since the two are separate copies that
    // must agree after a plan.
    EXPECT_EQ(lists_.whitePath.list.items, std::set<std::wstring>{L"C:\\Tools\\good.exe"});
    EXPECT_EQ(lists_.Paths(lists_.exclusions), Strings{"D:\\Scratch"});
    EXPECT_EQ(lists_.Paths(lists_.backupWhitePath), Strings{"D:\\Backups"});
    EXPECT_EQ(lists_.Connections(lists_.blackConnection), Strings{"10.0.0.9\\dom\\mallory"});
    EXPECT_EQ(lists_.Connections(lists_.whiteConnection), Strings{"fileserver\\dom\\backup"});
    EXPECT_TRUE(alerter_.Calls().empty());
}

TEST_F(PolicyRequestsTest, GetPolicyReadsBackWhatChangePolicyWroteForEveryDetectionAction)
{
    EXPECT_FALSE(handler_.Handle(GetPolicyRequest{}).Plan()) << "no policy while the session is stopped";
    const DetectionAction actions[] = {DetectionAction::Alert, DetectionAction::AlertTerminate,
                                       DetectionAction::AlertTerminateRecover, DetectionAction::WaitForUserAction};
    // All 16 pairs are tried, which shows that the two actions are stored apart and neither leaks
    // into the other. From the second pair on, the plan is applied while the session is already
    // running.
    for (const DetectionAction ransomware : actions) {
        for (const DetectionAction cryptomining : actions) {
            PolicyPlan plan = FullPlan();
            plan.RansomwareActionOnDetection = ransomware;
            plan.CryptominingActionOnDetection = cryptomining;
            ASSERT_EQ(Apply(plan), PolicyChangeResult::Success);
            StartSessionAsPublished();
            // The plan read back is compared as a whole, password settings included, so the
            // password object has to be given what the self-defense document just published.
            password_.enabled = selfDefense_.Current()->PasswordProtection->PasswordProtectionEnabled;
            password_.hash = selfDefense_.Current()->PasswordProtection->UninstallationPasswordHash;

            const auto read = handler_.Handle(GetPolicyRequest{}).Plan();
            ASSERT_TRUE(read);
            PolicyPlan expected = plan;
            // Miners are never recovered: the rules keep no recovery flag.
            if (cryptomining == DetectionAction::AlertTerminateRecover) {
                // Four of the 16 pairs come here: the action reads back as Alert, not as
                // AlertTerminate. The ransomware action keeps its recovery in the same round.
                expected.CryptominingActionOnDetection = DetectionAction::Alert;
            }
            EXPECT_EQ(*read, expected) << static_cast<int>(ransomware) << " " << static_cast<int>(cryptomining);
        }
    }
}

TEST_F(PolicyRequestsTest, SwitchesOffLeaveTheBackupWhiteListTheConnectionListsAndTheRulesAlone)
{
    // Items that FullPlan does not contain, so a list that was wrongly replaced or emptied would
    // be recognised.
    lists_.backupWhitePath.list.items = {L"D:\\keep"};
    lists_.blackConnection.list.items = {L"keep\\a\\b"};
    auto rules = std::make_shared<Protocol::Testing::CryptominerRules>();
    rules->WaitForUserAction = true;
    // Setting the rules is itself a publication, which is why the counters are reset on the next
    // line.
    rules_.updater.SetConfiguration(rules);
    ForgetPublications();

    PolicyPlan plan = FullPlan();
    plan.BackupProtectionWhitelistEnabled = false;
    plan.NetworkServerProtectionEnabled = false;
    plan.CryptominingProtectionEnabled = false;
    plan.CryptominingActionOnDetection = DetectionAction::Alert;
    EXPECT_EQ(Apply(plan), PolicyChangeResult::Success);

    EXPECT_EQ(lists_.backupWhitePath.list.items, std::set<std::wstring>{L"D:\\keep"});
    EXPECT_EQ(lists_.blackConnection.list.items, std::set<std::wstring>{L"keep\\a\\b"});
    // Of the six lists, the backup white list is left out by its own switch and the two connection
    // lists by the network server switch.
    EXPECT_EQ(ListPublications(), 3u) << "black, white and exclusion lists only";
    EXPECT_EQ(rules_.Count(), 0u);
    EXPECT_EQ(rules_.Current()->WaitForUserAction, true);
    EXPECT_FALSE(service_.Current()->CryptominingProtection);
    EXPECT_FALSE(service_.Current()->FileServerProtection);
}

TEST_F(PolicyRequestsTest, ListItemsHaveTheirVariablesResolved)
{
    // The variable holds two folders separated by a semicolon, so the single white list item below
    // must become two paths, one under C:\Tools and one under D:\Tools. The environment belongs to
    // the whole process, so the variable is removed again after the plan.
    ASSERT_EQ(::setenv("MORVANE_POLICY_TOOLS", "C:\\Tools;D:\\Tools", 1), 0);
    PolicyPlan plan = FullPlan();
    plan.ProcessWhitelist = {L"%MORVANE_POLICY_TOOLS%\\good.exe"};
    plan.ConnectionWhitelist = {L"%MORVANE_POLICY_TOOLS%"};  // connections are taken as written
    EXPECT_EQ(Apply(plan), PolicyChangeResult::Success);
    ::unsetenv("MORVANE_POLICY_TOOLS");
    EXPECT_EQ(lists_.Paths(lists_.whitePath), (Strings{"C:\\Tools\\good.exe", "D:\\Tools\\good.exe"}));
    EXPECT_EQ(lists_.Connections(lists_.whiteConnection), Strings{"%MORVANE_POLICY_TOOLS%"});
}

TEST_F(PolicyRequestsTest, RefusedListItemsAreSkippedWithTheirWarningsAndAlerts)
{
    PolicyPlan plan = FullPlan();
    // In order: a network path, a wildcard, the maker's signed image, and a path that is also on
    // the white list when case is ignored. Only the last item is left to be added.
    plan.ProcessBlacklist = {L"\\\\server\\share\\bad.exe", L"C:\\a?.exe", MakerImage, L"c:\\TOOLS\\GOOD.exe",
                             L"C:\\bad.exe"};
    // A bad item is dropped by itself; the good one beside it is still added and the change as a
    // whole succeeds.
    plan.ProcessWhitelist = {L"C:\\Tools\\good.exe", L"relative.exe"};
    plan.UnmonitoredFilelist = {L"\\\\server\\share", L"D:\\Scratch"};
    plan.BackupProtectionWhitelist = {L"D:\\x|y", L"D:\\Backups"};
    ScopedLogCapture capture;
    EXPECT_EQ(Apply(plan), PolicyChangeResult::Success);

    EXPECT_EQ(lists_.Paths(lists_.blackPath), Strings{"C:\\bad.exe"});
    EXPECT_EQ(lists_.Paths(lists_.whitePath), Strings{"C:\\Tools\\good.exe"});
    EXPECT_EQ(lists_.Paths(lists_.exclusions), Strings{"D:\\Scratch"});
    EXPECT_EQ(lists_.Paths(lists_.backupWhitePath), Strings{"D:\\Backups"});
    // Only the black list raises alerts. Refused items of the white, exclusion and backup lists
    // are logged and nothing more.
    EXPECT_EQ(alerter_.Calls(), (Strings{"RaiseUnsupportedBlackListPathAlert \\\\server\\share\\bad.exe",
                                         "RaiseUnsupportedBlackListPathAlert C:\\a?.exe",
                                         "RaiseUnsupportedBlackListPathAlert C:\\Program Files\\Morvane\\agent.exe"}));
    for (const char* warning : {"Trying to add unsupported black list path '\\\\server\\share\\bad.exe'.",
                                "Trying to add unsupported black list path 'C:\\a?.exe'.",
                                "Trying to add unsupported black list path 'C:\\Program Files\\Morvane\\agent.exe'.",
                                "Not adding invalid path 'relative.exe' to white list.",
                                "Not adding invalid path '\\\\server\\share' to unmonitored file list.",
                                "Not adding invalid path 'D:\\x|y' to back up protection white list."}) {
        EXPECT_TRUE(capture.Contains(warning)) << warning;
    }
    EXPECT_FALSE(capture.ContainsSubstring("GOOD.exe")) << "white wins silently";
}

TEST_F(PolicyRequestsTest, TheRestorePathMustLieOnAFixedDriveWithoutDotElements)
{
    // The last row lies on the accepted drive D: and is refused only for its ".." element, so such
    // a path is not resolved first and then judged.
    const struct {
        const wchar_t* folder;
        bool accepted;
    } cases[] = {
        {L"D:\\Recovered", true},
        {L"F:\\Recovered", false},                 // removable card
        {L"E:\\Recovered", false},                 // USB disk
        {L"\\\\server\\share\\Recovered", false},  // network share
        {L"D:\\Recovered\\..\\Windows", false},
    };
    for (const auto& c : cases) {
        const std::string utf8 = Logging::ToUtf8(c.folder);
        // A fresh document for each row. Otherwise the folder accepted in the first row would
        // still be there and hide whether a later one was refused.
        service_.updater.SetConfiguration(std::make_shared<Cfg::Tervalis>());
        PolicyPlan plan = FullPlan();
        plan.NetworkClientProtectionRestorePath = c.folder;
        ScopedLogCapture capture;
        const std::size_t alertsBefore = alerter_.Calls().size();
        EXPECT_EQ(Apply(plan), PolicyChangeResult::Success) << utf8;
        // A refused folder leaves the field without a value, although the change itself succeeds;
        // it is reported through the alert and the warning only.
        EXPECT_EQ(service_.Current()->RecoveredFilesFolder, c.accepted ? std::optional<std::string>(utf8) : std::nullopt)
            << utf8;
        EXPECT_TRUE(service_.Current()->Enabled) << utf8 << ": the rest of the plan is applied";
        const auto calls = alerter_.Calls();
        EXPECT_EQ(calls.size() - alertsBefore, c.accepted ? 0u : 1u) << utf8;
        if (!c.accepted) {
            EXPECT_EQ(calls.back(), "RaiseInvalidNetworkRecoveryPathAlert " + utf8);
            EXPECT_TRUE(capture.Contains("Trying to add invalid network recovery path '" + utf8 + "'.")) << utf8;
        }
    }
}

TEST_F(PolicyRequestsTest, AChangedRestorePathWhileTheSessionRunsStopsAndStartsIt)
{
    ASSERT_EQ(Apply(FullPlan()), PolicyChangeResult::Success);
    StartSessionAsPublished();
    ForgetPublications();

    PolicyPlan plan = FullPlan();
    plan.NetworkClientProtectionRestorePath = L"D:\\Elsewhere";
    EXPECT_EQ(Apply(plan), PolicyChangeResult::Success);
    const auto published = service_.Published();
    // The new folder takes effect through a restart: the document is published once switched off
    // and once switched on. Both already carry the new folder, so the session never starts again
    // with the old one.
    ASSERT_EQ(published.size(), 2u);
    EXPECT_FALSE(published[0]->Enabled);
    EXPECT_EQ(published[0]->RecoveredFilesFolder, "D:\\Elsewhere");
    EXPECT_TRUE(published[1]->Enabled);
    EXPECT_EQ(published[1]->RecoveredFilesFolder, "D:\\Elsewhere");
    EXPECT_EQ(handler_.Handle(GetNetworkFileProtectionSettingsRequest{}).RecoveredFilesFolder(), L"D:\\Elsewhere");
}

TEST_F(PolicyRequestsTest, TheSamePlanTwicePublishesOnlyTheListsUnlessThePlanIdChanged)
{
    ASSERT_EQ(Apply(FullPlan()), PolicyChangeResult::Success);
    StartSessionAsPublished();
    ForgetPublications();

    EXPECT_EQ(Apply(FullPlan()), PolicyChangeResult::Success);
    // Settings documents that would not change are not published again, while the six lists are
    // published with each successful plan.
    EXPECT_EQ(service_.Count() + fileProtection_.Count() + selfDefense_.Count() + rules_.Count(), 0u);
    EXPECT_EQ(ListPublications(), 6u);

    ForgetPublications();
    EXPECT_EQ(Apply(FullPlan(), L"plan-2"), PolicyChangeResult::Success);
    // The plan id is kept in the service-wide document, so a new id alone publishes that one
    // document and none of the other three. It is a single publication, still enabled, unlike the
    // pair that a changed restore path causes.
    ASSERT_EQ(service_.Count(), 1u);
    EXPECT_EQ(service_.Published()[0]->PlanId, "plan-2");
    EXPECT_TRUE(service_.Published()[0]->Enabled) << "a new plan id does not restart the session";
    EXPECT_EQ(fileProtection_.Count() + selfDefense_.Count() + rules_.Count(), 0u);
}

TEST_F(PolicyRequestsTest, AMissingDocumentRefusesThePolicyWithAnAlert)
{
    // Takes away one document only. The black list still has its own, and the check below that it
    // received no calls shows that the gap is found before that list is changed.
    lists_.exclusions.document.SetConfiguration(nullptr);
    ExpectRefusedWithNothingPublished(FullPlan(), "Can't change policy since no configuration exists!");
    EXPECT_TRUE(lists_.blackPath.list.Calls().empty());
}

// A plan whose list cannot be saved (a full data folder, an item no document holds) is refused
// whole, whichever list it is: no settings document is published, the plan id stays, and every
// list, runtime and document, is as it was; the answer is the failure with the alert.
TEST_F(PolicyRequestsTest, APlanWithAListThatCannotBeSavedChangesNothing)
{
    // Each row makes the save of one list fail and later work again, so the position of the
    // failing list among the six is covered as well: lists saved before it must be given back.
    const struct {
        const char* list;
        std::function<void(bool)> saves;
    } cases[] = {
        {"black path", [this](bool ok) { lists_.blackPath.document.SetSetConfigurationResult(ok); }},
        {"white path", [this](bool ok) { lists_.whitePath.document.SetSetConfigurationResult(ok); }},
        {"exclusions", [this](bool ok) { lists_.exclusions.document.SetSetConfigurationResult(ok); }},
        {"backup white path", [this](bool ok) { lists_.backupWhitePath.document.SetSetConfigurationResult(ok); }},
        {"black connection", [this](bool ok) { lists_.blackConnection.document.SetSetConfigurationResult(ok); }},
        {"white connection", [this](bool ok) { lists_.whiteConnection.document.SetSetConfigurationResult(ok); }},
    };
    // Two lists start with content and four without, so both kinds of undoing are seen: old items
    // come back, and lists that were empty do not keep the plan's items.
    lists_.whitePath.list.items = {L"C:\\old.exe"};
    lists_.whitePath.document.GetConfiguration()->PathInfos = {{"C:\\old.exe", Cfg::FilterReason::MANUAL}};
    lists_.whiteConnection.list.items = {L"old\\dom\\user"};
    lists_.whiteConnection.document.GetConfiguration()->Connection = {"old\\dom\\user"};
    // The policy can be read only while the session runs, and the comparison before and after each
    // failure depends on that.
    StartSessionAsPublished();
    const GetPolicyResponse before = handler_.Handle(GetPolicyRequest{});
    ASSERT_TRUE(before.Plan());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        // Differs from the "plan-1" that Apply sends, so an id that was set and not put back would
        // show.
        environment_.planId = std::wstring(L"plan-0");
        ForgetPublications();
        const std::size_t alerts = alerter_.Calls().size();
        c.saves(false);
        {
            ScopedLogCapture capture;
            EXPECT_EQ(Apply(FullPlan()), PolicyChangeResult::NoConfiguration);
            EXPECT_TRUE(capture.Contains("Can't change policy since a user list could not be saved!"));
        }
        // Saving works again before the checks, so in the next row only that row's own list fails.
        c.saves(true);
        ASSERT_EQ(alerter_.Calls().size(), alerts + 1);
        EXPECT_EQ(alerter_.Calls().back(), "RaiseFailureToApplyServicePolicyAlert");
        EXPECT_EQ(service_.Count() + fileProtection_.Count() + selfDefense_.Count() + rules_.Count(), 0u);
        EXPECT_EQ(ListPublications(), 0u);
        EXPECT_TRUE(environment_.planId == std::wstring(L"plan-0"));
        EXPECT_TRUE(lists_.blackPath.list.items.empty());
        EXPECT_TRUE(lists_.Paths(lists_.blackPath).empty());
        EXPECT_EQ(lists_.whitePath.list.items, std::set<std::wstring>{L"C:\\old.exe"});
        EXPECT_EQ(lists_.Paths(lists_.whitePath), Strings{"C:\\old.exe"});
        EXPECT_TRUE(lists_.exclusions.list.items.empty());
        EXPECT_TRUE(lists_.backupWhitePath.list.items.empty());
        EXPECT_TRUE(lists_.blackConnection.list.items.empty());
        EXPECT_EQ(lists_.whiteConnection.list.items, std::set<std::wstring>{L"old\\dom\\user"});
        EXPECT_EQ(lists_.Connections(lists_.whiteConnection), Strings{"old\\dom\\user"});
        // The actions and switches are read through the handler too, as a change held in memory
        // would not show in the counts of publications.
        const GetPolicyResponse after = handler_.Handle(GetPolicyRequest{});
        ASSERT_TRUE(after.Plan());
        EXPECT_EQ(after.Plan()->RansomwareActionOnDetection, before.Plan()->RansomwareActionOnDetection);
        EXPECT_EQ(after.Plan()->FileProtectionEnabled, before.Plan()->FileProtectionEnabled);
    }
    // Once every list can be saved the same plan is in force whole.
    EXPECT_EQ(Apply(FullPlan()), PolicyChangeResult::Success);
    // The same plan that was refused six times now replaces the old items, so the failures left
    // nothing behind that blocks it.
    EXPECT_EQ(lists_.Paths(lists_.whitePath), Strings{"C:\\Tools\\good.exe"});
    EXPECT_EQ(lists_.Connections(lists_.whiteConnection), Strings{"fileserver\\dom\\backup"});
}

// A settings document that cannot be saved (a full data folder) fails the whole change: the
// four documents are saved before any is published, so whichever of them fails, none is
// published, the cached actions (the cryptomining action too) stay, the plan id goes back and
// no list is touched; the answer is the failure with the alert.
TEST_F(PolicyRequestsTest, ASettingsDocumentThatCannotBeSavedLeavesEverythingAsItWas)
{
    // The failing document is each of the four in turn, so the result cannot depend on which one
    // is saved first.
    const struct {
        const char* document;
        std::function<void(bool)> saves;
    } cases[] = {
        {"service-wide", [this](bool ok) { service_.updater.SetSetConfigurationResult(ok); }},
        {"file protection", [this](bool ok) { fileProtection_.updater.SetSetConfigurationResult(ok); }},
        {"self-defense", [this](bool ok) { selfDefense_.updater.SetSetConfigurationResult(ok); }},
        {"cryptominer rules", [this](bool ok) { rules_.updater.SetSetConfigurationResult(ok); }},
    };
    StartSessionAsPublished();
    const GetPolicyResponse policyBefore = handler_.Handle(GetPolicyRequest{});
    ASSERT_TRUE(policyBefore.Plan());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        environment_.planId = std::wstring(L"plan-0");
        const std::size_t alerts = alerter_.Calls().size();
        ForgetPublications();
        c.saves(false);
        {
            ScopedLogCapture capture;
            EXPECT_EQ(Apply(FullPlan()), PolicyChangeResult::NoConfiguration);
            // The line differs from the one for a list that cannot be saved, so the log tells
            // which group of documents stopped the plan.
            EXPECT_TRUE(capture.Contains("Can't change policy since the settings could not be saved!"));
        }
        c.saves(true);
        ASSERT_EQ(alerter_.Calls().size(), alerts + 1);
        EXPECT_EQ(alerter_.Calls().back(), "RaiseFailureToApplyServicePolicyAlert");
        EXPECT_EQ(service_.Count() + fileProtection_.Count() + selfDefense_.Count() + rules_.Count(), 0u);
        EXPECT_EQ(ListPublications(), 0u);
        // The black list stands for the lists here: FullPlan would have put C:\bad.exe into it,
        // both at run time and in its document.
        EXPECT_TRUE(lists_.blackPath.list.items.empty());
        EXPECT_TRUE(lists_.Paths(lists_.blackPath).empty());
        EXPECT_TRUE(environment_.planId == std::wstring(L"plan-0"));
        const GetPolicyResponse policyAfter = handler_.Handle(GetPolicyRequest{});
        ASSERT_TRUE(policyAfter.Plan());
        // The cryptomining and ransomware actions are stored in different documents, so both are
        // compared, along with the folder from the service-wide one.
        EXPECT_EQ(policyAfter.Plan()->CryptominingActionOnDetection, policyBefore.Plan()->CryptominingActionOnDetection);
        EXPECT_EQ(policyAfter.Plan()->RansomwareActionOnDetection, policyBefore.Plan()->RansomwareActionOnDetection);
        EXPECT_EQ(policyAfter.Plan()->NetworkClientProtectionRestorePath,
                  policyBefore.Plan()->NetworkClientProtectionRestorePath);
    }

    // A removal that cannot be saved leaves the service on.
    service_.updater.SetSetConfigurationResult(false);
    const std::size_t alerts = alerter_.Calls().size();
    const std::shared_ptr<Cfg::Tervalis> serviceBefore = service_.Current();
    ScopedLogCapture capture;
    // A change request without a plan is a removal, so it takes the path of a deletion and logs
    // the deletion's line on failure.
    EXPECT_EQ(handler_.Handle(ChangePolicyRequest{}).Result(), PolicyChangeResult::NoConfiguration);
    EXPECT_TRUE(capture.Contains("Can't delete policy since the settings could not be saved!"));
    EXPECT_FALSE(capture.Contains("Tervalis plan is successfully deleted"));
    ASSERT_EQ(alerter_.Calls().size(), alerts + 1);
    EXPECT_EQ(alerter_.Calls().back(), "RaiseFailureToApplyServicePolicyAlert");
    EXPECT_EQ(service_.Count(), 0u);
    // Compares the pointers: the very same document object must still be the current one, not just
    // one with equal content.
    EXPECT_EQ(service_.Current(), serviceBefore);
}

TEST_F(PolicyRequestsTest, DeletingThePolicySwitchesTheServiceOffOnce)
{
    environment_.planId = std::wstring(L"plan-1");
    {
        ScopedLogCapture capture;
        // No session has been started yet, so there is nothing to switch off. The plan id is
        // cleared all the same, and no document is published.
        EXPECT_EQ(handler_.Handle(DeletePolicyRequest{}).Result(), PolicyChangeResult::AlreadyDisabled);
        EXPECT_TRUE(capture.Contains("Can't delete policy as Tervalis is already disabled!"));
        EXPECT_FALSE(environment_.planId);
        EXPECT_EQ(service_.Count(), 0u);
    }
    lists_.session->StartSession();
    // Set again because the deletion above cleared it; the next block needs an id to show that a
    // removal through a change request leaves it in place.
    environment_.planId = std::wstring(L"plan-1");
    {
        ScopedLogCapture capture;
        EXPECT_EQ(handler_.Handle(ChangePolicyRequest{}).Result(), PolicyChangeResult::Success);
        EXPECT_TRUE(capture.Contains("Tervalis plan is successfully deleted"));
        ASSERT_EQ(service_.Count(), 1u);
        EXPECT_FALSE(service_.Published()[0]->Enabled);
        EXPECT_TRUE(environment_.planId == std::wstring(L"plan-1")) << "a removal without a plan keeps it";
    }
    service_.updater.SetConfiguration(nullptr);
    ScopedLogCapture capture;
    EXPECT_EQ(handler_.Handle(DeletePolicyRequest{}).Result(), PolicyChangeResult::NoConfiguration);
    EXPECT_TRUE(capture.Contains("Can't delete policy since no configuration exists!"));
    // The full list of alerts for this test. Only the missing configuration raised one; neither
    // the deletion on a stopped service nor the successful removal did.
    EXPECT_EQ(alerter_.Calls(), Strings{"RaiseFailureToApplyServicePolicyAlert"});
}

// A plan whose documents live in files, killed at every moment from before its first file is put
// in place to after its last publication (each step of putting the files in place, each
// publication of a list or a settings document: the folder copied as the kill leaves it): after
// the next start has finished the journal, every document holds the plan or every one what it
// held before. A plan of every document on a stopped service, then, on the running one, a plan
// that changes only the settings and one that changes only one list. Each list's change (which
// notes what it withdraws from the driver) comes before the first file is put in place.
TEST_F(PolicyRequestsTest, ADeathAtAnyMomentOfAPlanLeavesItWholeOrAbsentAfterTheNextStart)
{
    KeepDocumentsInFiles();
    PolicyPlan onlySettings = FullPlan();
    // The plans build on one another: each differs from the one applied before it only in the part
    // its row names, so the second row changes settings alone and the third one list alone.
    onlySettings.RansomwareActionOnDetection = DetectionAction::Alert;
    PolicyPlan onlyOneList = onlySettings;
    onlyOneList.UnmonitoredFilelist = {L"D:\\Scratch", L"D:\\Other"};
    const struct {
        const char* what;
        PolicyPlan plan;
    } cases[] = {
        {"a whole plan, service stopped", FullPlan()},
        {"only the settings", onlySettings},
        {"only one list", onlyOneList},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each row, since the folder already holds the plan of the row before.
        const Files before = DocumentsIn(dataFolder_);
        Morvane::Testing::TempDir copies;
        std::vector<std::pair<std::string, fs::path>> moments;
        // Copies the folder at once, as it changes with the next step. Both uses of moments.size()
        // are evaluated before the entry is added, so the label and the copy's folder carry the
        // same number, starting at 0.
        const auto kill = [&](const std::string& moment) {
            moments.emplace_back(moment + " (" + std::to_string(moments.size()) + ")",
                                 CopyOfFolder(dataFolder_, copies.Path() / std::to_string(moments.size())));
        };
        bool listsChangedFirst = true;
        onPlanStep_ = [&](std::string_view step) {
            // True at the first step only, because the call to kill below adds a moment. By then
            // each of the three path lists must have had its ChangeItems call.
            if (moments.empty()) {
                for (auto* list : {&lists_.blackPath.list, &lists_.whitePath.list, &lists_.exclusions.list}) {
                    const auto calls = list->Calls();
                    listsChangedFirst = listsChangedFirst && std::any_of(calls.begin(), calls.end(), [](const auto& call) {
                                            return call.starts_with("ChangeItems");
                                        });
                }
            }
            kill("after \"" + std::string(step) + "\"");
        };
        onPublished_ = [&] { kill("after a publication"); };
        for (auto* list : {&lists_.blackPath.list, &lists_.whitePath.list, &lists_.exclusions.list}) {
            // Calls left from the previous row would satisfy the check for ChangeItems without
            // this plan having done anything.
            list->ClearCalls();
        }
        ASSERT_EQ(Apply(c.plan), PolicyChangeResult::Success);
        // Both callbacks hold references to variables of this round and must not outlive it.
        onPlanStep_ = nullptr;
        onPublished_ = nullptr;
        const Files after = DocumentsIn(dataFolder_);
        // If the plan changed nothing, before and after would be equal and each check on the
        // copies would pass without proving anything.
        ASSERT_NE(after, before);
        EXPECT_TRUE(listsChangedFirst);
        ASSERT_GT(moments.size(), 4u);
        bool journaled = false;
        for (const auto& [moment, folder] : moments) {
            // Stays true once a copy has held the journal, even after the journal is removed
            // again. From that moment on only the new state is accepted; before it, either state
            // is.
            journaled = journaled || fs::exists(folder / PolicyRequests::JournalFileName);
            // Does on the copy what the next start does on the data folder. The real folder is not
            // touched, so the row after this one starts from an undisturbed state.
            FileSetReplacement(folder / PolicyRequests::JournalFileName).FinishInterrupted();
            const Files next = DocumentsIn(folder);
            EXPECT_TRUE(next == before || next == after) << "killed " << moment;
            if (journaled) {
                EXPECT_EQ(next, after) << "killed " << moment << ", once the journal was written";
            }
        }
        // The first plan runs on a stopped service and the other two on a running one, so the
        // session is started once, between them.
        if (&c == &cases[0]) {
            StartSessionAsPublished();
        }
    }
}

// A rename in the data folder that fails at any file of the plan: the answer is the failure with
// its alert, the files already renamed are given back, nothing is published, every list (runtime
// and document) and the plan id stay as they were; with nothing failing the same plan is in force.
TEST_F(PolicyRequestsTest, ARenameThatFailsAtAnyFileOfAPlanLeavesEverythingAsItWas)
{
    KeepDocumentsInFiles();
    lists_.whitePath.list.items = {L"C:\\old.exe"};
    lists_.whitePath.document.GetConfiguration()->PathInfos = {{"C:\\old.exe", Cfg::FilterReason::MANUAL}};
    const Files before = DocumentsIn(dataFolder_);
    // Only a starting value that lets the loop begin. The first round replaces it with the number
    // of files named in the journal, and the loop then fails each of them once.
    std::size_t files = 1;
    for (std::size_t failing = 0; failing < files; ++failing) {
        SCOPED_TRACE("rename " + std::to_string(failing) + " fails");
        environment_.planId = std::wstring(L"plan-0");
        std::size_t renamed = 0;
        onPlanStep_ = [&](std::string_view step) {
            // The moment when the staged names are known but no file has been renamed, so the file
            // removed here is missing when its rename is due.
            if (step == "journal written") {
                const std::vector<std::string> staged = StagedInJournal(dataFolder_ / PolicyRequests::JournalFileName);
                files = staged.size();
                // Inside the lambda this leaves only the callback, not the test, but it keeps the
                // index below within the list.
                ASSERT_LT(failing, files);
                // Its staged file is gone when its turn comes: the rename fails.
                fs::remove(dataFolder_ / staged[failing]);
            }
            renamed += step == "replaced" ? 1 : 0;
        };
        ExpectRefusedWithNothingPublished(FullPlan(), "Can't change policy since its documents could not be put in place!");
        onPlanStep_ = nullptr;
        // Shows that the failure hit the intended file: with failing at 3, the files 0, 1 and 2
        // were replaced and the fourth rename failed. Those three are the ones that have to be
        // given back.
        EXPECT_EQ(renamed, failing);
        // The journal counts as a document in this comparison, so it must be gone as well, or the
        // next start would find a plan to finish.
        EXPECT_EQ(DocumentsIn(dataFolder_), before);
        EXPECT_TRUE(environment_.planId == std::wstring(L"plan-0"));
        EXPECT_TRUE(lists_.blackPath.list.items.empty());
        EXPECT_EQ(lists_.whitePath.list.items, std::set<std::wstring>{L"C:\\old.exe"});
        EXPECT_EQ(lists_.Paths(lists_.whitePath), Strings{"C:\\old.exe"});
        EXPECT_TRUE(lists_.whiteConnection.list.items.empty());
    }
    EXPECT_EQ(files, 10u) << "four settings documents and six lists";
    EXPECT_EQ(Apply(FullPlan()), PolicyChangeResult::Success);
    EXPECT_EQ(lists_.Paths(lists_.whitePath), Strings{"C:\\Tools\\good.exe"});
    const Files after = DocumentsIn(dataFolder_);
    for (const auto& [name, text] : before) {
        // With nothing failing, the text of each file that was there before must differ, so none
        // of the ten was left out; at() throws if a file has disappeared.
        EXPECT_NE(after.at(name), text) << name;
    }
}

// A full data folder: no document can be saved, the plan is refused whole with its alert, and no
// file, journal or staged file is left changed.
TEST_F(PolicyRequestsTest, AFullDataFolderRefusesThePlanWithNothingInPlace)
{
    fs::create_directories(dataFolder_);
    // Mounted before the documents are written, so that they land on the small file system and not
    // beneath it. Mounting usually needs special rights, so the test is skipped where it fails.
    Morvane::Testing::ScopedTmpfs small(dataFolder_, "64k");
    if (!small.Mounted()) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    }
    KeepDocumentsInFiles();
    // Filled only after the documents exist, so the plan meets a folder with valid old files and
    // no room for staged ones.
    Morvane::Testing::FillDisk(dataFolder_ / "filler");
    const Files before = DocumentsIn(dataFolder_);
    // The settings could not be saved either; that the list's line is expected shows that the
    // lists are saved first.
    ExpectRefusedWithNothingPublished(FullPlan(), "Can't change policy since a user list could not be saved!");
    // Counts the raw entries, because DocumentsIn leaves out names ending in .tmp and would not
    // notice a staged file that stayed behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dataFolder_)) {
        ++entries;
    }
    EXPECT_EQ(entries, before.size()) << "no staged file, second name or journal is left";
    EXPECT_EQ(DocumentsIn(dataFolder_), before);
}

}  // namespace
