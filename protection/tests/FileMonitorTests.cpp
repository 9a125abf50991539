// The file monitor over the recording fakes: what it sends for each document, drive and process
// event, which driver statuses it records, and the lines it logs.

#include "common/logging/Logger.h"
#include "protection/tests/FileMonitorDocuments.h"
#include "protection/tests/FileMonitorRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protection;
using namespace Morvane::Dravik::Tervalis::Protection::Testing;
namespace Severity = Morvane::Dravik::Logging::Severity;
using Calls = std::vector<std::string>;
namespace Settings = Morvane::Dravik::Tervalis::Protection::Cfg;
namespace Paths = Morvane::Dravik::Tervalis::Cfg;
namespace Text = Morvane::Platform::Text;

namespace {

// The calls in text order: a list's requests are under way several at once, in no fixed order.
Calls Sorted(Calls calls)
{
    // The argument is a copy, so the caller's list keeps its order. Text order is by character,
    // which puts Folder10 before Folder2; expected lists must be sorted the same way.
    std::sort(calls.begin(), calls.end());
    return calls;
}

// The position of the first line holding the text, or the number of lines.
std::size_t LineOf(const FileMonitorRig& rig, const std::string& text)
{
    // The list is kept in one local so that both ends of the search and the subtraction belong to
    // the same container.
    const auto lines = rig.log.Messages();
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
               return line.find(text) != std::string::npos;
           }) - lines.begin();
}

}  // namespace

// Each case makes one request under a chosen driver status, checks the line it logs, and then
// withdraws everything to learn from the logged count whether the rule was recorded. Statuses 0
// and 183 make an addition a success and record it. Status 2 makes a removal a success and drops
// the record. Other statuses in the table are failures that leave the records as they were; 183 is
// one of them for a removal.
TEST(FileMonitor, DriverStatusesDecideWhatIsRecordedAndAreLogged)
{
    // The function and status fields name the one driver call that answers differently while the
    // operation runs; other calls keep answering 0.
    struct Case {
        const char* what;
        std::function<void(FileMonitorRig&)> before;  // run with every status 0
        const char* function;
        std::uint32_t status;
        std::function<void(FileMonitorRig&)> operation;
        std::string line;
        std::function<void(FileMonitorRig&)> withdrawAll;
        std::string recorded;  // the withdraw-all line: what the sets held afterwards
    };
    // A callable that does nothing stands in for a missing preparation, because calling an empty
    // std::function throws.
    const auto nothing = [](FileMonitorRig&) {};
    const auto addMask = [](FileMonitorRig& rig) { rig.monitor->MonitorFileChanges(L"C:\\Data\\*", 0, 10); };
    const auto addAccess = [](FileMonitorRig& rig) { rig.monitor->MonitorFileAccess(L"C:\\Prog\\*"); };
    const auto allMasks = [](FileMonitorRig& rig) { rig.monitor->UnmonitorAllFileChanges(); };
    const auto allAccesses = [](FileMonitorRig& rig) { rig.monitor->UnmonitorAllFileAccesses(); };
    // Two examples: a mask refused with 5 leaves the later count at 0, and a removal refused with
    // 87 leaves it at 1. The last case has an access exclusion under status 5 and still succeeds,
    // with no status in its line, because an exclusion is kept by the monitor and not sent to the
    // driver.
    const Case cases[] = {
        {"mask added", nothing, "VardenoAddFileMask", 0, addMask,
         "Monitoring changes in range [0, 10) of C:\\Data\\* (absolute) : success (0)", allMasks,
         "Un-monitoring 1 file changes"},
        {"mask held already", nothing, "VardenoAddFileMask", 183, addMask,
         "Monitoring changes in range [0, 10) of C:\\Data\\* (absolute) : success (183)", allMasks,
         "Un-monitoring 1 file changes"},
        {"mask refused", nothing, "VardenoAddFileMask", 5, addMask,
         "Monitoring changes in range [0, 10) of C:\\Data\\* (absolute) : failure (5)", allMasks,
         "Un-monitoring 0 file changes"},
        {"relative exclusion held already", nothing, "VardenoAddFileMask", 183,
         [](FileMonitorRig& rig) { rig.monitor->ExcludeFileChanges(L"*.tmp"); },
         "Excluding changes to *.tmp (relative) : success (183)", allMasks, "Un-monitoring 1 file changes"},
        {"mask removed, not held", addMask, "VardenoRemoveFileMask", 2,
         [](FileMonitorRig& rig) { rig.monitor->UnmonitorFileChanges(L"C:\\Data\\*"); },
         "Un-monitoring changes to C:\\Data\\* (absolute) : success (2)", allMasks, "Un-monitoring 0 file changes"},
        {"mask removal refused", addMask, "VardenoRemoveFileMask", 87,
         [](FileMonitorRig& rig) { rig.monitor->UnmonitorFileChanges(L"C:\\Data\\*"); },
         "Un-monitoring changes to C:\\Data\\* (absolute) : failure (87)", allMasks, "Un-monitoring 1 file changes"},
        {"access added", nothing, "VardenoSelfDefenseAddFileItem", 0, addAccess,
         "Monitoring access to C:\\Prog\\* with [write access]: success (0)", allAccesses,
         "Un-monitoring 1 file accesses"},
        {"access held already", nothing, "VardenoSelfDefenseAddFileItem", 183, addAccess,
         "Monitoring access to C:\\Prog\\* with [write access]: success (183)", allAccesses,
         "Un-monitoring 1 file accesses"},
        {"access refused", nothing, "VardenoSelfDefenseAddFileItem", 1, addAccess,
         "Monitoring access to C:\\Prog\\* with [write access]: failure (1)", allAccesses,
         "Un-monitoring 0 file accesses"},
        {"access removed, not held", addAccess, "VardenoSelfDefenseRemoveFileItem", 2,
         [](FileMonitorRig& rig) { rig.monitor->UnmonitorFileAccess(L"C:\\Prog\\*"); },
         "Un-monitoring access to C:\\Prog\\*: success (2)", allAccesses, "Un-monitoring 0 file accesses"},
        {"access removal refused", addAccess, "VardenoSelfDefenseRemoveFileItem", 183,
         [](FileMonitorRig& rig) { rig.monitor->UnmonitorFileAccess(L"C:\\Prog\\*"); },
         "Un-monitoring access to C:\\Prog\\*: failure (183)", allAccesses, "Un-monitoring 1 file accesses"},
        {"exclusion, never sent", nothing, "VardenoSelfDefenseAddFileItem", 5,
         [](FileMonitorRig& rig) { rig.monitor->ExcludeFileAccess(L"C:\\Prog\\Logs\\*"); },
         "Excluding monitoring access to C:\\Prog\\Logs\\*: success", allAccesses, "Un-monitoring 1 file accesses"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        // A new rig for each case starts with empty records and status 0, so the counts cannot
        // carry over.
        FileMonitorRig rig;
        item.before(rig);
        rig.Run();
        // The status is set after the preparation has run. Set earlier, it could refuse the very
        // rule that a removal case needs to find recorded.
        rig.api->SetStatus(item.function, item.status);
        item.operation(rig);
        rig.Run();
        EXPECT_TRUE(rig.log.Contains(item.line));
        // For a single operation even a failure is logged at info level; the list operations
        // tested further down log a refused mask as a warning.
        EXPECT_EQ(rig.log.SeverityOf(item.line), Severity::Info);
        item.withdrawAll(rig);
        rig.Run();
        // The chosen status is still set here. In the refused removal cases the line nevertheless
        // says 1, so the number counts the records found and not the removals that succeed.
        EXPECT_TRUE(rig.log.Contains(item.recorded));
    }
}

// Single operations warn when there is no session, while whole documents are skipped with an info
// line, since they are stored and sent when a session is created.
TEST(FileMonitor, WithoutASessionEveryRuleOperationWarnsAndSendsNothing)
{
    FileMonitorRig rig;
    rig.AddDrives({L"C:"});
    // The drive is added while the session exists, so C: is known. That is why the drive-less
    // Prog\* below is reported as C:\Prog\*.
    rig.session->created = false;
    rig.monitor->MonitorFileChanges(L"C:\\Data\\*", 0, 1);
    rig.monitor->UnexcludeFileChanges(L"*.tmp");
    rig.monitor->MonitorFileAccess(L"Prog\\*");
    rig.monitor->UnmonitorFileAccess(L"C:\\Prog\\*");
    rig.Run();
    rig.Apply(FileProtectionMasks({{"C:\\Data\\*"}}));
    rig.Apply(SelfDefenseFiles({"C:\\Prog\\*"}));
    rig.Apply(VendorDocument({{"Contoso", {"C:\\Contoso\\*"}}}));

    EXPECT_TRUE(rig.api->Calls().empty());
    for (const char* line : {"Failed to add file change rule C:\\Data\\*: Session not created",
                             "Failed to remove file change rule *.tmp: Session not created",
                             "Failed to add file access rule C:\\Prog\\*: Session not created",
                             "Failed to remove file access rule C:\\Prog\\*: Session not created"}) {
        EXPECT_EQ(rig.log.SeverityOf(line), Severity::Warning) << line;
    }
    for (const char* line : {"Skipping file-protect's file monitoring: Session not created",
                             "Skipping self-defense's file monitoring: Session not created",
                             "Skipping vendor's file monitoring: Session not created"}) {
        EXPECT_EQ(rig.log.SeverityOf(line), Severity::Info) << line;
    }
    // Only the flag changes; OnSessionCreated is not called. The documents stored above therefore
    // stay unsent, and the one new rule is the only call expected.
    rig.session->created = true;
    rig.monitor->MonitorFileAccess(L"Docs\\*");
    rig.Run();
    EXPECT_EQ(rig.DriverCalls(), (Calls{"VardenoSelfDefenseAddFileItem C:\\Docs\\* 0x10116"}))
        << "the drive stayed known: a call without a session counts as done";
}

TEST(FileMonitor, DocumentsStoredBeforeTheSessionAreSentInFullWhenItIsCreated)
{
    // The three documents arrive with no session and must cause no driver call, so whatever is
    // sent later comes from the stored copies.
    FileMonitorRig rig;
    rig.session->created = false;
    rig.Apply(FileProtectionMasks({{"C:\\Data\\*", 0, 4096}}, {"C:\\Data\\Temp\\*"}));
    rig.Apply(SelfDefenseFiles({"C:\\Prog\\*"}, {"C:\\Prog\\Logs\\*"}));
    rig.Apply(VendorDocument({{"Contoso", {"C:\\Contoso\\*"}}}));
    ASSERT_TRUE(rig.api->Calls().empty());

    rig.session->created = true;
    rig.monitor->OnSessionCreated();
    rig.Run();
    EXPECT_TRUE(rig.log.Contains("Session created, monitoring items in file monitor"));
    const std::size_t fileProtection = LineOf(rig, "Updating file protection configuration (1 masks to include, 1 masks to exclude)");
    const std::size_t selfDefense = LineOf(rig, "Updating self defense configuration (1 masks to include, 1 masks to exclude)");
    const std::size_t vendors = LineOf(rig, "Updating vendor's files for monitoring");
    // The three positions show the order in which the documents are replayed: file protection,
    // self defense, then vendors.
    EXPECT_LT(fileProtection, selfDefense);
    EXPECT_LT(selfDefense, vendors);
    // LineOf returns the number of lines when a text is missing. Checking the last position
    // against that number proves that all three lines are there, since the other two are smaller.
    EXPECT_LT(vendors, rig.log.Messages().size());
    // The vendor rules go out on the calling thread, the others when their tasks run.
    EXPECT_EQ(rig.DriverCalls(), (Calls{"VardenoSelfDefenseAddFileItemEx C:\\Contoso\\* 0x10116 0xff 0x1",
                                        "VardenoAddFileMask C:\\Data\\* 0x0 0x0 0x1000",
                                        "VardenoAddFileMask C:\\Data\\Temp\\* 0x1 0x0 0x0",
                                        "VardenoSelfDefenseAddFileItem C:\\Prog\\* 0x10116"}));
    EXPECT_TRUE(rig.session->flagMarked);
    EXPECT_TRUE(rig.log.Contains("Finished updating the driver on self-defense's files to be monitored."));
    EXPECT_TRUE(rig.log.Contains("Finished updating the driver on vendor's files to be monitored."));
}

// The monitor compares the previous and the current document by path alone, so a test that wants a
// request must change a path and not just its range.
TEST(FileMonitor, FileProtectionSendsOnlyTheDifferenceByPathIgnoringLetterCase)
{
    FileMonitorRig rig;
    const auto first = FileProtectionMasks({{"C:\\Data\\*", 0, 4096}, {"*.docx"}}, {"C:\\Data\\Temp\\*"});
    rig.Apply(first);
    rig.api->ClearCalls();

    // C:\Data\* stays under another letter case, *.docx gives way to *.xlsx, and the exclusion is
    // dropped. That makes one addition and two removals, compared here in the order they are sent:
    // the addition first, then the removals.
    const auto second = FileProtectionMasks({{"c:\\DATA\\*", 16, 32}, {"*.xlsx"}}, {});
    rig.Update(first, second);
    EXPECT_EQ(rig.DriverCalls(), (Calls{"VardenoAddFileMask *.xlsx 0x2 0x0 0x0", "VardenoRemoveFileMask *.docx 0x2",
                                        "VardenoRemoveFileMask C:\\Data\\Temp\\* 0x1"}))
        << "a changed range or letter case of a kept path sends nothing";

    rig.api->ClearCalls();
    // With no current document the monitor withdraws what it has recorded. Two masks are left, and
    // C:\Data\* is removed as it was first sent, not in the spelling of the second document.
    rig.Update(second, std::shared_ptr<Settings::FileProtection>());
    EXPECT_TRUE(rig.log.Contains("Updating file protection configuration (0 masks to include, 0 masks to exclude)"));
    EXPECT_TRUE(rig.log.Contains("Un-monitoring 2 file changes"));
    auto calls = rig.DriverCalls();
    // The withdraw-all goes through the records, whose order the test does not rely on.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (Calls{"VardenoRemoveFileMask *.xlsx 0x2", "VardenoRemoveFileMask C:\\Data\\* 0x0"}));
}

// An exclusion list is one task that sends its masks one request each, several under way at once
// (so in no fixed order), and logs one line for the list: a hundred thousand masks make no hundred
// thousand lines at info level.
TEST(FileMonitor, AnExclusionListIsOneTaskWithOneLineAndItsRefusalsNamed)
{
    // The cases differ in length and in whether one mask is refused. The number held equals the
    // number accepted: of three masks with *.tmp refused, two are recorded.
    const struct {
        const char* what;
        std::vector<std::wstring> masks;
        const wchar_t* refused;  // the mask the driver refuses with 5, if any
        Calls calls;
        std::string line;
        std::size_t held;  // what the withdraw-all finds recorded
    } cases[] = {
        {"no mask", {}, nullptr, {}, "Excluding changes to a list of 0 masks: 0 accepted, 0 refused", 0},
        {"one mask", {L"C:\\Data\\*"}, nullptr, {"VardenoAddFileMask C:\\Data\\* 0x1 0x0 0x0"},
         "Excluding changes to a list of 1 masks: 1 accepted, 0 refused", 1},
        {"three masks, one refused",
         {L"C:\\Data\\*", L"*.tmp", L"D:\\Temp\\*"},
         L"*.tmp",
         {"VardenoAddFileMask C:\\Data\\* 0x1 0x0 0x0", "VardenoAddFileMask *.tmp 0x3 0x0 0x0",
          "VardenoAddFileMask D:\\Temp\\* 0x1 0x0 0x0"},
         "Excluding changes to a list of 3 masks: 2 accepted, 1 refused",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FileMonitorRig rig;
        if (c.refused != nullptr) {
            // The status applies to this one text, so the other masks of the list are still
            // accepted.
            rig.api->SetStatusForText("VardenoAddFileMask", c.refused, 5);
        }
        rig.monitor->ExcludeFileChangeList(c.masks);
        // The result is the number of tasks run. It is 1 even for the empty list, which still logs
        // its summary line.
        EXPECT_EQ(rig.rules.RunPending(), 1);
        EXPECT_EQ(Sorted(rig.DriverCalls()), Sorted(c.calls));
        EXPECT_EQ(rig.log.SeverityOf(c.line), Severity::Info);
        // Each non-empty list in the table contains C:\Data\* and has it accepted, so this line
        // can be checked for all of them. Accepted masks are logged at debug level and refused
        // ones as warnings, which keeps the info log at one line a list.
        if (!c.masks.empty()) {
            EXPECT_EQ(rig.log.SeverityOf("Excluding changes to C:\\Data\\* (absolute) : success (0)"), Severity::Debug);
        }
        if (c.refused != nullptr) {
            EXPECT_EQ(rig.log.SeverityOf("Excluding changes to *.tmp (relative) : failure (5)"), Severity::Warning);
        }
        rig.monitor->UnmonitorAllFileChanges();
        rig.Run();
        EXPECT_TRUE(rig.log.Contains("Un-monitoring " + std::to_string(c.held) + " file changes"));
    }

    // Withdrawn the same way; a mask the driver no longer holds counts as withdrawn.
    FileMonitorRig rig;
    // Nothing was excluded in this new rig, yet both removals are sent: a list withdrawal does not
    // depend on the monitor's records. Status 2 counts as accepted, hence 2 accepted and 0
    // refused.
    rig.api->SetStatusForText("VardenoRemoveFileMask", L"*.tmp", 2);
    rig.monitor->UnexcludeFileChangeList({L"C:\\Data\\*", L"*.tmp"});
    EXPECT_EQ(rig.rules.RunPending(), 1);
    EXPECT_EQ(Sorted(rig.DriverCalls()), (Calls{"VardenoRemoveFileMask *.tmp 0x3", "VardenoRemoveFileMask C:\\Data\\* 0x1"}));
    EXPECT_EQ(rig.log.SeverityOf("Un-excluding changes to a list of 2 masks: 2 accepted, 0 refused"), Severity::Info);

    // Without a session nothing is sent and nothing is wrong: the session's start sends the lists
    // whole. One debug line; a withdrawal sent so is not reported sent.
    rig.session->created = false;
    // The calls of the withdrawal above must be forgotten first, or the check for no calls would
    // see them.
    rig.api->ClearCalls();
    rig.monitor->ExcludeFileChangeList({L"C:\\Data\\*", L"*.tmp"});
    bool sent = false;
    // The callback holds a reference to a local variable. It is called while the queue runs, and
    // only if the list was really sent.
    rig.monitor->UnexcludeFileChangeList({L"C:\\Data\\*"}, [&] { sent = true; });
    rig.Run();
    EXPECT_TRUE(rig.api->Calls().empty());
    EXPECT_FALSE(sent);
    EXPECT_FALSE(rig.log.ContainsSubstring("Session not created"));
    EXPECT_EQ(rig.log.SeverityOf("Excluding changes to a list of 2 masks is left to the driver session's start: no "
                                 "session exists yet"),
              Severity::Debug);
    rig.session->created = true;
    rig.monitor->UnexcludeFileChangeList({L"C:\\Data\\*"}, [&] { sent = true; });
    rig.Run();
    EXPECT_TRUE(sent) << "every mask of the list was sent";
}

// A stop that comes while a list is being sent lets the requests under way finish and sends no
// further mask, and the rule work queued behind it sends nothing: the "rules" executor reaches the
// stop's own task at once.
TEST(FileMonitor, AStopDuringAListEndsItWithoutSendingTheRestOrTheQueuedWork)
{
    FileMonitorRig rig;
    std::vector<std::wstring> masks;
    // The list must be much longer than the number of requests under way at once, so that plenty
    // is left unsent when the stop comes.
    for (int folder = 0; folder < 1000; ++folder) {
        masks.push_back(L"C:\\Data\\Folder" + std::to_wstring(folder) + L"\\*");
    }
    // The hook may run on several threads at once, as several requests are under way. The atomic
    // count makes exactly one of them see the value 3 and call the stop.
    std::atomic<int> added{0};
    rig.api->afterCall = [&](const std::string& name) {
        if (name == "VardenoAddFileMask" && ++added == 3) {
            rig.monitor->StopRuleWork();  // as the service's stop does, from its own thread
        }
    };
    rig.monitor->ExcludeFileChangeList(masks);
    rig.monitor->MonitorFileChanges(L"C:\\Users\\*", 0, 4096);
    // Apply also runs the queue, so the long list is sent and stopped inside this call. The single
    // mask queued before it and this document then find the work stopped, and the list on the next
    // line is posted after the stop.
    rig.Apply(FileProtectionMasks({{"C:\\Other\\*"}}));
    rig.monitor->ExcludeFileChangeList({L"D:\\*"});
    rig.Run();

    // The masks sent are the list's first ones: the third and those under way beside it.
    const Calls calls = Sorted(rig.DriverCalls());
    ASSERT_GE(calls.size(), 3u);
    // When the third request returns, at most RequestsInFlight - 1 others can be under way. The
    // total is therefore at most 3 + RequestsInFlight - 1, which is below this bound.
    ASSERT_LT(calls.size(), 3 + Protection::Windows::RuleWork::RequestsInFlight);
    Calls first;
    // However many masks went out, they must be the first ones of the list without a gap. With
    // five calls, Folder0 to Folder4 are expected and the line below reports 995 not sent.
    for (std::size_t folder = 0; folder < calls.size(); ++folder) {
        first.push_back("VardenoAddFileMask C:\\Data\\Folder" + std::to_string(folder) + "\\* 0x1 0x0 0x0");
    }
    EXPECT_EQ(calls, Sorted(first));
    EXPECT_EQ(rig.log.SeverityOf("Excluding changes to a list of 1000 masks stopped as the service stops: " +
                                 std::to_string(1000 - calls.size()) + " of them not sent"),
              Severity::Info);
    EXPECT_TRUE(rig.log.Contains("The file monitor stops sending rules to the driver"));

    // Work posted after the stop runs nothing either.
    rig.api->ClearCalls();
    // A stop is final for this monitor: neither a new rule nor a withdraw-all reaches the driver.
    rig.monitor->ExcludeFileChanges(L"E:\\*");
    rig.monitor->UnmonitorAllFileChanges();
    rig.Run();
    EXPECT_TRUE(rig.api->Calls().empty());

    // A document update under way stops between two requests as well.
    FileMonitorRig other;
    // This hook stops the work at the first mask added, so of two included masks and one excluded
    // only C:\A\* is sent.
    other.api->afterCall = [&](const std::string& name) {
        if (name == "VardenoAddFileMask") {
            other.monitor->StopRuleWork();
        }
    };
    other.Apply(FileProtectionMasks({{"C:\\A\\*"}, {"C:\\B\\*"}}, {"C:\\A\\Temp\\*"}));
    EXPECT_EQ(other.DriverCalls(), (Calls{"VardenoAddFileMask C:\\A\\* 0x0 0x0 0x0"}));
}

TEST(FileMonitor, AFailureOnOneDriveRemovesThatRootOnly)
{
    FileMonitorRig rig;
    rig.AddDrives({L"C:", L"D:"});
    // Only the request for this path on D: is refused. The same rule on C: goes through, which
    // separates a failure of one drive from a failure of the rule.
    rig.api->SetStatusForText("VardenoSelfDefenseAddFileItem", L"D:\\Users\\*", 5);
    const auto first = SelfDefenseFiles({"Users\\*"});
    rig.Apply(first);
    EXPECT_EQ(rig.DriverCalls(), (Calls{"VardenoSelfDefenseAddFileItem C:\\Users\\* 0x10116",
                                        "VardenoSelfDefenseAddFileItem D:\\Users\\* 0x10116"}));
    EXPECT_FALSE(rig.log.ContainsSubstring("Removing drive")) << "a per-drive failure leaves without a line";

    rig.api->ClearCalls();
    // Users\* is unchanged and sends nothing. Docs\* goes to C: alone, because the earlier refusal
    // took D: off the list of known drives.
    rig.Update(first, SelfDefenseFiles({"Users\\*", "Docs\\*"}));
    EXPECT_EQ(rig.DriverCalls(), (Calls{"VardenoSelfDefenseAddFileItem C:\\Docs\\* 0x10116"}));
    // The failure above left no line of its own, so removing D: again is how the test proves it is
    // gone.
    rig.monitor->OnDriveRemoved(L"D:\\");
    rig.Run();
    EXPECT_EQ(rig.log.SeverityOf("Can't remove non-existing drive D:\\ from the list of monitored drives"),
              Severity::Warning);
}

TEST(FileMonitor, SelfDefenseSendsTheDifferenceAndAnEmptyDocumentWithdrawsEverything)
{
    FileMonitorRig rig;
    rig.AddDrives({L"C:"});
    const auto first = SelfDefenseFiles({"C:\\Prog\\*", "Users\\*"}, {"C:\\Prog\\Logs\\*"});
    rig.Apply(first);
    rig.api->ClearCalls();
    auto second = SelfDefenseFiles({"c:\\prog\\*", "Temp\\*"}, {});
    // The second included path, Temp\*, gets read and write access, which turns the value sent
    // from 0x10116 into 0x10117.
    second->Files.Include[1]->AccessMask = Paths::FileAccessMask::READ_WRITE;
    rig.Update(first, second);
    // New paths are sent before old ones are withdrawn, and the comparison keeps that order.
    // C:\Prog\* differs only in letter case and is not sent again.
    EXPECT_EQ(rig.DriverCalls(), (Calls{"VardenoSelfDefenseAddFileItem C:\\Temp\\* 0x10117",
                                        "VardenoSelfDefenseRemoveFileItem C:\\Users\\*"}));
    // Access exclusions live in the monitor alone, so withdrawing one is logged without a driver
    // status and makes no call.
    EXPECT_TRUE(rig.log.Contains("Un-monitoring access to C:\\Prog\\Logs\\*: success"));

    rig.api->ClearCalls();
    rig.Update(second, std::shared_ptr<Settings::SelfDefense>());
    EXPECT_TRUE(rig.log.Contains("Updating self defense configuration (0 masks to include, 0 masks to exclude)"));
    // The two records are C:\Prog\* and C:\Temp\*. The first is removed in the spelling it was
    // sent with, although the second document writes it in lower case.
    EXPECT_TRUE(rig.log.Contains("Un-monitoring 2 file accesses"));
    EXPECT_TRUE(rig.log.Contains("Un-monitoring 0 conditional file accesses"));
    auto calls = rig.DriverCalls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (Calls{"VardenoSelfDefenseRemoveFileItem C:\\Prog\\*", "VardenoSelfDefenseRemoveFileItem C:\\Temp\\*"}));
}

TEST(FileMonitor, CheckPathAccessExemptsExcludedMasksAndOtherwiseAsksTheHandler)
{
    FileMonitorRig rig;
    const ProcessInfo process{};
    EXPECT_EQ(rig.monitor->CheckPathAccess(L"C:\\Prog\\a.exe", process, true, false), PathAccessVerdict::Allow)
        << "no handler";

    std::vector<std::wstring> asked;
    // The verdict depends on both flags, so the table below can tell whether they arrive unchanged
    // and in the right order. The recorded paths show whether the handler was asked at all.
    rig.monitor->fileAccessHandler = [&](const std::wstring& path, const ProcessInfo&, bool canBeRestricted,
                                         bool deleteOnly) {
        asked.push_back(path);
        return canBeRestricted && !deleteOnly ? PathAccessVerdict::RestrictWrite : PathAccessVerdict::Deny;
    };
    // A condition's exclusions count only while its process runs, so the image must be listed as
    // running before the document is applied.
    rig.processes.runningImagePatterns = {".*\\\\backup\\.exe"};
    auto document = SelfDefenseFiles({"C:\\Prog\\*"}, {"C:\\Prog\\Logs\\*"});
    AddCondition(*document, ".*\\\\backup\\.exe", {}, {"C:\\Prog\\Cache\\*"});
    rig.Apply(document);

    struct Case {
        const wchar_t* path;
        bool canBeRestricted;
        bool deleteOnly;
        PathAccessVerdict verdict;
        bool handlerAsked;
    };
    // The first two paths fall under the document's exclusion, one in another letter case, and the
    // third under the condition's exclusion; none of them reaches the handler. The last two get
    // the handler's answer, RestrictWrite when restriction is possible and Deny when the access
    // only deletes.
    const Case cases[] = {
        {L"C:\\Prog\\Logs\\a.log", true, false, PathAccessVerdict::Allow, false},
        {L"c:\\prog\\logs\\B.LOG", false, true, PathAccessVerdict::Allow, false},
        {L"C:\\Prog\\Cache\\x.bin", true, false, PathAccessVerdict::Allow, false},
        {L"C:\\Prog\\a.exe", true, false, PathAccessVerdict::RestrictWrite, true},
        {L"C:\\Prog\\a.exe", true, true, PathAccessVerdict::Deny, true},
    };
    for (const Case& item : cases) {
        // Cleared for each case, so the size checked below is 1 or 0 and not a running total.
        asked.clear();
        EXPECT_EQ(rig.monitor->CheckPathAccess(item.path, process, item.canBeRestricted, item.deleteOnly), item.verdict)
            << Text::WideToUtf8(item.path);
        EXPECT_EQ(asked.size(), item.handlerAsked ? 1u : 0u) << Text::WideToUtf8(item.path);
    }
}

TEST(FileMonitor, DrivesAreKeptByRootWithOrWithoutASession)
{
    FileMonitorRig rig;
    rig.monitor->OnDriveAdded(L"");
    rig.monitor->OnDriveRemoved(L"");
    EXPECT_EQ(rig.log.SeverityOf("Ignoring added drive with an empty drive letter"), Severity::Warning);
    EXPECT_EQ(rig.log.SeverityOf("Ignoring removed drive with an empty drive letter"), Severity::Warning);

    rig.monitor->OnDriveAdded(L"C:");
    rig.monitor->OnDriveAdded(L"C:\\");
    rig.Run();
    EXPECT_EQ(rig.log.SeverityOf("Added drive C:\\ will be monitored"), Severity::Info);
    EXPECT_EQ(rig.log.SeverityOf("Not updating rules for drive \"C:\\\" since it has already been added"),
              Severity::Warning);
    EXPECT_EQ(rig.DriverCalls(),
              (Calls{"VardenoAddFileMask C:\\\u00D1\u201E"
                     "D0DD93C5-E025-4CFE-B316-0FB8DC262E2B 0x0 0x0 0x1"}))
        << "one probe for the root";

    // The missing session costs E: its probe but not its place in the list. The warning is logged,
    // and the drive-less rule below is still sent for E: once the session is back.
    rig.session->created = false;
    rig.monitor->OnDriveAdded(L"E:");
    rig.Run();
    EXPECT_EQ(rig.log.SeverityOf("Skipping handling of added drive E:\\: Session not created"), Severity::Warning);
    rig.session->created = true;
    rig.api->ClearCalls();
    rig.Apply(SelfDefenseFiles({"Users\\*"}));
    EXPECT_EQ(rig.DriverCalls(), (Calls{"VardenoSelfDefenseAddFileItem C:\\Users\\* 0x10116",
                                        "VardenoSelfDefenseAddFileItem E:\\Users\\* 0x10116"}));
}

TEST(FileMonitor, AnAddedDriveGetsTheDriveLessRulesAndAFailedProbeDropsIt)
{
    FileMonitorRig rig;
    rig.processes.runningImagePatterns = {".*\\\\backup\\.exe"};
    auto document = SelfDefenseFiles({"C:\\Prog\\*", "Users\\*"}, {"Users\\Temp\\*"});
    AddCondition(*document, ".*\\\\backup\\.exe", {"Backup\\*"});
    // The idle image is not listed as running, so its Idle\* must not be sent for the new drive,
    // while Backup\* must.
    AddCondition(*document, ".*\\\\idle\\.exe", {"Idle\\*"});
    // No drive is known yet, so the drive-less paths have no root to be sent with and wait for
    // OnDriveAdded.
    rig.Apply(document);
    rig.api->ClearCalls();

    rig.monitor->OnDriveAdded(L"D:");
    // This line is checked before the queue runs: whether a condition's process is running is
    // decided on the calling thread, when the drive is reported.
    EXPECT_TRUE(rig.log.Contains("Skipping monitoring added drives includes and excludes from .*\\\\idle\\.exe "
                                 "condition process because it is not running"));
    rig.Run();
    // The probe goes first because its result decides whether the rest is sent. Then come the
    // document's drive-less path and the running condition's path. C:\Prog\* names its own drive
    // and is not repeated.
    EXPECT_EQ(rig.DriverCalls(), (Calls{"VardenoAddFileMask D:\\\u00D1\u201E"
                                        "D0DD93C5-E025-4CFE-B316-0FB8DC262E2B 0x0 0x0 0x1",
                                        "VardenoSelfDefenseAddFileItem D:\\Users\\* 0x10116",
                                        "VardenoSelfDefenseAddFileItem D:\\Backup\\* 0x10116"}));
    EXPECT_TRUE(rig.log.Contains("Excluding monitoring access to D:\\Users\\Temp\\*: success"));
    EXPECT_EQ(rig.monitor->CheckPathAccess(L"D:\\Users\\Temp\\a", ProcessInfo{}, true, false), PathAccessVerdict::Allow);

    rig.api->ClearCalls();
    // The probe is sent with VardenoAddFileMask, so this status refuses it. The drive is dropped
    // with a line in the log, and none of its access rules are sent.
    rig.api->SetStatus("VardenoAddFileMask", 5);
    rig.monitor->OnDriveAdded(L"E:");
    rig.Run();
    EXPECT_EQ(rig.DriverCalls().size(), 1u) << "only the probe";
    EXPECT_TRUE(rig.log.Contains("Removing drive E:\\ from the list of monitored drives"));
}

// Removing a drive only changes what the monitor remembers, and the test reads that from the
// counts of the withdraw-all operations at its end.
TEST(FileMonitor, RemovingADriveSendsNothingAndKeepsTheConditionalRules)
{
    FileMonitorRig rig;
    rig.AddDrives({L"C:", L"D:"});
    rig.processes.runningImagePatterns = {".*\\\\backup\\.exe"};
    auto document = SelfDefenseFiles({"Users\\*"}, {"Users\\Temp\\*"});
    AddCondition(*document, ".*\\\\backup\\.exe", {"Backup\\*"});
    rig.Apply(document);
    rig.api->ClearCalls();

    rig.monitor->OnDriveRemoved(L"c:");
    rig.Run();
    EXPECT_TRUE(rig.log.Contains("Can't remove non-existing drive c:\\ from the list of monitored drives"))
        << "roots compare exactly";
    rig.monitor->OnDriveRemoved(L"C:");
    rig.Run();
    EXPECT_TRUE(rig.log.Contains("Removing drive C:\\ from the list of monitored drives"));
    EXPECT_TRUE(rig.api->Calls().empty());

    rig.monitor->UnmonitorAllFileAccesses();
    rig.monitor->UnmonitorAllFileChanges();
    rig.Run();
    // Before the removal there were four records, an included and an excluded path on each of two
    // drives. The two of C: went with the drive; exclusions are counted although they are never
    // sent.
    EXPECT_TRUE(rig.log.Contains("Un-monitoring 2 file accesses")) << "D: only";
    EXPECT_TRUE(rig.log.Contains("Un-monitoring 2 conditional file accesses")) << "both drives";
    EXPECT_TRUE(rig.log.Contains("Un-monitoring 1 file changes")) << "the probe of D:";
}

TEST(FileMonitor, SessionDeletionForgetsTheRecordsButKeepsDrivesAndConditions)
{
    FileMonitorRig rig;
    // AddDrives clears the recorded calls, so the probe of C: does not show up among the calls
    // checked later.
    rig.AddDrives({L"C:"});
    rig.processes.runningImagePatterns = {".*\\\\backup\\.exe"};
    auto document = SelfDefenseFiles({"Users\\*"});
    AddCondition(*document, ".*\\\\backup\\.exe", {"Backup\\*"});
    rig.Apply(document);
    rig.Apply(VendorDocument({{"Contoso", {"C:\\Contoso\\*"}}}));

    rig.monitor->OnSessionDeleted();
    rig.Run();
    EXPECT_TRUE(rig.log.Contains("Session deleted, clearing list of monitored items."));
    rig.api->ClearCalls();
    // The session object stays marked as created throughout, so it is the two notifications that
    // make the monitor forget its records and send the stored rules again.
    rig.monitor->OnSessionCreated();
    rig.Run();
    auto calls = rig.DriverCalls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (Calls{"VardenoSelfDefenseAddFileItem C:\\Backup\\* 0x10116",
                            "VardenoSelfDefenseAddFileItem C:\\Users\\* 0x10116",
                            "VardenoSelfDefenseAddFileItemEx C:\\Contoso\\* 0x10116 0xff 0x1"}))
        << "the vendor rules and the running condition's rules again";
    rig.api->ClearCalls();
    // The start of a process whose rules are already recorded sends nothing. It also proves that
    // the condition's records were rebuilt with the new session and not merely its requests
    // repeated.
    rig.monitor->OnConditionProcessStarted(L"C:\\Tools\\backup.exe");
    rig.Run();
    EXPECT_TRUE(rig.api->Calls().empty());
    EXPECT_TRUE(rig.log.Contains("Not monitoring of C:\\Backup\\* because it was already monitored"));
}

TEST(FileMonitor, AConditionIsOnWhileAMatchingProcessRuns)
{
    FileMonitorRig rig;
    rig.AddDrives({L"C:", L"D:"});
    auto document = SelfDefenseFiles({});
    AddCondition(*document, ".*\\\\notepad\\.exe", {"C:\\Notes\\*", "Drafts\\*"}, {"C:\\Notes\\Tmp\\*"});
    // No image is listed as running, so the condition is stored but its paths are only reported as
    // skipped.
    rig.Apply(document);
    EXPECT_TRUE(rig.api->Calls().empty());
    EXPECT_TRUE(rig.log.Contains("Skipping monitoring of C:\\Notes\\* because \".*\\\\notepad\\.exe\" condition "
                                 "process is not running."));
    EXPECT_TRUE(rig.log.Contains("Skipping excluding monitoring of C:\\Notes\\Tmp\\* because "
                                 "\".*\\\\notepad\\.exe\" condition process is not running."));
    EXPECT_TRUE(rig.log.Contains("Successfully added file process state condition for .*\\\\notepad\\.exe"));

    rig.monitor->OnConditionProcessStarted(L"C:\\Windows\\notepad.exe.bak");
    rig.Run();
    EXPECT_TRUE(rig.api->Calls().empty()) << "the whole path must match";

    // The matcher ignores letter case but has to cover the whole path, which is why the .bak name
    // above did not turn the condition on.
    rig.monitor->OnConditionProcessStarted(L"C:\\Windows\\NOTEPAD.EXE");
    rig.Run();
    EXPECT_TRUE(rig.log.Contains("Found a matching process state condition for \".*\\\\notepad\\.exe\", monitoring "
                                 "and excluding monitoring file accesses..."));
    auto calls = rig.DriverCalls();
    std::sort(calls.begin(), calls.end());
    // C:\Notes\* names its drive and is sent once, while Drafts\* is sent for C: and D:, which
    // makes three requests. The excluded path makes none.
    EXPECT_EQ(calls, (Calls{"VardenoSelfDefenseAddFileItem C:\\Drafts\\* 0x10116",
                            "VardenoSelfDefenseAddFileItem C:\\Notes\\* 0x10116",
                            "VardenoSelfDefenseAddFileItem D:\\Drafts\\* 0x10116"}));
    EXPECT_EQ(rig.monitor->CheckPathAccess(L"C:\\Notes\\Tmp\\a", ProcessInfo{}, true, false), PathAccessVerdict::Allow);

    rig.api->ClearCalls();
    rig.monitor->OnConditionProcessStopped(L"C:\\Windows\\notepad.exe");
    rig.Run();
    EXPECT_TRUE(rig.log.Contains("Found a matching process state condition for \".*\\\\notepad\\.exe\", "
                                 "un-monitoring and un-excluding monitoring file accesses..."));
    calls = rig.DriverCalls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (Calls{"VardenoSelfDefenseRemoveFileItem C:\\Drafts\\*", "VardenoSelfDefenseRemoveFileItem C:\\Notes\\*",
                            "VardenoSelfDefenseRemoveFileItem D:\\Drafts\\*"}))
        << "a drive-less path goes off on every drive";
    // Without a handler the check would answer Allow either way. A handler that denies makes it
    // visible that the exclusion ended with the process.
    rig.monitor->fileAccessHandler = [](const std::wstring&, const ProcessInfo&, bool, bool) {
        return PathAccessVerdict::Deny;
    };
    EXPECT_EQ(rig.monitor->CheckPathAccess(L"C:\\Notes\\Tmp\\a", ProcessInfo{}, true, false), PathAccessVerdict::Deny);

    rig.log.Clear();
    // A second stop finds nothing recorded, so each path is reported as skipped. The log was
    // cleared first so that the lines can only come from this event.
    rig.monitor->OnConditionProcessStopped(L"C:\\Windows\\notepad.exe");
    rig.Run();
    EXPECT_TRUE(rig.log.Contains("Skipping un-monitoring of D:\\Drafts\\* because it was already not monitored"));
    EXPECT_TRUE(rig.log.Contains("Skipping un-excluding monitoring of C:\\Notes\\Tmp\\* because it was already not "
                                 "excluded for monitoring"));
}

TEST(FileMonitor, ConditionsSharingAPathSendItOnceAndTheFirstStopTakesItAway)
{
    FileMonitorRig rig;
    auto document = SelfDefenseFiles({});
    AddCondition(*document, ".*\\\\a\\.exe", {"C:\\Shared\\*"});
    AddCondition(*document, ".*\\\\b\\.exe", {"C:\\Shared\\*"});
    // This repeats the matcher of the first condition. Only the first condition of a matcher
    // counts, so C:\Ignored\* is not sent when a.exe starts.
    AddCondition(*document, ".*\\\\a\\.exe", {"C:\\Ignored\\*"});
    rig.Apply(document);

    // The three events are queued and then run in order. The start of a.exe sends the path, the
    // start of b.exe finds it already monitored, and the stop of b.exe withdraws it although a.exe
    // has not stopped. No count of the conditions using a path is kept.
    rig.monitor->OnConditionProcessStarted(L"C:\\a.exe");
    rig.monitor->OnConditionProcessStarted(L"C:\\b.exe");
    rig.monitor->OnConditionProcessStopped(L"C:\\b.exe");
    rig.Run();
    EXPECT_EQ(rig.DriverCalls(), (Calls{"VardenoSelfDefenseAddFileItem C:\\Shared\\* 0x10116",
                                        "VardenoSelfDefenseRemoveFileItem C:\\Shared\\*"}))
        << "the second condition of a matcher is not used";
    EXPECT_TRUE(rig.log.Contains("Not monitoring of C:\\Shared\\* because it was already monitored"));
}

TEST(FileMonitor, AMatcherThatCannotBeMadeAffectsOnlyItsOwnCondition)
{
    FileMonitorRig rig;
    rig.processes.runningImagePatterns = {".*"};
    auto document = SelfDefenseFiles({});
    // The two bad matchers fail in different ways: this one is valid text but no regular
    // expression, and the next is not valid UTF-8. The third is good and must keep working beside
    // them.
    AddCondition(*document, "([", {"C:\\Broken\\*"});
    AddCondition(*document, "\xC0\xAF.*", {"C:\\Garbled\\*"});
    AddCondition(*document, ".*", {"C:\\Any\\*"});
    rig.Apply(document);
    // The garbled bytes are replaced in the log line by the UTF-8 form of the replacement
    // character, so the line itself stays valid text.
    EXPECT_EQ(rig.log.SeverityOf("Ignoring process state condition \"\xEF\xBF\xBD.*\": its matcher is not "
                                 "well-formed UTF-8"),
              Severity::Error);
    const auto asked = rig.processes.Calls();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "IsImageRunning \xC0\xAF.*"), 0)
        << "a garbled matcher counts as not running";
    EXPECT_EQ(rig.DriverCalls(), (Calls{"VardenoSelfDefenseAddFileItem C:\\Any\\* 0x10116"}));

    rig.api->ClearCalls();
    rig.monitor->OnConditionProcessStopped(L"C:\\x.exe");
    rig.Run();
    // Only the start of the line is compared, because the text in the brackets is the reason given
    // for the failed expression and can differ between standard libraries.
    EXPECT_TRUE(rig.log.ContainsSubstring("Ignoring process state condition \"([\": its matcher is not a valid "
                                          "regular expression ("));
    EXPECT_EQ(rig.DriverCalls(), (Calls{"VardenoSelfDefenseRemoveFileItem C:\\Any\\*"}))
        << "the other conditions of the task are matched all the same";
}

TEST(FileMonitor, ConditionsAreAddedUpdatedAndRemovedWithTheDocument)
{
    FileMonitorRig rig;
    // Both images run from the start, so adding or dropping a condition shows at once as driver
    // requests.
    rig.processes.runningImagePatterns = {".*\\\\a\\.exe", ".*\\\\b\\.exe"};
    auto first = SelfDefenseFiles({});
    AddCondition(*first, ".*\\\\a\\.exe", {"C:\\A\\*", "C:\\Old\\*"});
    AddCondition(*first, ".*\\\\b\\.exe", {"C:\\B\\*"});
    rig.Apply(first);
    rig.api->ClearCalls();

    auto second = SelfDefenseFiles({});
    // The condition for a.exe keeps C:\A\* in another letter case, gains C:\New\* and loses
    // C:\Old\*; the condition for b.exe disappears.
    AddCondition(*second, ".*\\\\a\\.exe", {"c:\\a\\*", "C:\\New\\*"});
    rig.Update(first, second);
    // The order is part of the check: the paths of removed conditions go first, and then a changed
    // condition sends its new paths before it withdraws the old ones.
    EXPECT_EQ(rig.DriverCalls(), (Calls{"VardenoSelfDefenseRemoveFileItem C:\\B\\*",
                                        "VardenoSelfDefenseAddFileItem C:\\New\\* 0x10116",
                                        "VardenoSelfDefenseRemoveFileItem C:\\Old\\*"}));
    EXPECT_TRUE(rig.log.Contains("Successfully removed file process state condition for .*\\\\b\\.exe"));
    EXPECT_TRUE(rig.log.Contains("Successfully updated file process state condition for .*\\\\a\\.exe"));

    rig.api->ClearCalls();
    // The new document is empty but not null, so this is still a comparison of two documents and
    // not a withdraw-all. The condition is removed by going through the paths of the previous
    // document.
    rig.Update(second, SelfDefenseFiles({}));
    auto calls = rig.DriverCalls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (Calls{"VardenoSelfDefenseRemoveFileItem C:\\New\\*", "VardenoSelfDefenseRemoveFileItem c:\\a\\*"}))
        << "withdrawn as the previous document spells it, found ignoring letter case";
    EXPECT_TRUE(rig.log.Contains("Successfully removed file process state condition for .*\\\\a\\.exe"));
}

TEST(FileMonitor, VendorPathsAreSentOnceWithTheFirstVendorsIdAndWithdrawnBeforeAChangedAccess)
{
    FileMonitorRig rig;
    const auto first = VendorDocument({{"Contoso", {"C:\\Shared\\*", "C:\\Contoso\\*"}},
                                       {"Fabrikam", {"C:\\Shared\\*"}},
                                       {"\xC0\xAF", {"C:\\Garbled\\*"}}});
    // Vendor updates send their requests before they return, so the rig's Run() is not needed in
    // this test.
    rig.monitor->Update(std::shared_ptr<Settings::VendorProtection>(), first);
    auto calls = rig.DriverCalls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (Calls{"VardenoSelfDefenseAddFileItemEx C:\\Contoso\\* 0x10116 0xff 0x1",
                            "VardenoSelfDefenseAddFileItemEx C:\\Shared\\* 0x10116 0xff 0x1"}));
    EXPECT_TRUE(rig.log.Contains("Monitoring vendor access to C:\\Shared\\* with [write access, swId=0x1]: success (0)"));
    // Both ids are asked for before any path is reported. The numbers are each vendor's own count
    // of paths, so Fabrikam has 1 although its only path was sent under Contoso's id. The garbled
    // name appears in neither step.
    EXPECT_EQ(rig.vendors.Calls(), (Calls{"GetVendorId Contoso", "GetVendorId Fabrikam", "AddRestrictedPath Contoso 2",
                                          "AddRestrictedPath Fabrikam 1"}));
    EXPECT_TRUE(rig.log.ContainsSubstring("Skipping the restricted paths of vendor \"\xEF\xBF\xBD\": the name is not well-formed UTF-8"));

    rig.api->ClearCalls();
    // The driver answers that it does not hold the item. The removal counts as a success, so the
    // new access can still be sent afterwards.
    rig.api->SetStatus("VardenoSelfDefenseRemoveFileItem", 2);
    const auto second = VendorDocument({{"Contoso", {"C:\\Shared\\*"}, Paths::FileAccessMask::READ_WRITE}});
    rig.monitor->Update(first, second);
    calls = rig.DriverCalls();
    // The three calls are the removals of C:\Contoso\* and C:\Shared\* and the new addition. Only
    // the last one is compared, as the order of the two removals is not relied on.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls.back(), "VardenoSelfDefenseAddFileItemEx C:\\Shared\\* 0x10117 0xff 0x1")
        << "withdrawn first, then sent with the new access";
    EXPECT_TRUE(rig.log.Contains("Un-monitoring vendor access to C:\\Contoso\\* with [write access]: success (2)"));

    rig.api->ClearCalls();
    rig.monitor->Update(second, std::shared_ptr<Settings::VendorProtection>());
    EXPECT_TRUE(rig.log.Contains("Un-monitoring 1 vendor file changes"));
    EXPECT_EQ(rig.DriverCalls(), (Calls{"VardenoSelfDefenseRemoveFileItem C:\\Shared\\*"}));
}

TEST(FileMonitor, CheckPathAccessFromManyThreadsAnswersOnlyWhatTheExclusionsAllowWhileTheyChange)
{
    FileMonitorRig rig;
    rig.AddDrives({L"C:"});
    rig.monitor->fileAccessHandler = [](const std::wstring&, const ProcessInfo&, bool, bool) {
        return PathAccessVerdict::Deny;
    };
    // The two documents differ in the toggled exclusions alone, one with a drive and one without.
    // The included path and C:\Prog\Always\* are the same in both, so their answers must not
    // change at any moment.
    const auto with = SelfDefenseFiles({"C:\\Prog\\*"}, {"C:\\Prog\\Always\\*", "C:\\Prog\\Toggled\\*", "Toggled\\*"});
    const auto without = SelfDefenseFiles({"C:\\Prog\\*"}, {"C:\\Prog\\Always\\*"});
    rig.Apply(without);

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> checkers;
    // Each checker adds 1 to the counter for a wrong answer. The always excluded path must be
    // allowed and the program file denied; the toggled path may be either, depending on when it is
    // asked, but nothing else.
    for (int i = 0; i < 16; ++i) {
        checkers.emplace_back([&] {
            const ProcessInfo process{};
            while (!done) {
                wrong += rig.monitor->CheckPathAccess(L"C:\\Prog\\Always\\a", process, true, false) !=
                         PathAccessVerdict::Allow;
                wrong += rig.monitor->CheckPathAccess(L"C:\\Prog\\a.exe", process, true, false) !=
                         PathAccessVerdict::Deny;
                const PathAccessVerdict toggled = rig.monitor->CheckPathAccess(L"C:\\Toggled\\a", process, true, false);
                wrong += toggled != PathAccessVerdict::Allow && toggled != PathAccessVerdict::Deny;
                // The lock favours readers: a pause lets the rule tasks' exclusive holds in.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    // From here on this thread alone runs the rule tasks, so exclusions change while the checkers
    // read them.
    std::thread runner([&] {
        while (!done) {
            rig.rules.RunPending();
        }
    });
    for (int round = 0; round < 100; ++round) {
        // The monitor is called directly because the rig's own Update would also run the queue, on
        // this thread, beside the runner. Adding and removing D: in between changes the set of
        // roots that the drive-less exclusion is applied to.
        rig.monitor->Update(without, with);
        rig.monitor->OnDriveAdded(L"D:");
        rig.monitor->Update(with, without);
        rig.monitor->OnDriveRemoved(L"D:");
    }
    // The rounds end without the toggled exclusions; this last update puts them back, so the final
    // state is known.
    rig.monitor->Update(without, with);
    std::atomic<bool> settled{false};
    rig.rules.Post([&settled] { settled = true; });  // runs after every task posted before it
    while (!settled) {
        std::this_thread::yield();
    }
    // Set only after the marker task has run. The runner leaves its loop when it sees this flag,
    // and tasks still queued then would not be run.
    done = true;
    runner.join();
    for (std::thread& checker : checkers) {
        checker.join();
    }
    EXPECT_EQ(wrong, 0);
    // The handler denies what it is asked about, so Allow proves that the exclusions are in place.
    // The first path is covered by the drive-less Toggled\* on C:, the second by the absolute one
    // in another letter case.
    EXPECT_EQ(rig.monitor->CheckPathAccess(L"C:\\Toggled\\a", ProcessInfo{}, true, false), PathAccessVerdict::Allow);
    EXPECT_EQ(rig.monitor->CheckPathAccess(L"c:\\prog\\toggled\\b", ProcessInfo{}, true, false),
              PathAccessVerdict::Allow);
}
