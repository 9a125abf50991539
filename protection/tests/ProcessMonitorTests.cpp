// The process monitor over the real driver API library and the driver stand-in (guarded
// processes, trust statuses, connections), and over the recording fake where the stand-in
// cannot refuse.

#include "protection/processmonitor/windows/ProcessMonitor.h"

#include "common/async/testing/ManualExecutor.h"
#include "common/logging/Logger.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/ChildAtPid.h"
#include "common/testing/LogCapture.h"
#include "common/testing/MadeUpPid.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "platform/process/DriverProcessId.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingSession.h"
#include "protection/testing/RecordingSignatureVerifier.h"
#include "protection/testing/RecordingVardenoAPI.h"
#include "protection/testing/RecordingVendorInfoCollection.h"
#include "protection/tests/InProcessStandIn.h"
#include "protection/tests/SelfDefenseDocuments.h"
#include "restoration/testing/RecordingFileInfoProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protection;
using Morvane::Testing::ChildProcess;
using Morvane::Testing::ScopedLogCapture;
namespace PT = Morvane::Dravik::Tervalis::Protection::Testing;

namespace {

namespace Severity = Logging::Severity;
namespace Sim = Morvane::Platform::DriverSim;

// The pid as the monitor's log lines write it: 4711 becomes "4711 (system-wide)". The expected
// lines below are built with this helper, so a changed suffix in the monitor's output is followed
// up here and nowhere else.
std::string Pid(std::uint32_t pid)
{
    return std::to_string(pid) + " (system-wide)";
}

// The programs the children run, by the paths the driver reports: a guard by image mask holds
// only for a process whose image path names its running program.
const std::wstring kSleepImage = L"Z:\\usr\\bin\\sleep";
// A second program with its own image name, so that a mask can pick one child and leave the other:
// "*\\tail" matches this path and not the path of sleep.
const std::wstring kTailImage = L"Z:\\usr\\bin\\tail";

// The running process on the pid as the driver reported it, named by the driver's id.
ProcessInfo Record(pid_t pid, std::wstring image)
{
    ProcessInfo info;
    info.systemWideId = SystemWideProcessId(static_cast<std::uint32_t>(pid));
    // The internal id is looked up from the live process on the pid, so the record has to be taken
    // while that process runs. With none there the lookup is empty and the id becomes 0, which
    // would match no guard.
    info.internalId = InternalProcessId(Morvane::Platform::RunningProcessId(info.systemWideId.Value()).value_or(0));
    info.imagePath = std::move(image);
    info.running = true;
    return info;
}

ProcessInfo Record(const ChildProcess& child, std::wstring image)
{
    return Record(child.Pid(), std::move(image));
}

// Goes through the record's own stream operator, so the expected log lines follow the way the
// monitor prints a process instead of repeating that format here.
std::string Text(const ProcessInfo& info)
{
    std::ostringstream text;
    text << info;
    return text.str();
}

// Replaces just the image masks of the shared test document. Update takes the old and the new
// document side by side, so a test describes a change of configuration with two of these, or with
// nullptr for "no document".
std::shared_ptr<Protection::Cfg::SelfDefense> Masks(std::vector<std::string> masks)
{
    auto document = PT::SelfDefenseDocument();
    document->Processes.Image = std::move(masks);
    return document;
}

// The vendor collection recognises Contoso's process by its image hash.
const Common::Sha1Hash contosoImage = Common::HashFromHexString("A9993E364706816ABA3E25717850C26C9CD0D89D");

// The answer depends on the image hash alone: thumbprint and issuee are passed on to the base but
// do not influence it. A test makes a process the vendor's by setting its imageHash to
// contosoImage.
class ContosoByImageHash : public PT::RecordingVendorInfoCollection {
public:
    boost::optional<std::wstring> FindVendorAccess(const boost::optional<Common::Sha1Hash>& thumbprint,
                                                   const boost::optional<std::wstring>& issuee,
                                                   const boost::optional<Common::Sha1Hash>& processHash) override
    {
        // Called for its side effect as a recording fake; its own answer is dropped, and the hash
        // comparison below decides.
        PT::RecordingVendorInfoCollection::FindVendorAccess(thumbprint, issuee, processHash);
        // The hash is optional, so its presence is tested before it is dereferenced. A process
        // without one belongs to no vendor.
        if (processHash && *processHash == contosoImage) {
            return std::wstring(L"Contoso");
        }
        return boost::none;
    }
};

// The collaborators of the monitor, all recording fakes but the driver side.
struct Collaborators {
    // Posted tasks wait here until a test calls RunPending, which lets a test look at the state
    // before and after the work is done.
    Async::Testing::ManualExecutor rules;  // the image lists' tasks
    PT::RecordingProcessInfoCollection processes;
    ContosoByImageHash vendors;
    Metrics::Testing::RecordingStatisticsCollector statistics;
    // The verifier and the file info provider are shared with the monitor. Keeping them as members
    // lets a test change their answers after Make, for example by adding a path to the verifier's
    // trusted set.
    std::shared_ptr<PT::RecordingSignatureVerifier> verifier = std::make_shared<PT::RecordingSignatureVerifier>();
    std::shared_ptr<Tervalis::Testing::RecordingFileInfoProvider> files =
        std::make_shared<Tervalis::Testing::RecordingFileInfoProvider>();

    // The monitor works with this object's members and its handlers capture this, so a
    // Collaborators has to stay in place and outlive the monitor made from it. The tests therefore
    // declare it before the monitor or hold it in the fixture.
    std::shared_ptr<Windows::ProcessMonitor> Make(std::shared_ptr<SessionInterface> session,
                                                  std::shared_ptr<VardenoAPIInterface> api)
    {
        auto monitor = std::make_shared<Windows::ProcessMonitor>(rules, std::move(session), processes, vendors,
                                                                 statistics, verifier, files, std::move(api));
        // The four handlers write into one list, so a test sees their order across kinds as well
        // as the processes they were called for.
        monitor->processStartedHandler = [this](const ProcessInfo& p) { handled.push_back("started " + Id(p)); };
        monitor->processStoppedHandler = [this](const ProcessInfo& p) { handled.push_back("stopped " + Id(p)); };
        monitor->processTrustedHandler = [this](const ProcessInfo& p) { handled.push_back("trusted " + Id(p)); };
        monitor->processUntrustedHandler = [this](const ProcessInfo& p) { handled.push_back("untrusted " + Id(p)); };
        return monitor;
    }
    // Uses the internal id and not the pid, because two processes that had the same pid one after
    // the other must stay distinguishable. The statistics calls are compared with the same id.
    static std::string Id(const ProcessInfo& p) { return std::to_string(p.internalId.Value()); }
    std::vector<std::string> handled;
};

// One guarded process as the driver holds it, reduced to what the tests compare. The stream
// operator makes a failed comparison readable: pid 4711 with category 255 and id 3 prints as
// 4711/255/3.
struct Item {
    std::uint32_t pid;
    std::uint32_t category;
    std::uint32_t id;
    friend bool operator==(const Item&, const Item&) = default;
    friend std::ostream& operator<<(std::ostream& s, const Item& i)
    {
        return s << i.pid << "/" << i.category << "/" << i.id;
    }
};

// Joins the simulated driver of the base fixture with the recording collaborators. Tests act on
// the monitor and then read the result on the driver's side through ProcessItems or Engine, so the
// real API library in between is exercised too.
class ProcessMonitorTest : public PT::InProcessStandIn {
protected:
    // Reads the guarded processes from the one driver session that is expected to exist. Tests
    // that delete the session have to create a new one before they call this again.
    std::vector<Item> ProcessItems()
    {
        std::vector<Item> items;
        for (const Sim::ProcessItemRecord& record : OnlySession().processItems) {
            // Both access masks are checked for each item at each call, so a test that compares
            // items also checks the rights sent with them, though Item does not carry them.
            EXPECT_EQ(record.processDesiredAccess, 0x80Bu);
            EXPECT_EQ(record.threadsDesiredAccess, 0x13u);
            items.push_back({record.processId, record.softwareCategory, record.softwareId});
        }
        // The pids of the children are given by the system and need not rise in the order the
        // children were started, so the items are put in pid order. An expected list with more
        // than one item has to be sorted in the same way.
        std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.pid < b.pid; });
        return items;
    }
    // A fixture member, so it is still alive when the monitor, a local of the test body, is
    // destroyed.
    Collaborators with;
    ScopedLogCapture log;
};

// What the library sends for the plain add.
constexpr std::uint32_t DefaultCategory = VARDENO_DEFAULT_SOFTWARE_CATEGORY;
constexpr std::uint32_t DefaultId = VARDENO_DEFAULT_SOFTWARE_ID;

}  // namespace

// Four live processes stand for the four outcomes: matched by a mask, known by vendor, signed by
// the maker, and none of these. After their starts the masks are widened, narrowed and taken away,
// and the driver's items are compared at each stage.
TEST_F(ProcessMonitorTest, GuardsConfiguredVendorAndMakerProcessesAtTheirStartAndFollowsTheMasks)
{
    ChildProcess configuredChild({"sleep", "60"});
    // Runs another program than the rest, so that the mask "*\\TAIL" added later hits this already
    // guarded process and no other.
    ChildProcess vendorChild({"tail", "-f", "/dev/null"});
    ChildProcess makerChild({"sleep", "60"});
    ChildProcess plainChild({"sleep", "60"});
    const ProcessInfo configured = Record(configuredChild, kSleepImage);
    ProcessInfo vendor = Record(vendorChild, kTailImage);
    vendor.imageHash = contosoImage;
    // The child really runs sleep, but its record carries another path. The mask for sleep
    // therefore does not match it, and a guard can come only from the maker check.
    const ProcessInfo maker = Record(makerChild, L"C:\\Morvane\\service.exe");
    const ProcessInfo plain = Record(plainChild, L"C:\\Tools\\other.exe");
    // A braced list in a range-for needs one element type. vendor is not const, so its address is
    // cast to match the pointers to the const records.
    for (const ProcessInfo* p : {&configured, static_cast<const ProcessInfo*>(&vendor), &maker, &plain}) {
        with.processes.AddProcess(*p);
    }
    auto monitor = with.Make(session, api);
    // The mask is in capitals while the image path ends in "sleep", so this also shows that
    // matching ignores letter case. The processes are already in the collection, and the matching
    // one is guarded by the update itself, without a start event.
    monitor->Update(nullptr, Masks({"*\\SLEEP"}));
    EXPECT_TRUE(log.Contains("Updating self defense configuration (1 processes to protect)"));
    EXPECT_TRUE(log.Contains("Monitoring changes to pid = " + Pid(configuredChild.Pid()) + ": success"))
        << "a running process matching a new mask";
    // Empties the table so that the guards below come from the start events. The masks stay in
    // force, which is why the configured process is guarded again at its start.
    monitor->UnmonitorAllProcesses();
    log.Clear();

    monitor->OnProcessStateChanged(configured, ProcessState::Started);
    EXPECT_TRUE(log.Contains("Process " + Text(configured) +
                             " needs to be monitored since it's a configured to be protected"));
    monitor->OnProcessStateChanged(vendor, ProcessState::Started);
    // The vendor's id becomes the software id of the guard, under category 0xFF, where a plain
    // guard carries the default category and id.
    const std::uint64_t vendorId = with.vendors.GetVendorId(L"Contoso");
    EXPECT_TRUE(log.Contains("Process " + Text(vendor) + " needs to be monitored since it is listed in [Contoso] vendor."));
    EXPECT_TRUE(log.Contains("Monitoring vendor changes to pid = " + Pid(vendorChild.Pid()) + "[swId=0x" +
                             std::to_string(vendorId) + "]: success"));
    // The maker check needs a trusted signature for the path and a trusted thumbprint. The
    // thumbprint flag is not tied to a path, so it is set just for this one start and cleared
    // before the plain process is handled.
    with.verifier->trusted.insert(maker.imagePath);
    with.processes.trustedThumbprint = true;
    monitor->OnProcessStateChanged(maker, ProcessState::Started);
    with.processes.trustedThumbprint = false;
    EXPECT_TRUE(log.Contains("Process " + Text(maker) + " needs to be monitored since it is an Morvane software."));
    // No rule applies to this process: its start still reaches the handler, as the list of handled
    // events shows, but it gets no item in the driver.
    monitor->OnProcessStateChanged(plain, ProcessState::Started);

    // pid_t is signed and Item holds an unsigned pid; the explicit cast avoids a narrowing
    // conversion inside the braces below.
    const auto pid = [](const ChildProcess& c) { return static_cast<std::uint32_t>(c.Pid()); };
    std::vector<Item> expected{{pid(configuredChild), DefaultCategory, DefaultId},
                               {pid(vendorChild), 0xFF, static_cast<std::uint32_t>(vendorId)},
                               {pid(makerChild), DefaultCategory, DefaultId}};
    std::sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.pid < b.pid; });
    EXPECT_EQ(ProcessItems(), expected);
    // The handler runs for each start in the order told, whether or not the process was guarded.
    EXPECT_EQ(with.handled, (std::vector<std::string>{"started " + Collaborators::Id(configured),
                                                      "started " + Collaborators::Id(vendor),
                                                      "started " + Collaborators::Id(maker),
                                                      "started " + Collaborators::Id(plain)}));

    log.Clear();
    // The new mask matches the vendor's process, which already has a guard. The second attempt is
    // reported and changes nothing, so the item keeps category 0xFF and the vendor's id instead of
    // falling back to the defaults.
    monitor->Update(Masks({"*\\SLEEP"}), Masks({"*\\SLEEP", "*\\TAIL"}));
    EXPECT_EQ(log.SeverityOf("Process with pid = " + Pid(vendorChild.Pid()) + " is already being monitored for changes"),
              Severity::Error);
    EXPECT_EQ(ProcessItems(), expected) << "the vendor's item keeps its id";

    // Taking the sleep mask away ends the guard of the configured process alone. The maker's guard
    // does not rest on a mask and stays.
    monitor->Update(Masks({"*\\SLEEP", "*\\TAIL"}), Masks({"*\\TAIL"}));
    EXPECT_TRUE(log.Contains("Un-monitoring changes to pid = " + Pid(configuredChild.Pid()) + ": success"));
    // Keeps the expected list in step with the driver. The item was put in above, so the search
    // finds it; erasing the end iterator would be undefined.
    expected.erase(std::find(expected.begin(), expected.end(), Item{pid(configuredChild), DefaultCategory, DefaultId}));
    EXPECT_EQ(ProcessItems(), expected);

    // A stop drops the guard, runs the stopped handler and takes the process off the watched list
    // in the statistics. Of the three guards the vendor's is now the only one left.
    monitor->OnProcessStateChanged(maker, ProcessState::Stopped);
    EXPECT_EQ(with.handled.back(), "stopped " + Collaborators::Id(maker));
    EXPECT_EQ(with.statistics.Calls().back(), "RemoveWatchedProcess " + Collaborators::Id(maker));
    EXPECT_EQ(ProcessItems().size(), 1u);

    log.Clear();
    // A null new document ends all guards, including those that came from the vendor or maker
    // rules and not from a mask.
    monitor->Update(Masks({"*\\TAIL"}), nullptr);
    EXPECT_TRUE(log.Contains("Updating self defense configuration (0 processes to protect)"));
    EXPECT_TRUE(log.Contains("Un-monitoring 1 processes"));
    EXPECT_TRUE(ProcessItems().empty()) << "the vendor's process too";
    monitor->OnProcessStateChanged(configured, ProcessState::Started);
    EXPECT_TRUE(ProcessItems().empty()) << "no mask is left from the document that went";
}

TEST_F(ProcessMonitorTest, APidWithoutAProcessGivesBothWarningsAndNoEntry)
{
    auto monitor = with.Make(session, api);
    const std::uint32_t nobody = Morvane::Testing::MadeUpPid(1);
    ProcessInfo process;
    process.systemWideId = SystemWideProcessId(nobody);
    // Composes an internal id from a start time of 100 ticks and the unused pid, so the record is
    // well formed and fails only because no process is there.
    process.internalId = InternalProcessId(Morvane::Platform::ComposeProcessId(100, nobody));
    monitor->MonitorProcess(process);
    const std::string error = "The parameter is incorrect. (Win32 error code = 87)";
    // Opening the process is tried twice, and each failed attempt has its own warning with the
    // same error text. The line at info level then gives the outcome: no guard.
    EXPECT_EQ(log.SeverityOf("Couldn't open process with process ID = " + Pid(nobody) + ": " + error), Severity::Warning);
    EXPECT_EQ(log.SeverityOf("Couldn't open process after retry with process ID = " + Pid(nobody) + ": " + error),
              Severity::Warning);
    EXPECT_EQ(log.SeverityOf("Process " + Text(process) + " is not guarded: it has ended"), Severity::Info);
    monitor->UnmonitorProcess(process);
    EXPECT_FALSE(log.ContainsSubstring("Un-monitoring changes")) << "no entry to remove";
    EXPECT_TRUE(ProcessItems().empty());
}

// The end of an older process on the pid of a guarded one, told late (the guarded one's start
// was told first): the guard stays until its own process's end.
TEST_F(ProcessMonitorTest, AnOlderProcesssLateEndOnTheSamePidLeavesTheGuardInPlace)
{
    ChildProcess child({"sleep", "60"});
    const ProcessInfo guarded = Record(child, kSleepImage);
    const std::uint32_t pid = guarded.systemWideId.Value();
    ProcessInfo older = guarded;  // ended before the guarded one started on its pid
    // Same pid, but a start one tick earlier: if the guarded process started at tick 5000, this id
    // says 4999. The two records differ in nothing else, so the monitor can tell them apart only
    // by the internal id.
    older.internalId = InternalProcessId(
        Morvane::Platform::ComposeProcessId(Morvane::Platform::StartTicksOfProcessId(guarded.internalId.Value()) - 1, pid));
    auto monitor = with.Make(session, api);
    // The collection is empty here, so the update guards nothing and the guard comes from the
    // start event that follows.
    monitor->Update(nullptr, Masks({"*\\sleep"}));
    monitor->OnProcessStateChanged(guarded, ProcessState::Started);
    const std::vector<Item> guardedItem{{pid, DefaultCategory, DefaultId}};
    ASSERT_EQ(ProcessItems(), guardedItem);

    // Removing by pid alone would drop the live process's guard at this point. The end is matched
    // against the internal id the guard was set for, and the mismatch is logged at info level.
    monitor->OnProcessStateChanged(older, ProcessState::Stopped);
    EXPECT_EQ(ProcessItems(), guardedItem) << "the older process's end dropped the guard";
    EXPECT_EQ(log.SeverityOf("The guard of pid = " + Pid(pid) + " stays: it guards process " +
                             std::to_string(guarded.internalId.Value()) + " (internal), not process " + Text(older)),
              Severity::Info);
    EXPECT_FALSE(log.ContainsSubstring("Un-monitoring changes"));

    monitor->OnProcessStateChanged(guarded, ProcessState::Stopped);
    EXPECT_TRUE(log.Contains("Un-monitoring changes to pid = " + Pid(pid) + ": success"));
    EXPECT_TRUE(ProcessItems().empty());
}

// A guarded process ends and another takes its pid. The earlier process's start, handled only now,
// guards nothing; the newcomer's start, told before the earlier process's end, guards the newcomer
// in the earlier one's place; the earlier one's end then leaves it guarded.
TEST_F(ProcessMonitorTest, AGuardFollowsTheProcessTheDriverNamedWhenAnotherTakesItsPid)
{
    auto monitor = with.Make(session, api);
    // Both masks are needed: the first process on the pid runs sleep, and the one that takes the
    // pid over runs tail.
    monitor->Update(nullptr, Masks({"*\\sleep", "*\\tail"}));
    // Held in an optional so that the test can end the child half way through with reset, while
    // the record taken from it lives on.
    std::optional<ChildProcess> first(std::in_place, std::vector<std::string>{"sleep", "60"});
    const ProcessInfo earlier = Record(*first, kSleepImage);
    const std::uint32_t pid = earlier.systemWideId.Value();
    monitor->OnProcessStateChanged(earlier, ProcessState::Started);
    const std::vector<Item> guardedItem{{pid, DefaultCategory, DefaultId}};
    ASSERT_EQ(ProcessItems(), guardedItem);
    first.reset();  // ended and collected; its end is not told yet

    log.Clear();
    // First case: the pid is free, so the message says only that the process has ended. The same
    // call is repeated once the pid has a new owner, and then gives a longer message.
    monitor->MonitorProcess(earlier);
    EXPECT_EQ(log.SeverityOf("Process " + Text(earlier) + " is not guarded: it has ended"), Severity::Info);

    // Asks for a new process on exactly this pid. The system may not allow that, in which case
    // Pid() is 0 and the rest of the test is skipped rather than failed.
    const Morvane::Testing::ChildAtPid reuser(static_cast<pid_t>(pid));
    if (reuser.Pid() == 0) {
        GTEST_SKIP() << "pid " << pid << " could not be given to a new process: " << std::strerror(reuser.Error());
    }
    // Until the child runs its program, the path recorded for it would not name what it is
    // running, and a guard by mask would not hold.
    ASSERT_TRUE(reuser.WaitForProgram());
    const ProcessInfo newcomer = Record(reuser.Pid(), kTailImage);
    // The rest of the test depends on one pid with two internal ids, so equal ids end it here.
    ASSERT_NE(newcomer.internalId, earlier.internalId);

    log.Clear();
    monitor->MonitorProcess(earlier);
    EXPECT_EQ(log.SeverityOf("Process " + Text(earlier) +
                             " is not guarded: it has ended, and its pid is another process's now"),
              Severity::Info);

    log.Clear();
    monitor->OnProcessStateChanged(newcomer, ProcessState::Started);
    // The whole log is compared, so the order counts and no further line may appear. The driver's
    // items go by pid: the ended process's item is removed first, then the newcomer's is added.
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{
                  "Process " + Text(newcomer) + " needs to be monitored since it's a configured to be protected",
                  "Process with pid = " + Pid(pid) + " is guarded for process " +
                      std::to_string(earlier.internalId.Value()) + " (internal), which has ended: the pid is process " +
                      Text(newcomer) + "'s now",
                  "Un-monitoring changes to pid = " + Pid(pid) + ": success",
                  "Monitoring changes to pid = " + Pid(pid) + ": success"}));
    // An item holds no internal id, so it looks the same before and after the change of owner. The
    // log above and the two stops below show whose guard it is.
    EXPECT_EQ(ProcessItems(), guardedItem);

    monitor->OnProcessStateChanged(earlier, ProcessState::Stopped);
    EXPECT_EQ(ProcessItems(), guardedItem) << "the earlier process's end dropped the newcomer's guard";
    monitor->OnProcessStateChanged(newcomer, ProcessState::Stopped);
    EXPECT_TRUE(ProcessItems().empty());
}

// One process of each guarded kind is set up, the driver session is replaced, and the items of the
// new session are compared with those of the old, including the vendor's category and id.
TEST_F(ProcessMonitorTest, ANewDriverSessionGetsTheSameGuardedProcesses)
{
    ChildProcess configuredChild({"sleep", "60"});
    ChildProcess vendorChild({"sleep", "60"});
    ChildProcess makerChild({"sleep", "60"});
    const ProcessInfo configured = Record(configuredChild, kSleepImage);
    ProcessInfo vendor = Record(vendorChild, L"C:\\Contoso\\agent.exe");
    vendor.imageHash = contosoImage;
    const ProcessInfo maker = Record(makerChild, L"C:\\Morvane\\service.exe");
    for (const ProcessInfo* p : {&configured, static_cast<const ProcessInfo*>(&vendor), &maker}) {
        with.processes.AddProcess(*p);
    }
    auto monitor = with.Make(session, api);
    monitor->Update(nullptr, Masks({"*\\sleep"}));
    // The configured process already has its guard from the update, because it was in the
    // collection. The vendor's and the maker's need their start events.
    monitor->OnProcessStateChanged(vendor, ProcessState::Started);
    with.verifier->trusted.insert(maker.imagePath);
    // Left set to the end of the test, so the maker's process still passes the check when the new
    // session is filled.
    with.processes.trustedThumbprint = true;
    monitor->OnProcessStateChanged(maker, ProcessState::Started);
    const std::vector<Item> before = ProcessItems();
    ASSERT_EQ(before.size(), 3u);

    // The session is really gone before the monitor is told, and really there again before
    // OnSessionCreated, since the monitor sends its guards to the driver during that call.
    ASSERT_TRUE(session->DeleteSession());
    monitor->OnSessionDeleted();
    EXPECT_TRUE(log.Contains("Session deleted, clearing monitored process and connections."));
    ASSERT_TRUE(session->CreateSession());
    monitor->OnSessionCreated();
    EXPECT_TRUE(log.Contains("Session created, monitoring items in process monitor"));
    EXPECT_EQ(ProcessItems(), before);
}

TEST_F(ProcessMonitorTest, TrustStatusesReachTheDriverWithTheirTextsHandlersAndWatchedProcesses)
{
    struct Case {
        TrustStatus status;
        std::uint32_t driverValue;
        std::string text;
        bool trusted;
    };
    // Each row pairs a status with the number the driver gets, the text in the log and the side it
    // counts on. Only the two white-listed statuses count as trusted. The last row casts 9, a
    // value with no name here, which is handled like NotTrusted: number 0 and the same text.
    const Case cases[] = {
        {TrustStatus::NotTrusted, 0, "not trusted", false},
        {TrustStatus::NotTrustedTrackedOnly, 3, "not trusted (tracked only)", false},
        {TrustStatus::WhiteListed, 1, "white listed", true},
        {TrustStatus::BlackListed, 2, "black listed", false},
        {TrustStatus::WhiteListedIgnoreInjections, 4, "white listed ignore injections", true},
        {static_cast<TrustStatus>(9), 0, "not trusted", false},
    };
    auto refusing = std::make_shared<PT::RecordingVardenoAPI>();
    refusing->SetStatus("VardenoSetProcessTrustStatus", 5);
    refusing->SetStatus("VardenoSetImageFileTrustStatus", 5);
    for (const bool refused : {false, true}) {
        // Fresh collaborators for each pass keep the handler and statistics lists of the accepted
        // and the refused runs apart.
        Collaborators fresh;
        auto monitor = fresh.Make(session, refused ? std::shared_ptr<VardenoAPIInterface>(refusing) : api);
        // Each case gets its own internal id, 101 to 106 when accepted and 201 to 206 when
        // refused, so a status left in the driver by one case cannot satisfy the check of the
        // next.
        std::uint64_t internal = refused ? 200 : 100;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text + (refused ? ", refused" : ""));
            ProcessInfo process;
            process.internalId = InternalProcessId(++internal);
            process.systemWideId = SystemWideProcessId(4711);
            // Has quotes and an ampersand to show the escaping in the image line: a quote is
            // written as &" and an ampersand as &&, so the path appears as C:\\a &"b&" && c.exe
            // between its outer quotes.
            process.imagePath = L"C:\\a \"b\" & c.exe";
            log.Clear();
            monitor->SetProcessTrustStatus(process, c.status);
            const std::string result =
                refused ? "failure (Access is denied. (Win32 error code = 5))" : std::string("success");
            EXPECT_TRUE(log.Contains("Setting the trust status of " + Text(process) + " to '" + c.text + "': " + result));
            monitor->SetImageFileTrustStatus(process.imagePath, c.status);
            EXPECT_TRUE(log.Contains("Setting the trust status of \"C:\\a &\"b&\" && c.exe\" to '" + c.text + "': " +
                                     result));
            const std::string id = std::to_string(internal);
            // The handler and the statistics follow the requested status even when the driver
            // refuses it; both passes expect the same. Trusted takes the process off the watched
            // list, and untrusted puts it on.
            EXPECT_EQ(fresh.handled.back(), (c.trusted ? "trusted " : "untrusted ") + id);
            EXPECT_EQ(fresh.statistics.Calls().back(), (c.trusted ? "RemoveWatchedProcess " : "AddWatchedProcess ") + id);
            if (refused) {
                // The last call is the one for the image path, and the status is the only number
                // recorded with it.
                EXPECT_EQ(refusing->Calls().back().numbers, (std::vector<std::uint64_t>{c.driverValue}));
            } else {
                EXPECT_EQ(Engine().ProcessTrustStatus(internal), c.driverValue);
                EXPECT_EQ(Engine().ImageTrustStatus(process.imagePath), c.driverValue);
            }
        }
    }
}

// A list of image paths (a user's white or black list) is one task of the "rules" executor: its
// statuses reach the driver, several requests under way at once, with one line for the list.
TEST_F(ProcessMonitorTest, AnImageListIsOneRulesTaskWithOneLine)
{
    auto monitor = with.Make(session, api);
    std::vector<std::wstring> images;
    for (int i = 0; i < 50; ++i) {
        images.push_back(L"C:\\Tools\\tool" + std::to_wstring(i) + L".exe");
    }
    monitor->SetImageFileTrustStatusList(images, TrustStatus::WhiteListed);
    EXPECT_EQ(Engine().ImageTrustStatus(images.front()), 0u) << "nothing is sent on the calling thread";
    // Fifty paths make one task, not fifty, so a long list does not crowd out other work queued on
    // this executor.
    EXPECT_EQ(with.rules.RunPending(), 1);
    for (const std::wstring& image : images) {
        EXPECT_EQ(Engine().ImageTrustStatus(image), 1u) << Morvane::Platform::Text::WideToUtf8(image);
    }
    EXPECT_EQ(log.SeverityOf("Setting the trust status of a list of 50 image paths to 'white listed': 50 accepted, "
                             "0 refused"),
              Severity::Info);
    // The line for a single path is still written, at debug level, so the info log stays at one
    // line however long the list is.
    EXPECT_EQ(log.SeverityOf("Setting the trust status of \"C:\\Tools\\tool7.exe\" to 'white listed': success"),
              Severity::Debug);

    // Refusals are named at warning level, the first ten of them; the line counts them all.
    auto refusing = std::make_shared<PT::RecordingVardenoAPI>();
    refusing->SetStatus("VardenoSetImageFileTrustStatus", 5);
    Collaborators fresh;
    auto refused = fresh.Make(session, refusing);
    log.Clear();
    refused->SetImageFileTrustStatusList(images, TrustStatus::BlackListed);
    fresh.rules.RunPending();
    // A refusal does not end the list: all fifty paths are tried.
    EXPECT_EQ(refusing->Calls().size(), 50u);
    EXPECT_EQ(log.SeverityOf("Setting the trust status of a list of 50 image paths to 'black listed': 0 accepted, "
                             "50 refused"),
              Severity::Info);
    // The paths are numbered from 0, so tool9 is the tenth refusal and the last to be named, and
    // tool10 would be the eleventh.
    EXPECT_EQ(log.SeverityOf("Setting the trust status of \"C:\\Tools\\tool9.exe\" to 'black listed': failure "
                             "(Access is denied. (Win32 error code = 5))"),
              Severity::Warning);
    EXPECT_FALSE(log.ContainsSubstring("tool10.exe")) << "the eleventh refusal has no line";
}

// Without a driver session an image list sends nothing (the session's start sends the lists
// whole), so the session's creation, queued behind it on the "rules" executor, never waits for it.
TEST(ProcessMonitorRuleWork, AnImageListWithoutASessionIsLeftToTheSessionStart)
{
    Collaborators with;
    ScopedLogCapture log;
    auto api = std::make_shared<PT::RecordingVardenoAPI>();
    auto session = std::make_shared<PT::RecordingSession>();
    session->created = false;
    auto monitor = with.Make(session, api);
    bool sent = false;
    // The callback tells the caller that the list was sent. It is not run for a list that is left
    // to the session's start, so the flag has to stay false.
    monitor->SetImageFileTrustStatusList({L"C:\\a.exe", L"C:\\b.exe"}, TrustStatus::WhiteListed, [&] { sent = true; });
    with.rules.RunPending();
    EXPECT_TRUE(api->Calls().empty());
    EXPECT_FALSE(sent);
    EXPECT_EQ(log.SeverityOf("Setting the trust status of a list of 2 image paths to 'white listed' is left to the "
                             "driver session's start: no session exists yet"),
              Severity::Debug);

    // The session is looked at when a list is handled, not when the monitor is made: the same
    // monitor now sends its one path and runs the callback, without a call to OnSessionCreated.
    session->created = true;
    monitor->SetImageFileTrustStatusList({L"C:\\a.exe"}, TrustStatus::NotTrusted, [&] { sent = true; });
    with.rules.RunPending();
    EXPECT_EQ(api->Calls().size(), 1u);
    EXPECT_TRUE(sent);
}

// The service's stop ends a list under way: the requests under way finish, no further one is
// sent, the line says how many were left, and a list posted after the stop sends nothing.
TEST(ProcessMonitorRuleWork, AStopEndsTheImageListUnderWayAndDropsTheNextOnes)
{
    Collaborators with;
    ScopedLogCapture log;
    auto api = std::make_shared<PT::RecordingVardenoAPI>();
    auto monitor = with.Make(std::make_shared<PT::RecordingSession>(), api);
    std::vector<std::wstring> images;
    for (int i = 0; i < 1000; ++i) {
        images.push_back(L"C:\\Tools\\tool" + std::to_wstring(i) + L".exe");
    }
    // Atomic because the requests of a list run at the same time, so the hook below may be entered
    // from several threads.
    std::atomic<int> sent{0};
    api->afterCall = [&](const std::string& name) {
        // The increment and the comparison are one step, so exactly one call sees the value 3 and
        // the stop is asked for once, even when calls finish together.
        if (name == "VardenoSetImageFileTrustStatus" && ++sent == 3) {
            monitor->StopRuleWork();  // as the service's stop does, from its own thread
        }
    };
    monitor->SetImageFileTrustStatusList(images, TrustStatus::WhiteListedIgnoreInjections);
    // Queued before anything runs, so it is waiting behind the long list when the stop comes.
    monitor->SetImageFileTrustStatusList({L"C:\\a.exe", L"C:\\b.exe"}, TrustStatus::BlackListed);
    with.rules.RunPending();

    // Read after RunPending has returned, so no request is still under way and the number is
    // final. The log line below must count the rest from it.
    const std::size_t calls = api->Calls().size();
    EXPECT_GE(calls, 3u);
    // When the third call finishes, at most RequestsInFlight - 1 others are under way. With a
    // limit of 8, for example, the total lies between 3 and 10.
    EXPECT_LT(calls, 3 + Windows::RuleWork::RequestsInFlight) << "only the requests under way finish";
    EXPECT_EQ(log.SeverityOf("Setting the trust status of a list of 1000 image paths to 'white listed ignore "
                             "injections' stopped as the service stops: " +
                             std::to_string(1000 - calls) + " of them not sent"),
              Severity::Info);
    EXPECT_TRUE(log.Contains("The process monitor stops sending image trust statuses to the driver"));
    EXPECT_FALSE(log.ContainsSubstring("a list of 2 image paths")) << "the next list is dropped unrun";
}

// Follows one name through its life: unknown, known with an id, changed by name, forgotten. The
// driver knows connections by id only, so a status set by name can be sent only once a connection
// with that name has been seen.
TEST_F(ProcessMonitorTest, ConnectionStatusesSetByNameWaitForTheConnectionsId)
{
    auto monitor = with.Make(session, api);
    const std::wstring name = L"WORKSTATION\\CORP\\alice";
    monitor->SetConnectionTrustStatusByName(name, TrustStatus::WhiteListed);
    EXPECT_TRUE(log.Contains(
        "Skipping setting driver trust status because connection id is not known for connection 'WORKSTATION\\CORP\\alice'"));
    EXPECT_EQ(monitor->FindConnectionId(name), std::nullopt);
    EXPECT_TRUE(Engine().Trust().connections.empty());

    // The host and account names join to workstation\\corp\\ALICE, which differs from the name
    // used above in letter case alone.
    ConnectionInfo connection;
    connection.connectionId = 77;
    connection.sid = L"S-1-5-21-1";
    connection.hostName = L"workstation";
    connection.accountName = L"corp\\ALICE";
    monitor->SetConnectionTrustStatus(connection, TrustStatus::WhiteListed);
    EXPECT_TRUE(log.Contains("Setting the trust status of Connection[77, workstation\\corp\\ALICE] to 'white listed': success"));
    EXPECT_EQ(Engine().ConnectionTrustStatus(77), 1u);
    EXPECT_EQ(monitor->FindConnectionId(name), 77u) << "the same name in other letter case is the same entry";

    monitor->SetConnectionTrustStatusByName(L"workstation\\corp\\alice", TrustStatus::BlackListed);
    EXPECT_EQ(Engine().ConnectionTrustStatus(77), 2u);
    // Setting NotTrusted by name sends 0 to the driver and then drops the entry. The log shows the
    // name as this call spelled it, not as the connection reported it.
    monitor->SetConnectionTrustStatusByName(name, TrustStatus::NotTrusted);
    EXPECT_TRUE(log.Contains(
        "Setting the trust status of Connection[77, WORKSTATION\\CORP\\alice] to 'not trusted': success"));
    EXPECT_EQ(Engine().ConnectionTrustStatus(77), 0u);
    EXPECT_EQ(monitor->FindConnectionId(name), std::nullopt) << "forgotten";
    // With the entry gone there is nothing to take back, so this has its own message, unlike a
    // trusting status for an unknown name, which is skipped for want of an id.
    monitor->SetConnectionTrustStatusByName(name, TrustStatus::NotTrusted);
    EXPECT_TRUE(log.Contains("Not setting trust status of connection'WORKSTATION\\CORP\\alice' because connection is "
                             "not found in monitored connections."));

    // Without an account name no full name can be formed. The connection is described by its SID
    // in the log, and nothing is sent although its id is known.
    ConnectionInfo unnamed = connection;
    unnamed.connectionId = 78;
    unnamed.accountName.reset();
    monitor->SetConnectionTrustStatus(unnamed, TrustStatus::BlackListed);
    EXPECT_TRUE(log.Contains("Skipping setting driver trust status of [78, S-1-5-21-1 (SID)] because connection name "
                             "is not known."));
    EXPECT_EQ(Engine().ConnectionTrustStatus(78), 0u);
}

// A list of names (a user list's change of many) sets each as SetConnectionTrustStatusByName
// does, with a line per name at debug level only and one line for the list.
TEST_F(ProcessMonitorTest, AListOfConnectionNamesHasOneLineAtInfo)
{
    auto monitor = with.Make(session, api);
    ConnectionInfo connection;
    connection.connectionId = 77;
    connection.sid = L"S-1-5-21-1";
    connection.hostName = L"workstation";
    connection.accountName = L"corp\\alice";
    // Given with the connection itself, NotTrusted still makes the name and its id known, which
    // the list below relies on. Given by name, the same status makes the monitor forget them.
    monitor->SetConnectionTrustStatus(connection, TrustStatus::NotTrusted);

    // One name is known and one is not, so the summary has to count 1 sent and 1 not sent; the
    // unknown name does not hold up the other.
    monitor->SetConnectionTrustStatusByNameList({L"workstation\\corp\\alice", L"server\\corp\\bob"},
                                                TrustStatus::BlackListed);
    EXPECT_EQ(Engine().ConnectionTrustStatus(77), 2u);
    EXPECT_EQ(log.SeverityOf("Setting the trust status of a list of 2 connection names to 'black listed': 1 sent, 1 not "
                             "sent"),
              Severity::Info);
    EXPECT_EQ(log.SeverityOf("Skipping setting driver trust status because connection id is not known for connection "
                             "'server\\corp\\bob'"),
              Severity::Debug);
    EXPECT_EQ(log.SeverityOf("Setting the trust status of Connection[77, workstation\\corp\\alice] to 'black listed': "
                             "success"),
              Severity::Debug);

    // The other branch of the same work: the known name is set to 0 and forgotten, and the unknown
    // one gets the "not found" message in place of the "id is not known" one.
    monitor->SetConnectionTrustStatusByNameList({L"workstation\\corp\\alice", L"nobody\\x\\y"},
                                                TrustStatus::NotTrusted);
    EXPECT_EQ(Engine().ConnectionTrustStatus(77), 0u);
    EXPECT_EQ(monitor->FindConnectionId(L"workstation\\corp\\alice"), std::nullopt);
    EXPECT_EQ(log.SeverityOf("Not setting trust status of connection'nobody\\x\\y' because connection is not found in "
                             "monitored connections."),
              Severity::Debug);
    EXPECT_EQ(log.SeverityOf("Setting the trust status of a list of 2 connection names to 'not trusted': 1 sent, 1 not "
                             "sent"),
              Severity::Info);
}

// Two processes have the same status in the driver, but only one is marked in the collection. The
// mark decides: a remote thread lowers that one from 4 to 1 and leaves the other at 4.
TEST_F(ProcessMonitorTest, ARemoteThreadLowersOnlyAProcessTrustedToIgnoreInjections)
{
    auto monitor = with.Make(session, api);
    ProcessInfo source;
    source.internalId = InternalProcessId(10);
    ProcessInfo ignoring;
    ignoring.internalId = InternalProcessId(11);
    ProcessInfo other;
    other.internalId = InternalProcessId(12);
    for (const ProcessInfo* p : {&source, &ignoring, &other}) {
        with.processes.AddProcess(*p);
    }
    // Setting the status through the monitor does not set this mark here, so the test does it by
    // hand for one process and leaves the other without.
    with.processes.MarkTrustedIgnoreInjection(ignoring.internalId);
    monitor->SetProcessTrustStatus(ignoring, TrustStatus::WhiteListedIgnoreInjections);
    monitor->SetProcessTrustStatus(other, TrustStatus::WhiteListedIgnoreInjections);

    monitor->OnRemoteThreadCreated(source, ignoring);
    monitor->OnRemoteThreadCreated(source, other);
    EXPECT_TRUE(log.Contains("Create remote thread was performed on trusted ignore injected process " + Text(ignoring)));
    EXPECT_EQ(Engine().ProcessTrustStatus(11), 1u) << "white listed";
    EXPECT_EQ(Engine().ProcessTrustStatus(12), 4u) << "unchanged";
    // The injection is noted for both targets, whether or not their status was changed.
    EXPECT_TRUE(with.processes.IsInjectedByCrt(ignoring.internalId));
    EXPECT_TRUE(with.processes.IsInjectedByCrt(other.internalId));
}

TEST(ProcessMonitorWithoutSession, StoresTheDocumentUntilASessionIsCreated)
{
    ScopedLogCapture log;
    Collaborators with;
    auto session = std::make_shared<PT::RecordingSession>();
    session->created = false;
    auto api = std::make_shared<PT::RecordingVardenoAPI>();
    auto monitor = with.Make(session, api);
    ChildProcess child({"sleep", "60"});
    const ProcessInfo guarded = Record(child, kSleepImage);
    with.processes.AddProcess(guarded);

    // The masks are kept although nothing can be sent yet; the matching process already in the
    // collection gets its guard when the session is created.
    monitor->Update(nullptr, Masks({"*\\sleep"}));
    EXPECT_TRUE(log.Contains("Skipping process monitoring: Session not created"));
    monitor->MonitorProcess(guarded);
    EXPECT_EQ(log.SeverityOf("Monitoring changes to pid = " + Pid(child.Pid()) + ": failure (Session not created)"),
              Severity::Warning);
    EXPECT_TRUE(api->Calls().empty());

    session->created = true;
    monitor->OnSessionCreated();
    // Exactly one call: the stored document is applied once, and the failed attempt above left no
    // entry that would stop it.
    ASSERT_EQ(api->CallNames(), (std::vector<std::string>{"VardenoSelfDefenseAddProcessItem"}));
    // The numbers are the pid and the two access masks. No category or software id is among them,
    // as this is the plain add.
    EXPECT_EQ(api->Calls()[0].numbers, (std::vector<std::uint64_t>{static_cast<std::uint64_t>(child.Pid()), 0x80B, 0x13}));

    api->SetStatus("VardenoSelfDefenseRemoveProcessItem", 5);
    monitor->UnmonitorProcess(guarded);
    EXPECT_TRUE(log.Contains("Un-monitoring changes to pid = " + Pid(child.Pid()) +
                             ": failure (Access is denied. (Win32 error code = 5))"));
    api->SetStatus("VardenoSelfDefenseRemoveProcessItem", 0);
    monitor->UnmonitorProcess(guarded);
    EXPECT_TRUE(log.Contains("Un-monitoring changes to pid = " + Pid(child.Pid()) + ": success"))
        << "a failed removal keeps the entry for a retry";

    // The counterpart for adding: an entry is kept only when the driver accepts the item.
    // Otherwise the next attempt would be turned away as already monitored.
    api->SetStatus("VardenoSelfDefenseAddProcessItem", 1359);
    monitor->MonitorProcess(guarded);
    EXPECT_TRUE(log.Contains("Monitoring changes to pid = " + Pid(child.Pid()) +
                             ": failure (An internal error occurred. (Win32 error code = 1359))"));
    api->SetStatus("VardenoSelfDefenseAddProcessItem", 0);
    log.Clear();
    monitor->MonitorProcess(guarded);
    EXPECT_TRUE(log.Contains("Monitoring changes to pid = " + Pid(child.Pid()) + ": success"))
        << "a refused item leaves no entry, so the next attempt adds it";

    // Differs from a single removal: clearing everything empties the table even if the driver
    // refuses, so there is no entry left to retry.
    api->SetStatus("VardenoSelfDefenseRemoveProcessItem", 5);
    monitor->UnmonitorAllProcesses();
    EXPECT_TRUE(log.Contains("Un-monitoring 1 processes"));
    // Clears the record so that the check below sees only what the last UnmonitorProcess sends,
    // not the refused removal before it.
    api->ClearCalls();
    monitor->UnmonitorProcess(guarded);
    EXPECT_TRUE(api->Calls().empty()) << "the table is empty although the removal failed";
}

// An internal id counts as inconsistent only when the collection holds it with a different pid: 5
// is known with 50, so 5 with 51 fails. An id the collection does not know cannot be contradicted
// and passes.
TEST(ProcessMonitorProcessIds, AreConsistentUnlessTheCollectionKnowsTheInternalIdWithAnotherPid)
{
    Collaborators with;
    auto monitor = with.Make(std::make_shared<PT::RecordingSession>(), std::make_shared<PT::RecordingVardenoAPI>());
    ProcessInfo known;
    known.internalId = InternalProcessId(5);
    known.systemWideId = SystemWideProcessId(50);
    with.processes.AddProcess(known);
    EXPECT_TRUE(monitor->IsProcessIdConsistent(InternalProcessId(5), SystemWideProcessId(50)));
    EXPECT_FALSE(monitor->IsProcessIdConsistent(InternalProcessId(5), SystemWideProcessId(51)));
    EXPECT_TRUE(monitor->IsProcessIdConsistent(InternalProcessId(6), SystemWideProcessId(51))) << "unknown id";
}
