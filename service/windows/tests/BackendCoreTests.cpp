// The backend core over the recording fakes: its construction guard and wiring, the routing of
// each driver event (decided on the delivering thread or posted to "TervalisService"), the
// filters and tasks in between, start, stop, threads and destruction.

#include "service/windows/BackendCore.h"

#include "common/testing/LogCapture.h"
#include "service/windows/testing/BackendCoreRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <type_traits>
#include <unistd.h>

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Windows;
using Morvane::Testing::ScopedLogCapture;
using Morvane::Testing::SharedCallLog;
using Protection::TrustStatus;
using namespace Morvane::Dravik::Tervalis::Windows::Testing;

// A mix-up of same-kind arguments does not compile.
static_assert(!std::is_convertible_v<StatisticsExecutor, TelemetryExecutor>);
// Convertibility is tested in one direction per assertion, so the executor pair needs this second
// line: the first does not cover a statistics executor expected where a telemetry one is passed.
static_assert(!std::is_convertible_v<TelemetryExecutor, StatisticsExecutor>);
// A unique_ptr converts to another when its raw pointer does, as from derived to base. This line
// and the next would therefore stop compiling if either interface came to inherit from the other.
static_assert(!std::is_convertible_v<std::unique_ptr<Protection::MonitorInterface>,
                                     std::unique_ptr<Protection::VardenoInterface>>);
static_assert(!std::is_convertible_v<std::unique_ptr<Protection::VardenoInterface>,
                                     std::unique_ptr<Protection::MonitorInterface>>);
// Here a telemetry collector must not be accepted where a statistics collector is expected; only
// this direction is asserted.
static_assert(!std::is_convertible_v<std::unique_ptr<Metrics::Windows::TelemetryCollectorInterface>,
                                     std::unique_ptr<Metrics::StatisticsCollectorInterface>>);

namespace {



// Fixture for the tests of a core that is built but not started. A test fires a handler by hand,
// checks what happened during the call, then runs the queued tasks on its own thread with
// rig.service.RunPending() and checks the rest. GoogleTest makes a new fixture object per test, so
// recorded calls and list verdicts do not carry over from one test to the next.
class BackendCoreTest : public ::testing::Test {
protected:
    void SetUp() override { rig.Build(); }

    // Holds the core together with the fakes it is wired to, so a test can fire a handler on one
    // fake and read the effect on another.
    CoreRig rig;
};

// The constructor is expected to register the callbacks, so the slots are inspected straight after
// Build with no event fired. Whether a slot leads to the right target is left to the tests below.
TEST_F(BackendCoreTest, ConstructionFillsEverySlotButTheFullyReadAndReservedFileSlots)
{
    const auto& files = *rig.files;
    // Reduces the slots to "set or not set" beside their number, so that a failure names the slot
    // and the three that must stay empty can be picked out by number.
    const std::vector<std::pair<int, bool>> fileSlots = {
        {0, bool(files.fileAccessHandler)},
        {1, bool(files.physicalDiskWriteHandler)},
        {2, bool(files.physicalDiskScsiWriteHandler)},
        {3, bool(files.directVolumeWriteHandler)},
        {4, bool(files.fileWriteHandler)},
        {5, bool(files.fileOverwriteHandler)},
        {6, bool(files.fileTruncateHandler)},
        {7, bool(files.fileDeleteHandler)},
        {8, bool(files.fileReplaceHandler)},
        {9, bool(files.fileFullyReadHandler)},
        {10, bool(files.fileRenameHandler)},
        {11, bool(files.fileCreateHandler)},
        {12, bool(files.connectionFileWriteHandler)},
        {13, bool(files.connectionFileOverwriteHandler)},
        {14, bool(files.connectionFileTruncateHandler)},
        {15, bool(files.connectionFileReplaceHandler)},
        {16, bool(files.reservedHandler16)},
        {17, bool(files.connectionFileRenameHandler)},
        {18, bool(files.reservedHandler18)},
    };
    for (const auto& [slot, filled] : fileSlots) {
        // Both directions count: slot 4 must be filled, and slot 9 must be empty. Filling 9, 16 or
        // 18 fails this just as leaving out another slot does.
        EXPECT_EQ(filled, slot != 9 && slot != 16 && slot != 18) << "file slot " << slot;
    }
    const auto& processes = *rig.processes;
    // The eight slots share one expectation, so a failure says that one of them is empty but not
    // which.
    EXPECT_TRUE(processes.processStateHandler && processes.processAccessHandler && processes.threadAccessHandler &&
                processes.processTrustedHandler && processes.processUntrustedHandler &&
                processes.processStartedHandler && processes.processStoppedHandler && processes.remoteThreadHandler);
    EXPECT_TRUE(rig.registry->keyAccessHandler && rig.registry->valueAccessHandler);
    EXPECT_TRUE(rig.session->onSessionCreated && rig.session->onSessionStarted && rig.session->onSessionDeleted);
    EXPECT_TRUE(rig.driveNotifier->driveAddedCallback && rig.driveNotifier->driveRemovedCallback);
    EXPECT_TRUE(rig.restoration->restorationHandler);
    EXPECT_TRUE(rig.userActions->RestoreFilesCallback && rig.userActions->FilesToRestoreCallback &&
                rig.userActions->RemoveSuspiciousProcessCallback && rig.userActions->RemoveArchiveAccessProcessCallback);
    EXPECT_TRUE(rig.engine->CryptominerFoundCallback);
}

// Nothing runs the service queue while these handlers are called, so a handler that posted its
// decision and waited for the answer would not come back. Getting a result at all shows that the
// decision was made on the calling thread.
TEST_F(BackendCoreTest, DecisionsComeBackOnTheDriversThreadWithTheTargetsResult)
{
    const auto process = Process(7);
    const FileIOContextFlags context;
    for (const bool allowed : {false, true}) {
        // The four switches are set to the same value and both values are tried, so a handler that
        // ignored its target and returned a constant would fail in one of the two rounds.
        rig.vardeno->rawWriteAllowed = allowed;
        rig.processProtector->processAccess = allowed;
        rig.registryProtector->keyAccess = allowed;
        rig.registryProtector->valueAccess = allowed;
        EXPECT_EQ(OnForeignThread([&] { return rig.files->physicalDiskWriteHandler(L"\\Device\\Harddisk0\\DR0", process, 0, 512, context); }), allowed);
        EXPECT_EQ(OnForeignThread([&] { return rig.files->physicalDiskScsiWriteHandler(L"\\Device\\Harddisk0\\DR0", process, 0, 1, context); }), allowed);
        EXPECT_EQ(OnForeignThread([&] { return rig.files->directVolumeWriteHandler(L"\\Device\\HarddiskVolume2", process, 0, 512, context); }), allowed);
        EXPECT_EQ(OnForeignThread([&] { return rig.processes->processAccessHandler(Process(8), process); }), allowed);
        EXPECT_EQ(OnForeignThread([&] { return rig.registry->keyAccessHandler(L"HKLM\\SOFTWARE\\Morvane", process); }), allowed);
        EXPECT_EQ(OnForeignThread([&] { return rig.registry->valueAccessHandler(L"HKLM\\SOFTWARE\\Morvane", L"Start", process); }), allowed);
    }
    // Asked once, after the loop has left the switches at true; the expected answer is that access
    // is allowed.
    EXPECT_TRUE(OnForeignThread([&] { return rig.processes->threadAccessHandler(process); }));
    // RunPending returns the number of tasks it ran; the tests use that count to tell work done in
    // the handler from work that was posted.
    EXPECT_EQ(rig.service.RunPending(), 0) << "a decision posts nothing";
}

TEST_F(BackendCoreTest, ChangeNoticesRunOnTheServiceExecutorAfterTheHandlerReturnedInFiringOrder)
{
    const auto process = Process(7);
    const FileIOContextFlags context;
    // The size reappears as 4096 in the recorded lines, which shows that the contents travelled
    // with the posted task.
    const Protection::FileEventData bytes(4096, 0x41);
    // The six handlers fire one after another on a single thread, which gives the notices a
    // defined order for the final comparison.
    OnForeignThread([&] {
        rig.files->fileOverwriteHandler(L"C:\\Data\\a.docx", process, bytes, 0, context);
        rig.files->fileTruncateHandler(L"C:\\Data\\a.docx", process, bytes, 0, 10, 1, context);
        rig.files->fileDeleteHandler(L"C:\\Data\\a.docx", process, bytes, 0, true, context);
        rig.files->fileReplaceHandler(L"C:\\Data\\a.docx", L"C:\\Data\\b.tmp", process, bytes, 0, false, context);
        rig.files->fileRenameHandler(L"C:\\Data\\b.tmp", L"C:\\Data\\b.docx", process, context);
        rig.files->fileCreateHandler(L"C:\\Data\\c.docx", process, context);
    });
    // Must be read before RunPending: an empty list here is the proof that the handlers only
    // posted and did not call Vardeno themselves.
    EXPECT_TRUE(rig.vardeno->Calls().empty());
    EXPECT_EQ(rig.service.RunPending(), 6);
    // The numbers follow the handler's arguments, with the context's value last. In the truncate
    // line, 4096 is the size of the contents, 0, 10 and 1 are the arguments passed after them, and
    // the final 0 is the empty context. A bool is recorded as 0 or 1, hence the 1 for delete and
    // the 0 for replace.
    EXPECT_EQ(rig.vardeno->Calls(), (std::vector<std::string>{
                                        "OnFileOverwrite C:\\Data\\a.docx P7 4096 0 0",
                                        "OnFileTruncate C:\\Data\\a.docx P7 4096 0 10 1 0",
                                        "OnFileDelete C:\\Data\\a.docx P7 4096 0 1 0",
                                        "OnFileReplace C:\\Data\\a.docx C:\\Data\\b.tmp P7 4096 0 0 0",
                                        "OnFileRename C:\\Data\\b.tmp C:\\Data\\b.docx P7 0",
                                        "OnFileCreate C:\\Data\\c.docx P7 0",
                                    }));
}

// Notices of 8 MiB while the service thread runs nothing: three fit the 32 MiB budget, the
// fourth waits for room, gets none and goes without its contents; once the queue ran, contents
// go again.
TEST_F(BackendCoreTest, ANoticeFindingTheQueueFullGoesWithoutItsContentsAndIsCounted)
{
    ScopedLogCapture log;
    const auto process = Process(7);
    const FileIOContextFlags context;
    // This is 8388608 bytes, the figure in the full lines below. Four such buffers come to exactly
    // 32 MiB, and the test pins that the fourth still does not get in with its contents.
    const Protection::FileEventData bytes(8 * 1024 * 1024, 0x41);
    // The notices are fired without running the queue in between, so the memory of the earlier
    // ones is still held when the fourth arrives.
    OnForeignThread([&] {
        for (int notice = 0; notice < 4; ++notice) {
            rig.files->fileOverwriteHandler(L"C:\\Data\\a.docx", process, bytes, 0, context);
        }
    });
    // All four tasks run: a full queue costs a notice its contents, not its delivery.
    EXPECT_EQ(rig.service.RunPending(), 4);
    // Sent after the queue has been emptied. It arrives complete only if running the tasks gave
    // their room back to the budget.
    OnForeignThread([&] { rig.files->fileOverwriteHandler(L"C:\\Data\\a.docx", process, bytes, 0, context); });
    EXPECT_EQ(rig.service.RunPending(), 1);
    const std::string full = "OnFileOverwrite C:\\Data\\a.docx P7 8388608 0 0";
    // Order is kept although one notice was cut: the fourth line shows size 0 where the others
    // show 8388608, and the fifth is full again.
    EXPECT_EQ(rig.vardeno->Calls(), (std::vector<std::string>{full, full, full,
                                                              "OnFileOverwrite C:\\Data\\a.docx P7 0 0 0", full}));
    EXPECT_TRUE(log.ContainsSubstring("the contents of a notice about \"C:\\Data\\a.docx\" are left out (1 notices "
                                      "so far)"));
}

TEST_F(BackendCoreTest, TheExclusionFilterDropsWhiteListedDataChangesWithoutContextBits)
{
    // One row of the filter table. exclusion is the verdict on the file's path, image the verdict
    // on the process's image path, and context the raw value of the context flags.
    struct Case {
        const char* name;
        FilteringListVerdict exclusion;
        FilteringListVerdict image;
        std::uint64_t context;
        bool reachesVardeno;
    };
    // Either white verdict alone drops the event while the context is 0. A black verdict does not
    // exclude, so that event goes through. In the last row both verdicts are white, yet context 1
    // lets the event reach Vardeno.
    const std::vector<Case> cases = {
        {"unlisted", FilteringListVerdict::NotListed, FilteringListVerdict::NotListed, 0, true},
        {"excluded path", FilteringListVerdict::WhiteListed, FilteringListVerdict::NotListed, 0, false},
        {"white image", FilteringListVerdict::NotListed, FilteringListVerdict::WhiteListed, 0, false},
        {"black path", FilteringListVerdict::BlackListed, FilteringListVerdict::NotListed, 0, true},
        {"excluded path, context bit", FilteringListVerdict::WhiteListed, FilteringListVerdict::WhiteListed, 1, true},
    };
    const auto process = Process(7);
    for (const auto& item : cases) {
        // Both verdicts are overwritten in each round, so a white verdict from an earlier row
        // cannot decide a later one.
        rig.lists->exclusionVerdicts[L"C:\\Data\\a.docx"] = item.exclusion;
        rig.lists->imageVerdicts[process.imagePath] = item.image;
        rig.vardeno->ClearCalls();
        // The two buffers differ in size (16 and 32) and in offset (0 and 8), so swapped buffers
        // or offsets would show in the recorded "16 0 32 8 1".
        rig.files->fileWriteHandler(L"C:\\Data\\a.docx", process, Protection::FileEventData(16), 0,
                                    Protection::FileEventData(32), 8, true,
                                    FileIOContextFlags::FromValue(item.context));
        rig.service.RunPending();
        const auto calls = rig.vardeno->Calls();
        EXPECT_EQ(calls.size(), item.reachesVardeno ? 1U : 0U) << item.name;
        // EXPECT_EQ above does not end the test on failure, so the emptiness check is needed
        // before calls[0] is read.
        if (item.reachesVardeno && !calls.empty()) {
            EXPECT_EQ(calls[0], "OnFileAccess C:\\Data\\a.docx P7 16 0 32 8 1 " + std::to_string(item.context)) << item.name;
        }
    }
}

TEST_F(BackendCoreTest, ConnectionEventsOfListedConnectionsGoToTheDriverInsteadOfVardeno)
{
    // One row per verdict. Null texts mark the unlisted case, in which nothing is logged or sent
    // to the driver and the events go on to Vardeno.
    struct Case {
        FilteringListVerdict verdict;
        const char* line;
        const char* status;
    };
    const std::vector<Case> cases = {
        {FilteringListVerdict::BlackListed, " is found in black list", "SetConnectionTrustStatus 5 black listed"},
        {FilteringListVerdict::WhiteListed, " is found in white list", "SetConnectionTrustStatus 5 white listed"},
        {FilteringListVerdict::NotListed, nullptr, nullptr},
    };
    const auto connection = Connection(5);
    const FileIOContextFlags context;
    for (const auto& item : cases) {
        ScopedLogCapture capture;
        // The key 5 is the id given to Connection(5), and it returns in the expected
        // "SetConnectionTrustStatus 5".
        rig.lists->connectionVerdicts[5] = item.verdict;
        rig.processes->ClearCalls();
        rig.vardeno->ClearCalls();
        // One event of each of the five connection handlers, so the counts below also show that
        // none of them bypasses the list check.
        rig.files->connectionFileWriteHandler(L"C:\\Share\\a.docx", connection, {}, 0, {}, 0, context);
        rig.files->connectionFileOverwriteHandler(L"C:\\Share\\a.docx", connection, {}, 0, context);
        rig.files->connectionFileTruncateHandler(L"C:\\Share\\a.docx", connection, {}, 0, 0, FileTruncateType{}, context);
        rig.files->connectionFileReplaceHandler(L"C:\\Share\\a.docx", L"C:\\Share\\b", connection, {}, 0, false, context);
        rig.files->connectionFileRenameHandler(L"C:\\Share\\a.docx", L"C:\\Share\\b", connection, context);
        rig.service.RunPending();
        if (item.line != nullptr) {
            EXPECT_TRUE(rig.vardeno->Calls().empty());
            // The status is expected five times: it is pushed again for each event and not just
            // once for the connection.
            EXPECT_EQ(rig.processes->Calls(), std::vector<std::string>(5, item.status));
            EXPECT_TRUE(capture.Contains("Connection [5, S-1-5-21-7 (SID)] with IP Address=10.0.0.9:445" +
                                         std::string(item.line)))
                << capture.Messages().front();
        } else {
            // The unlisted round is the counterpart: all five events reach Vardeno and the driver
            // is told nothing.
            EXPECT_EQ(rig.vardeno->Calls().size(), 5U);
            EXPECT_TRUE(rig.processes->Calls().empty());
        }
    }
}

// The handler does its part in two stages: the trust status is pushed before it returns, while the
// cloud check and the state task are queued in that order. The test steps through the queue task
// by task to see that order.
TEST_F(BackendCoreTest, AProcessStartPushesItsTrustStatusAndQueuesTheCloudCheckBeforeTheStateTask)
{
    struct Case {
        TrustStatus status;
        const char* pushed;
        bool cloudCheck;
    };
    // Only the two untrusted statuses lead to a cloud check. WhiteListed is pushed with the same
    // text as WhiteListedIgnoreInjections, but it alone also marks the process in the process
    // info.
    const std::vector<Case> cases = {
        {TrustStatus::NotTrusted, "not trusted", true},
        {TrustStatus::NotTrustedTrackedOnly, "not trusted (tracked only)", true},
        {TrustStatus::WhiteListed, "white listed ignore injections", false},
        {TrustStatus::BlackListed, "black listed", false},
        {TrustStatus::WhiteListedIgnoreInjections, "white listed ignore injections", false},
    };
    // An image hash must be present, or the check would end before the cloud is asked.
    rig.hashes->sha256 = Common::Sha256Hash{};
    for (const auto& item : cases) {
        const auto process = Process(7);
        rig.trust->status = item.status;
        rig.processes->ClearCalls();
        rig.processInfo.ClearCalls();
        // The cloud's calls are not cleared between rounds, so the test compares the growth since
        // this point.
        const auto asked = rig.cloud->Calls().size();
        OnForeignThread([&] { rig.processes->processStateHandler(process, ProcessState::Started); });
        // Read before any queued task has run, so the status must have been pushed inside the
        // handler.
        EXPECT_EQ(rig.processes->Calls(), std::vector<std::string>{"SetProcessTrustStatus 7 " + std::string(item.pushed)})
            << item.pushed;
        EXPECT_EQ(rig.processInfo.Calls(), item.status == TrustStatus::WhiteListed
                                               ? std::vector<std::string>{"MarkTrustedIgnoreInjection 7"}
                                               : std::vector<std::string>{})
            << item.pushed;
        rig.vardeno->ClearCalls();
        // The first queued task: the cloud check when there is one, else the state task.
        ASSERT_TRUE(rig.service.try_executing_one());
        EXPECT_EQ(rig.cloud->Calls().size() - asked, item.cloudCheck ? 1U : 0U) << item.pushed;
        // After the first task Vardeno is still without a call exactly when that task was the
        // cloud check. For NotTrusted the list is empty here; for BlackListed the state task has
        // already filled it.
        EXPECT_EQ(rig.vardeno->Calls().empty(), item.cloudCheck) << item.pushed;
        // What remains is the state task if a cloud check came first, and otherwise nothing.
        ASSERT_EQ(rig.service.RunPending(), item.cloudCheck ? 1 : 0) << item.pushed;
        EXPECT_EQ(rig.vardeno->Calls(), std::vector<std::string>{"OnProcessStateChanged P7 0"});
    }
}

// The service's own process, taken in at the session's creation, is guarded but not judged: no
// trust status, and no read of its whole image for the cloud ahead of the decisions on others.
TEST_F(BackendCoreTest, TheServicesOwnProcessStartIsNotJudgedButStillRunsTheStateTask)
{
    // Hash and status are chosen so that another process would get a status push and a cloud
    // check, as the test above shows for NotTrusted. Their absence here is then due to the process
    // being the service's own.
    rig.hashes->sha256 = Common::Sha256Hash{};
    rig.trust->status = TrustStatus::NotTrusted;
    auto own = Process(7);
    // The service is recognised by its system-wide id, which is set to this test's own pid. The
    // internal id stays 7, which is why the recorded lines below still say 7.
    own.systemWideId = Common::ProcessID<Common::SystemWideTag>(static_cast<std::uint32_t>(::getpid()));
    const auto asked = rig.cloud->Calls().size();
    OnForeignThread([&] { rig.processes->processStateHandler(own, ProcessState::Started); });
    EXPECT_TRUE(rig.processes->Calls().empty()) << testing::PrintToString(rig.processes->Calls());
    // Nor is anything of a process's end done for it.
    EXPECT_TRUE(rig.engine->Calls().empty());
    EXPECT_TRUE(rig.suspicious->Calls().empty());
    EXPECT_TRUE(rig.restoration->Calls().empty());
    // Just the state task is queued; a cloud check would make it two.
    ASSERT_EQ(rig.service.RunPending(), 1);
    EXPECT_EQ(rig.cloud->Calls().size(), asked);
    EXPECT_EQ(rig.processes->Calls(), std::vector<std::string>{"OnProcessStateChanged 7 started"});
    EXPECT_EQ(rig.suspender->Calls(), std::vector<std::string>{"OnProcessStateChanged 7 started"});
}

TEST_F(BackendCoreTest, AProcessStopEndsItsMonitoringAndThenRunsTheStateTask)
{
    OnForeignThread([&] { rig.processes->processStateHandler(Process(7), ProcessState::Stopped); });
    // These three calls are expected before the queue runs, so they belong to the handler itself.
    // The first number is the system-wide id, the second the driver's internal id; Process(7)
    // carries 1007 and 7.
    EXPECT_EQ(rig.engine->Calls(), std::vector<std::string>{"UnmonitorProcess 1007 7"});
    EXPECT_EQ(rig.suspicious->Calls(), std::vector<std::string>{"ForgetProcess 7"});
    EXPECT_EQ(rig.restoration->Calls(), std::vector<std::string>{"MarkRestorationProcessDead 7"});
    EXPECT_EQ(rig.service.RunPending(), 1);
    EXPECT_EQ(rig.processes->Calls(), std::vector<std::string>{"OnProcessStateChanged 7 stopped"});
    EXPECT_EQ(rig.suspender->Calls(), std::vector<std::string>{"OnProcessStateChanged 7 stopped"});
    // Vardeno's line ends in the numeric state: 1 for stopped, where a start gives 0.
    EXPECT_EQ(rig.vardeno->Calls(), std::vector<std::string>{"OnProcessStateChanged P7 1"});
}

TEST_F(BackendCoreTest, ACloudWhiteListedProcessIsTrustedIgnoringInjectionsUnlessAThreadWasInjected)
{
    rig.hashes->sha256 = Common::Sha256Hash{};
    rig.cloud->AnswerAtOnce(true);
    for (const bool injected : {false, true}) {
        // Each round has its own id, so the injection mark on 9 cannot touch the round for 8.
        const auto process = Process(injected ? 9 : 8);
        if (injected) {
            rig.processInfo.MarkInjectedByCrt(process.internalId);
        }
        rig.processes->ClearCalls();
        ScopedLogCapture capture;
        rig.processes->processStateHandler(process, ProcessState::Started);
        // Drops the status that the start handler pushed at once, so that the first call recorded
        // afterwards comes from the cloud's answer.
        rig.processes->ClearCalls();
        rig.service.RunPending();
        const auto id = std::to_string(process.internalId.Value());
        // Only the first call is compared because the state task adds its own behind it. Process 8
        // gets "white listed ignore injections"; process 9, marked as injected, gets plain "white
        // listed".
        EXPECT_EQ(rig.processes->Calls().front(),
                  "SetProcessTrustStatus " + id + (injected ? " white listed" : " white listed ignore injections"));
        EXPECT_TRUE(capture.ContainsSubstring(" found in cloud white list."));
    }
}

TEST_F(BackendCoreTest, ACloudCheckWithoutAnImageHashOrWithANegativeAnswerChangesNothing)
{
    const auto process = Process(7);
    {
        // Without a hash there is nothing to ask about: a log line is expected and the cloud
        // receives no call.
        rig.hashes->sha256 = boost::none;
        ScopedLogCapture capture;
        rig.processes->processStateHandler(process, ProcessState::Started);
        rig.processes->ClearCalls();
        rig.service.RunPending();
        EXPECT_TRUE(capture.ContainsSubstring(" hash for process start cloud white list check."));
        EXPECT_TRUE(rig.cloud->Calls().empty());
    }
    {
        rig.hashes->sha256 = Common::Sha256Hash{};
        rig.cloud->AnswerAtOnce(false);
        ScopedLogCapture capture;
        rig.processes->processStateHandler(process, ProcessState::Started);
        rig.processes->ClearCalls();
        rig.service.RunPending();
        EXPECT_TRUE(capture.ContainsSubstring(" NOT found in cloud white list."));
        // The status pushed at the start was cleared above, so a single state line means that the
        // negative answer pushed no new status.
        EXPECT_EQ(rig.processes->Calls(), std::vector<std::string>{"OnProcessStateChanged 7 started"});
    }
}

TEST_F(BackendCoreTest, CryptominerNoticesGoToTheManagerOrToAnalyticsAndUnknownProcessesAreDropped)
{
    const auto known = Process(7);
    // The verdict's task looks the process up here. Process 4242 is deliberately not added and so
    // stands for an unknown one.
    rig.processInfo.AddProcess(known);
    ScopedLogCapture capture;
    OnForeignThread([&] {
        const auto unknown = Process(4242);
        rig.engine->Report(unknown.systemWideId, unknown.internalId, {3, "busyminer", true}, {});
        rig.engine->Report(known.systemWideId, known.internalId, {4, "quietminer", false}, {});
        rig.engine->Report(known.systemWideId, known.internalId, {5, "loudminer", true}, {});
    });
    EXPECT_TRUE(rig.analytics->Calls().empty());
    // Three tasks for three reports: the unknown process is queued too, and is dropped when its
    // task runs.
    EXPECT_EQ(rig.service.RunPending(), 3);
    EXPECT_FALSE(capture.ContainsSubstring("busyminer"));
    EXPECT_TRUE(capture.ContainsSubstring("[4, \"quietminer\"] found Cryptominer: "));
    EXPECT_EQ(rig.analytics->Calls().size(), 1U);
    // Report 5 carries true and ends at the manager as "7 5", process id and then miner id. Report
    // 4 carries false and goes to analytics, which is why that has one call.
    EXPECT_EQ(rig.suspicious->Calls(), std::vector<std::string>{"MarkSuspectedCryptominer 7 5"});
}

// A miner judged on its pid ends, and a newcomer takes the pid; the newcomer's start is told before
// the miner's end, and the verdict's task runs after both. The verdict names the miner by the
// driver's id, so it reaches no process: the newcomer is neither suspended nor ended, and it stays
// watched (the miner's end names the miner).
TEST_F(BackendCoreTest, AVerdictOnAProcessThatEndedReachesNotTheNewcomerOnItsPid)
{
    const auto miner = Process(7);
    auto newcomer = Process(8);
    // Both processes now share the system-wide id 1007 and differ only in the internal ids 7 and
    // 8, so a lookup by pid alone would hit the wrong one.
    newcomer.systemWideId = miner.systemWideId;
    rig.processInfo.AddProcess(miner);
    rig.processes->processUntrustedHandler(miner);
    // Both kinds of verdict are left in the queue, one that would mark the process and one that
    // would go to analytics. Neither task may run before the processes have changed places.
    rig.engine->Report(miner.systemWideId, miner.internalId, {3, "busyminer", true}, {});
    rig.engine->Report(miner.systemWideId, miner.internalId, {4, "quietminer", false}, {});

    rig.processInfo.AddProcess(newcomer);
    rig.processes->processUntrustedHandler(newcomer);
    rig.processInfo.MarkProcessStopped(miner.internalId);
    rig.processes->processStateHandler(miner, ProcessState::Stopped);
    // The stop handler has already recorded "ForgetProcess 7"; clearing it leaves only what the
    // queued verdicts might add.
    rig.suspicious->ClearCalls();
    rig.service.RunPending();

    EXPECT_TRUE(rig.suspicious->Calls().empty()) << "the newcomer was marked a suspected cryptominer";
    EXPECT_TRUE(rig.analytics->Calls().empty());
    EXPECT_EQ(rig.suspender->Calls(), std::vector<std::string>{"OnProcessStateChanged 7 stopped"})
        << "the newcomer was suspended or ended";
    EXPECT_EQ(rig.engine->Calls(), (std::vector<std::string>{"MonitorProcess 1007 7", "MonitorProcess 1007 8",
                                                             "UnmonitorProcess 1007 7"}));

    // A verdict on the newcomer reaches it.
    rig.engine->Report(newcomer.systemWideId, newcomer.internalId, {3, "busyminer", true}, {});
    rig.service.RunPending();
    EXPECT_EQ(rig.suspicious->Calls(), std::vector<std::string>{"MarkSuspectedCryptominer 8 3"});
}

TEST_F(BackendCoreTest, SessionTasksCallTheirTargetsOnTheServiceExecutor)
{
    rig.session->onSessionCreated();
    rig.session->onSessionStarted();
    rig.session->onSessionDeleted();
    // All three callbacks have returned and nothing has been called, so they only posted. Running
    // the queue then gives four tasks, because the first one queues another behind the other two.
    EXPECT_TRUE(rig.files->Calls().empty());
    // The created task takes the service's own process in behind the tasks queued meanwhile.
    EXPECT_EQ(rig.service.RunPending(), 4);
    EXPECT_EQ(rig.files->Calls(), (std::vector<std::string>{"OnSessionCreated", "OnSessionDeleted"}));
    EXPECT_EQ(rig.registry->Calls(), std::vector<std::string>{"OnSessionCreated"});
    EXPECT_EQ(rig.processes->Calls(), (std::vector<std::string>{"OnSessionCreated", "OnSessionDeleted"}));
    EXPECT_EQ(rig.lists->Calls(), std::vector<std::string>{"OnSessionStarted"});
    EXPECT_EQ(rig.driveNotifier->scans, 1);
    EXPECT_EQ(rig.vardeno->Calls(), std::vector<std::string>{"OnSessionDeleted"});
    EXPECT_EQ(rig.statistics->Calls(), std::vector<std::string>{"OnSessionDeleted"});
    // What an earlier run left is decided once the session that holds the records of changed files has started.
    EXPECT_EQ(rig.suspicious->Calls(), (std::vector<std::string>{"DecideLeftSuspensions", "OnSessionDeleted"}));
    EXPECT_EQ(rig.restoration->Calls(), std::vector<std::string>{"OnSessionDeleted"});
    EXPECT_EQ(rig.suspender->Calls(), std::vector<std::string>{"ResumeAll"});
    EXPECT_EQ(rig.processInfo.Calls(), std::vector<std::string>{"OnSessionDeleted"});
    EXPECT_EQ(rig.engine->Calls(), std::vector<std::string>{"OnSessionDeleted"});
    // Vardeno hears of the deleted session before the management server's handler does.
    EXPECT_EQ(rig.log->Calls(),
              (std::vector<std::string>{"DriveNotifier::EnumerateVolumes", "Vardeno::OnSessionDeleted",
                                        "ManagementServer::ForwardToHandler", "Monitor::TakeInOwnProcess"}));
}

// These slots neither decide nor defer: their targets are called before the handler returns, so
// the test checks without running the queue and asks at the end that it is empty.
TEST_F(BackendCoreTest, TheOtherSlotsReachTheirTargetsAtOnce)
{
    const auto process = Process(7);
    rig.processes->processTrustedHandler(process);
    rig.processes->processUntrustedHandler(process);
    EXPECT_EQ(rig.engine->Calls(), (std::vector<std::string>{"UnmonitorProcess 1007 7", "MonitorProcess 1007 7"}));
    rig.processes->processStartedHandler(process);
    rig.processes->processStoppedHandler(process);
    EXPECT_EQ(rig.files->Calls(), (std::vector<std::string>{"OnConditionProcessStarted C:\\Tools\\app.exe",
                                                            "OnConditionProcessStopped C:\\Tools\\app.exe"}));
    // The registry monitor is told of condition processes in the same words and order as the file
    // monitor.
    EXPECT_EQ(rig.registry->Calls(), rig.files->Calls());
    rig.processes->remoteThreadHandler(Process(8), process);
    EXPECT_EQ(rig.processes->Calls(), std::vector<std::string>{"OnRemoteThreadCreated 8 7"});
    rig.files->ClearCalls();
    rig.driveNotifier->driveAddedCallback(L"E:\\");
    EXPECT_EQ(rig.files->Calls(), std::vector<std::string>{"OnDriveAdded E:\\"});
    rig.restoration->restorationHandler(L"C:\\a", L"C:\\b", process, true);
    rig.userActions->RestoreFilesCallback(process, nullptr);
    rig.restoration->modifiedByProcess[7] = {L"C:\\a"};
    EXPECT_EQ(rig.userActions->FilesToRestoreCallback(process), FilesToRestore{});
    EXPECT_EQ(rig.restoration->Calls(), (std::vector<std::string>{"OnFileRestored 7 C:\\a C:\\b 1", "RestoreFiles 7 fresh",
                                                                  "FindFilesToRestore 7"}));
    rig.userActions->RemoveSuspiciousProcessCallback(process);
    rig.userActions->RemoveArchiveAccessProcessCallback(process);
    EXPECT_EQ(rig.suspicious->Calls(), (std::vector<std::string>{"UnmarkSuspiciousProcess 7", "UnmarkArchiveAccessor 7"}));
    // A nonzero count would mean that one of the slots above also posted work.
    EXPECT_EQ(rig.service.RunPending(), 0);
}

TEST(BackendCoreLifeTest, StartStopAndDestructionInTheirOrders)
{
    CoreRig rig;
    rig.Build();
    ScopedLogCapture capture;
    rig.core->Start();
    // The steps before the threads, on this thread, in order.
    auto started = rig.log->Calls();
    // Only the first four entries have a fixed order; later ones come from several threads. If
    // there were fewer than four, resize would pad with empty strings and the comparison would
    // fail.
    started.resize(4);
    EXPECT_EQ(started, (std::vector<std::string>{"ManagementServer::Start", "AlertClient::ScheduleResend",
                                                 "CommitUpdate Tervalis", "CommitUpdate FileProtection"}));
    // The thread ids are taken while the executors are running, so that calls recorded during the
    // stop can be matched to them later.
    const auto updates = rig.ThreadOf("updates");
    const auto http = rig.ThreadOf("http");
    const auto client = rig.ThreadOf("client");
    const auto visibility = rig.ThreadOf("Visibility");
    for (const auto& name : std::vector<std::string>{"ServiceProxy", "client", "cloud", "rules", "restore", "ml",
                                                     "CPEngine", "Visibility", "perf", "updates", "analytics",
                                                     "telemetry", "statistics", "http", "userAction"}) {
        // A thread logs its start before it runs a task: once a task has run there, the line is in.
        ASSERT_NE(rig.ThreadOf(name), std::thread::id{}) << name;
        EXPECT_TRUE(capture.Contains("Executor '" + name + "' has started")) << name;
    }
    EXPECT_EQ(rig.log->ThreadOf("ProcessWindowsMonitor::Start"), visibility);
    EXPECT_EQ(rig.log->ThreadOf("GlobalUpdater::UpdateNow"), updates);
    EXPECT_EQ(rig.externalConfig->Reads(), 1);
    EXPECT_EQ(rig.timer.armed, 1);
    EXPECT_EQ(rig.timer.duration, std::chrono::minutes(60));
    // The driver session is checked every five seconds.
    EXPECT_EQ(rig.sessionTimer.armed, 1);
    EXPECT_EQ(rig.sessionTimer.duration, std::chrono::seconds(5));
    // Fires the timer by hand, so the test need not wait five seconds for the check.
    ASSERT_TRUE(rig.sessionTimer.Fire());
    const auto checks = rig.session->Calls();
    EXPECT_EQ(std::count(checks.begin(), checks.end(), "KeepSession"), 1);
    // Armed a second time after firing: the timer is one-shot and the check must set it again to
    // keep going.
    EXPECT_EQ(rig.sessionTimer.armed, 2);

    rig.core->Stop();
    EXPECT_TRUE(rig.timer.destroyed);
    // Stopping twice is allowed and must neither fail nor hang.
    rig.core->Stop();
    EXPECT_TRUE(capture.Contains("Not posting task to executor 'rules' since it's stopping"));
    // A marker in the shared log, so that the order of destruction can be read from here on
    // without the entries of start and stop.
    rig.log->Record("destroying");
    rig.core.reset();

    EXPECT_EQ(rig.log->ThreadOf("ManagementServer::Stop"), http);
    EXPECT_EQ(rig.log->ThreadOf("AlertClient::CancelResend"), client);
    EXPECT_EQ(rig.log->ThreadOf("ProcessWindowsMonitor::Stop"), visibility);
    EXPECT_EQ(rig.session->Calls().back(), "StopSession");
    EXPECT_TRUE(rig.sessionTimer.destroyed) << "no check outlives the stop";
    EXPECT_EQ(rig.log->ThreadOf("GlobalUpdater::Cancel"), updates);
    EXPECT_TRUE(capture.Contains("Cleaning up common libraries"));
    auto all = rig.log->Calls();
    std::vector<std::string> calls;
    // Keeps the destructor lines and those that begin with "Monitor::". rfind with position 0
    // matches only at the start, so "ProcessWindowsMonitor::Stop" is left out.
    std::copy_if(std::find(all.begin(), all.end(), "destroying"), all.end(), std::back_inserter(calls),
                 [](const std::string& call) { return call[0] == '~' || call.rfind("Monitor::", 0) == 0; });
    EXPECT_EQ(calls, (std::vector<std::string>{"Monitor::Shutdown", "~ProcessWindowsMonitor", "~Monitor", "~Vardeno",
                                               "~ManagementServer", "~AlertClient", "~DriveNotifier"}));
}

// Held injected threads are resumed through the driver session: the service lets go of what it
// holds before the monitor's shutdown deletes the session, not after.
TEST(BackendCoreLifeTest, WhatTheServiceHoldsIsResumedBeforeTheDriverSessionIsDeleted)
{
    CoreRig rig;
    // Copies the suspender's calls into the shared log, where they can be ordered against the
    // monitor's. The hook is set before Build so that no call is missed.
    rig.suspender->onCall = [log = rig.log](const std::string& call) { log->Record("Suspender::" + call); };
    rig.Build();
    rig.core->Start();
    rig.core->Stop();
    rig.core.reset();
    const auto calls = rig.log->Calls();
    const auto resumed = std::find(calls.begin(), calls.end(), "Suspender::ResumeAll");
    const auto shutdown = std::find(calls.begin(), calls.end(), "Monitor::Shutdown");
    // Needed because a missing shutdown would be end(), and a found resume would then pass as
    // earlier. A missing resume needs no such check: it is end() itself and fails the comparison
    // below.
    ASSERT_NE(shutdown, calls.end());
    EXPECT_LT(resumed, shutdown) << testing::PrintToString(calls);
}

// The stop lets a restore under way end before the driver session stops: the session's end would
// take the snapshots of the files not written back yet with it.
TEST(BackendCoreLifeTest, TheStopLetsARestoreUnderWayEndBeforeTheDriverSessionStops)
{
    CoreRig rig;
    rig.Build();
    rig.core->Start();
    const auto stopped = [&rig] {
        const auto calls = rig.session->Calls();
        return std::find(calls.begin(), calls.end(), "StopSession") != calls.end();
    };
    // restoring tells the test that the task is running; stoppedMeanwhile brings back whether the
    // session stopped while it ran.
    std::promise<void> restoring;
    std::promise<bool> stoppedMeanwhile;
    ASSERT_TRUE(rig.executors["restore"]->Post([&] {
        restoring.set_value();
        // Writing back while the stop comes: for a second, or until the session stops under it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // If Stop waits for the restore, the loop runs out its second and reports false. If it
        // does not, "StopSession" appears during the loop and true is reported. The deadline keeps
        // the correct case from waiting forever.
        while (!stopped() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stoppedMeanwhile.set_value(stopped());
    }));
    // Without this wait, Stop could begin before the task does, and the test would not cover a
    // restore under way.
    restoring.get_future().wait();
    rig.core->Stop();
    EXPECT_FALSE(stoppedMeanwhile.get_future().get()) << "the driver session stopped during the restore";
    rig.core.reset();
    // Shows that the session does stop in the end, so the false above was not due to a stop that
    // never came.
    EXPECT_TRUE(stopped());
}

// The rule work of the file and process monitors (a user's exclusion list, or white or black path
// list, may hold a hundred thousand items) is told to stop when the stop begins, before the
// session's own stop task reaches "rules": no list is sent on after the stop, and the stop waits
// for none.
TEST(BackendCoreLifeTest, TheStopEndsTheRuleWorkOfBothMonitorsBeforeTheSessionStopRuns)
{
    CoreRig rig;
    rig.Build();
    rig.core->Start();
    std::promise<void> sending;
    std::promise<void> release;
    // Keeps the "rules" thread busy until released, so the session's stop task cannot run there in
    // the meantime.
    ASSERT_TRUE(rig.executors["rules"]->Post([&] {
        sending.set_value();
        release.get_future().wait();
    }));
    sending.get_future().wait();
    // Must return while "rules" is still held. If Stop waited for that thread, the test would hang
    // here, since the release comes only afterwards.
    rig.core->Stop();
    // The calls are copied before the release, while the session's stop task still cannot have
    // run.
    const auto files = rig.files->Calls();
    const auto processes = rig.processes->Calls();
    const auto sessionCalls = rig.session->Calls();
    // Has to come before the core is destroyed, which would otherwise wait for a thread that
    // nothing lets go.
    release.set_value();
    EXPECT_NE(std::find(files.begin(), files.end(), "StopRuleWork"), files.end());
    EXPECT_NE(std::find(processes.begin(), processes.end(), "StopRuleWork"), processes.end());
    EXPECT_EQ(std::find(sessionCalls.begin(), sessionCalls.end(), "StopSession"), sessionCalls.end());
    rig.core.reset();
    EXPECT_EQ(rig.session->Calls().back(), "StopSession");
}

TEST(BackendCoreLifeTest, ACoreWithoutAnAlertClientStartsStopsAndEnds)
{
    CoreRig rig;
    // The false leaves the alert client out; the core must cope with that in Start, Stop and
    // destruction.
    rig.Build(false);
    rig.core->Start();
    rig.core->Stop();
    rig.core.reset();
    for (const auto& call : rig.log->Calls()) {
        // The search covers the whole line, so it catches "~AlertClient" as well as the client's
        // method calls.
        EXPECT_EQ(call.find("AlertClient"), std::string::npos) << call;
    }
}

TEST(BackendCoreLifeTest, ACoreNeverStartedJoinsNothingAndStillShutsTheMonitorDown)
{
    CoreRig rig;
    rig.Build();
    ScopedLogCapture capture;
    rig.core.reset();
    const auto calls = rig.log->Calls();
    // First in the log means that nothing was recorded before it: construction leaves no entry,
    // and no stop step precedes the shutdown.
    EXPECT_EQ(calls.front(), "Monitor::Shutdown");
    EXPECT_TRUE(capture.Contains("Cleaning up common libraries"));
    // With no thread started there is none to wait for, and a line about waiting would show that
    // the destructor tried to.
    EXPECT_FALSE(capture.ContainsSubstring("waiting for thread"));
    EXPECT_EQ(rig.timer.armed, 0);
    EXPECT_EQ(rig.sessionTimer.armed, 0);
}

}  // namespace
