/*
 * Drives the manager of suspicious processes, connections, archive accessors and suspected miners
 * against recording collaborators, and compares the calls it makes, in order, with the expected
 * lists. A test sets the settings and the refusals, makes a detection, then runs the executor by
 * hand, since a cloud answer only posts the decision. What the collaborators saw is read back from
 * the shared sequence, from their own call lists and from the log. Table tests build a new rig for
 * each row, because marks and alert counts live on in a manager; the single-scenario tests use the
 * fixture. The sequence keeps growing until it is cleared, so counts taken from it add up over
 * detections.
 */
#include "detection/tests/ManagerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using Testing::DocumentFlags;
using Testing::MakeProcess;
using Lines = std::vector<std::string>;
using InternalId = Common::ProcessID<Common::InternalTag>;

// The two kinds of detection take different ways through the manager: this one holds the process
// as a whole ("Suspend 7 whole"), marks it and may ask the cloud, while the injected-code flag
// below holds just the injected threads ("Suspend 7 injected"), asks no cloud and leaves the
// process unmarked.
const FileIOContextFlags Untrusted(FileIOContext::UntrustedProcess);
const FileIOContextFlags Injected(FileIOContext::InjectedCode);

// GoogleTest constructs the fixture anew for each TEST_F, so no mark, count or log line passes
// from one test to the next. Tests that loop over rows need a rig of their own per row instead:
// process 7 of the second row would otherwise be found marked already.
class SuspiciousProcessManagerTest : public Testing::ManagerFixture {};

// The settings of the decision table.
struct Settings {
    const char* name;
    // When false, Configure is not called at all and the flags of the row are ignored, so the
    // manager runs without any settings document.
    bool document;
    // In the order waiting for the user, terminating, restoring: {nullopt, true, false} is a
    // document that terminates without restoring. The first is optional, and unset counts as not
    // waiting.
    DocumentFlags flags;
};
// The numeric value shows up in the trace of a failing row: 0 is an untrusted process, 1 a
// detection without flags, 2 injected code.
enum class Finding { Untrusted, NoFlags, InjectedCode };
// NoHash is not an answer of the cloud: the image cannot be hashed, so the cloud is not asked and
// the decision is made without it.
enum class Cloud { Found, NotFound, NoHash };

// The calls each row expects of the decision, composed in the order the decision makes them.
Lines ExpectedDecision(const Settings& settings, Finding detection, Cloud cloud, const std::string& hash)
{
    // Waiting wins over the other two flags. For {true, true, true} wait is true, so terminate and
    // restore below become false: nothing may be ended or restored before the user has answered.
    const bool wait = settings.document && settings.flags.waitForUser.value_or(false);
    const bool terminate = settings.document && !wait && settings.flags.autoTerminate;
    const bool restore = settings.document && !wait && settings.flags.autoRestore;
    const bool injected = detection == Finding::InjectedCode;
    Lines lines;
    bool suspended = false;
    // Injected code is held whatever the settings say, even without a document, and let go at the
    // end if no setting needs the hold. A whole process is held just when a setting waits or
    // terminates.
    if (injected) {
        lines.push_back("Suspend 7 injected");
        if (terminate) {
            // Asked at the hold itself, so that the held code is marked to end with the service.
            lines.push_back("TerminateInjectedThreads 7");
        }
        suspended = true;
    } else if (detection == Finding::Untrusted && (wait || terminate)) {
        // A detection without flags gets neither hold, so its alert later says suspended=0, even
        // where the settings terminate the process.
        lines.push_back("Suspend 7 whole");
        suspended = true;
    }
    // Comes before the cloud is asked, so that the files are listed while the answer is
    // outstanding. A process the cloud then knows is taken out again by RemoveRestorationProcess.
    lines.push_back("AddRestorationProcess 7");
    if (!injected && cloud != Cloud::NoHash) {
        lines.push_back("CheckProcess " + hash);
        if (cloud == Cloud::Found) {
            // The trusted way ends here, with no alert, threat or restore. "Resume 7" is expected
            // even in rows where nothing was suspended, for instance without a document. The last
            // number of the event goes with the files listed for the process: 2 here, 0 in the
            // test below that lists none.
            lines.insert(lines.end(), {"SetProcessTrustStatus 7 white listed", "RemoveRestorationProcess 7", "Resume 7",
                                       "RegisterRealTimeEvent 7 1 1200 2"});
            return lines;
        }
    }
    // The threat has to exist before the alert, which carries its number: threat=1 when waiting,
    // threat=- otherwise.
    if (wait) {
        lines.push_back("AddSuspiciousProcessAction 7");
    }
    // The count stays 1 because each row has a new rig, and files=2 comes from the two paths the
    // test lists for process 7. For an untrusted process the settings terminate without restoring,
    // the line reads threat=-, injection=0, suspended=1, recover=0, block=1.
    lines.push_back(std::string("Alert 7 threat=") + (wait ? "1" : "-") + " injection=" + (injected ? "1" : "0") +
                    " suspended=" + (suspended ? "1" : "0") + " recover=" + (restore ? "1" : "0") +
                    " block=" + (terminate ? "1" : "0") + " count=1 files=2");
    lines.push_back(std::string("RegisterSuspiciousProcess 1 7 1 2 1200"));
    // For injected code the end was already asked for at the hold, so nothing follows here. With
    // neither ending nor waiting the held threads are resumed, as nobody would release them later.
    // When waiting they stay held for the user's answer, so no Resume is expected.
    if (terminate && !injected) {
        lines.push_back("Terminate 7");
    } else if (!terminate && !wait && injected) {
        lines.push_back("Resume 7");
    }
    // Follows the termination, so the process can no longer change the files while they are being
    // restored.
    if (restore) {
        lines.push_back("RestoreFiles 7 reuse");
    }
    // With a threat open the outcome is not known yet, so a waiting row ends at
    // RegisterSuspiciousProcess.
    if (!wait) {
        lines.push_back("RegisterSendRealTimeEvent 1");
    }
    return lines;
}

// Goes through 5 settings, 3 detections and 3 cloud answers, 45 combinations in all, and compares
// the full list of calls. A call added to, dropped from or moved within the decision therefore
// needs the same change in ExpectedDecision.
TEST(SuspiciousProcessDecisionTest, EachSettingDetectionAndCloudAnswerMakesItsCallsInOrder)
{
    // The row with all three flags set shows that waiting overrides the other two, and the rows
    // "no document" and "no flag" keep a missing document apart from one that asks for nothing.
    const std::vector<Settings> settings = {
        {"no document", false, {}},
        {"WaitForUserAction", true, {true, true, true}},
        {"AutoTerminate and AutoFileRestore", true, {false, true, true}},
        {"AutoTerminate only", true, {std::nullopt, true, false}},
        {"no flag", true, {}},
    };
    for (const Settings& setting : settings) {
        for (const Finding detection : {Finding::Untrusted, Finding::NoFlags, Finding::InjectedCode}) {
            for (const Cloud cloud : {Cloud::Found, Cloud::NotFound, Cloud::NoHash}) {
                SCOPED_TRACE(std::string(setting.name) + ", detection " + std::to_string(static_cast<int>(detection)) +
                             ", cloud " + std::to_string(static_cast<int>(cloud)));
                Testing::ManagerRig rig;
                if (setting.document) {
                    rig.Configure(setting.flags);
                }
                // Two files, so that the file count in the alert and in the registered events can
                // be told from the other numbers, which are 1 in many places.
                rig.restoration_->modifiedByProcess[7] = {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt"};
                // For NoHash this sets an answer of false that is not used, because without a hash
                // no query is made.
                rig.cloud_.cloud.AnswerAtOnce(cloud == Cloud::Found);
                if (cloud == Cloud::NoHash) {
                    rig.hashes_->sha256 = boost::none;
                }
                // No such process: its user cannot be impersonated.
                const ProcessInfo process = MakeProcess(7, L"C:\\Tools\\busyworker.exe", 0x7ffffff0);
                // The flags decide the hold. An empty set is not taken for an untrusted process,
                // which is why NoFlags is a case of its own.
                const FileIOContextFlags flags = detection == Finding::Untrusted ? Untrusted
                                                 : detection == Finding::NoFlags ? FileIOContextFlags()
                                                                                   : Injected;
                rig.manager_.MarkSuspiciousProcess(process, flags, DetectionEventKind::DataChange,
                                                   HeuristicType::Encryption, 1200);
                // The order matters. The first run executes the decision the cloud answer posted,
                // RunCompletions then finishes the restores that decision asked for, and the
                // second run executes whatever those completions may have posted.
                rig.executor_.RunPending();
                rig.restoration_->RunCompletions();
                rig.executor_.RunPending();

                // Empty when the image has no hash. ExpectedDecision does not read it then, as it
                // expects no CheckProcess.
                const std::string hash = rig.hashes_->sha256 ? rig.ImageHashHex() : std::string();
                EXPECT_EQ(rig.sequence_.Lines(), ExpectedDecision(setting, detection, cloud, hash));
                // Ended by the settings: blocked; trusted by the cloud after the detection: trusted.
                const bool trusted = detection != Finding::InjectedCode && cloud == Cloud::Found;
                // An injected-code detection counts as not trusted even when the cloud would say
                // found, since it is not asked. A process left for the user, or one the settings
                // do not end, is in neither group and leaves the statistics empty.
                const bool ended = !trusted && setting.document && !setting.flags.waitForUser.value_or(false) &&
                                   setting.flags.autoTerminate;
                EXPECT_EQ(rig.statistics_->Calls(),
                          trusted ? Lines{"RegisterEventSuspiciousProcess TRUSTED C:\\Tools\\busyworker.exe"}
                          : ended ? Lines{"RegisterEventSuspiciousProcess BLOCKED C:\\Tools\\busyworker.exe"}
                                  : Lines{});
                // The complaint about unknown flags belongs to the attempt to suspend. Where the
                // settings want no suspension, a detection without flags passes without that line.
                const bool asksForSuspension = setting.document && (setting.flags.waitForUser.value_or(false) ||
                                                                   setting.flags.autoTerminate);
                EXPECT_EQ(rig.log_.ContainsSubstring("is not suspended due to unknown flags: 0"),
                          detection == Finding::NoFlags && asksForSuspension);
                // A decided detection records its heuristic; a trusted one leaves the set.
                if (detection != Finding::InjectedCode) {
                    // A detection without flags marks its process like an untrusted one does.
                    // Injected code is left out because it does not mark its host at all.
                    EXPECT_EQ(rig.manager_.FindSuspiciousProcess(process),
                              cloud == Cloud::Found ? std::nullopt : std::optional(HeuristicType::Encryption));
                }
            }
        }
    }
}

// A process suspended while the cloud is asked depends on the posted decision to release it. If
// the executor takes no more work, the manager has to release or end it at once, or it would stay
// frozen with nobody left to decide.
TEST(SuspiciousProcessDecisionTest, ACloudAnswerTheStoppingServiceCannotDecideLeavesNothingSuspended)
{
    const std::pair<DocumentFlags, const char*> cases[] = {
        {{true, false, false}, "Resume 7"},    // waiting for a user who will not be asked
        {{false, true, false}, "Terminate 7"}, // the settings end suspicious processes
    };
    for (const auto& [flags, release] : cases) {
        SCOPED_TRACE(release);
        Testing::ManagerRig rig;
        rig.Configure(flags);
        // No value keeps the query open until Answer is called, so the test can stop the executor
        // between the question and the answer.
        rig.cloud_.cloud.AnswerAtOnce(std::nullopt);
        rig.manager_.MarkSuspiciousProcess(MakeProcess(7, L"C:\\Tools\\busyworker.exe", 0x7ffffff0), Untrusted,
                                           DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
        // Has to come before the answer. With the executor still running the answer would post an
        // ordinary decision, which alerts.
        rig.executor_.Stop();
        ASSERT_TRUE(rig.cloud_.cloud.Answer(false));
        // Compares the complete list, which also shows that no alert, threat or restore is made.
        // The last call alone depends on the settings: Resume where the user would have been
        // asked, Terminate where the settings end the process.
        EXPECT_EQ(rig.sequence_.Lines(),
                  (Lines{"Suspend 7 whole", "AddRestorationProcess 7", "CheckProcess " + rig.ImageHashHex(), release}));
        EXPECT_TRUE(rig.log_.ContainsSubstring("is not decided: the service is stopping"));
    }
}

// Alerts are counted by image, not by process: 7, 8 and 9 are three processes of the same default
// image, so the alert of 9 says count=3, while process 10 with another path starts at 1.
TEST_F(SuspiciousProcessManagerTest, TheThirdAlertForOneImageCarriesTheCountThree)
{
    for (std::uint64_t id = 7; id <= 9; ++id) {
        manager_.MarkSuspiciousProcess(MakeProcess(id), Untrusted, DetectionEventKind::DataChange, std::nullopt, 10);
    }
    // The alerts are part of the decision, so without this run none would be in the sequence.
    executor_.RunPending();
    const Lines lines = sequence_.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Alert 9 threat=- injection=0 suspended=0 recover=0 block=0 count=3 files=0"),
              lines.end())
        << testing::PrintToString(lines);
    // Another image counts on its own.
    manager_.MarkSuspiciousProcess(MakeProcess(10, L"C:\\Tools\\other.exe"), Untrusted,
                                   DetectionEventKind::DataChange, std::nullopt, 10);
    executor_.RunPending();
    // Without settings a decision ends with the alert, RegisterSuspiciousProcess and
    // RegisterSendRealTimeEvent, so the alert of the latest process is third from the end. A call
    // added after the alert would shift this index.
    EXPECT_EQ(sequence_.Lines()[sequence_.Lines().size() - 3],
              "Alert 10 threat=- injection=0 suspended=0 recover=0 block=0 count=1 files=0");
}

TEST_F(SuspiciousProcessManagerTest, AnImageTheCloudKnowsIsTrustedResumedAndRecordedWithoutAlert)
{
    // Terminating and restoring are both on, so a decision that ignored the cloud's answer would
    // show a Terminate and a RestoreFiles in the lists below.
    Configure({std::nullopt, true, true});
    cloud_.cloud.AnswerAtOnce(std::nullopt);
    const ProcessInfo process = MakeProcess(7);

    manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
    // The state while the answer is outstanding: the process is already held and listed for
    // restoring, but nothing irreversible has been done and no alert raised.
    EXPECT_EQ(sequence_.Lines(), (Lines{"Suspend 7 whole", "AddRestorationProcess 7", "CheckProcess " + ImageHashHex()}));
    EXPECT_TRUE(log_.Contains("Posting request to cloud white list for process [7 (internal), 4007 (system-wide), \"C:\\Tools\\busyworker.exe\"] "
                              "with a process hash: <" + ImageHashHex() + ">"));
    EXPECT_EQ(hashes_->Calls(), (Lines{"Sha256 C:\\Tools\\busyworker.exe 32768"}));

    // The answer only posts; the decision runs on the service executor.
    sequence_.Clear();
    ASSERT_TRUE(cloud_.cloud.Answer(true));
    EXPECT_TRUE(log_.Contains("Process [7 (internal), 4007 (system-wide), \"C:\\Tools\\busyworker.exe\"] is found in the cloud white list."));
    // The cloud's callback must not decide on its own thread. The answer is logged at once, while
    // the calls on the process wait for the executor, which then has exactly one task.
    EXPECT_TRUE(sequence_.Lines().empty());
    EXPECT_EQ(executor_.RunPending(), 1);

    // With the same settings an unknown image would be terminated and restored. Trust takes the
    // process out of the restoration before it resumes, so that its later changes are not held
    // against it, and then removes its mark.
    EXPECT_EQ(sequence_.Lines(), (Lines{"SetProcessTrustStatus 7 white listed", "RemoveRestorationProcess 7",
                                        "Resume 7", "RegisterRealTimeEvent 7 1 1200 0"}));
    EXPECT_TRUE(log_.Contains("Unmarking suspicious process [7 (internal), 4007 (system-wide), \"C:\\Tools\\busyworker.exe\"]"));
    EXPECT_FALSE(manager_.IsSuspiciousProcess(process));
}

TEST_F(SuspiciousProcessManagerTest, FlagsWithoutUntrustedProcessLeaveTheProcessRunningWithAnError)
{
    Configure({std::nullopt, true, false});
    const ProcessInfo process = MakeProcess(7);
    manager_.MarkSuspiciousProcess(process, FileIOContextFlags(), DetectionEventKind::DataChange, std::nullopt, 10);
    EXPECT_TRUE(log_.Contains("Process [7 (internal), 4007 (system-wide), \"C:\\Tools\\busyworker.exe\"] is not suspended due to unknown flags: 0"));
    executor_.RunPending();
    const Lines lines = sequence_.Lines();
    ASSERT_FALSE(lines.empty());
    // Being first, this line shows that no Suspend came before it. The missing flag prevents the
    // hold but not the decision, so the process is still terminated, without having been
    // suspended.
    EXPECT_EQ(lines[0], "AddRestorationProcess 7");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Terminate 7"), lines.end());
}

TEST_F(SuspiciousProcessManagerTest, AnImageThatCannotBeHashedIsDecidedAtOnceWithoutCloudQuery)
{
    // Two ways to a hash have to fail here. Without a direct hash the manager tries again as the
    // user of the process, and that fails too because the system-wide id 0x7ffffff0 (2147483632 in
    // the log) belongs to no process.
    hashes_->sha256 = boost::none;
    // No such process: impersonating its user fails.
    const ProcessInfo process = MakeProcess(7, L"C:\\Tools\\busyworker.exe", 0x7ffffff0);
    manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::Rename, std::nullopt, 10);
    EXPECT_TRUE(log_.Contains("Calculating of hash through impersonation for Process [7 (internal), 2147483632 (system-wide), "
                              "\"C:\\Tools\\busyworker.exe\"]"));
    EXPECT_TRUE(log_.Contains("Failed to calculate hash through impersonation"));
    EXPECT_TRUE(cloud_.cloud.Calls().empty());
    // Zero tasks show that the decision was made on the calling thread: with no cloud answer to
    // wait for, nothing is posted.
    EXPECT_EQ(executor_.RunPending(), 0);
    // The last step of a decision that does not wait for the user, so its presence shows that the
    // decision ran to its end.
    EXPECT_EQ(sequence_.Lines().back(), "RegisterSendRealTimeEvent 1");
}

TEST_F(SuspiciousProcessManagerTest, AnInjectedCodeDetectionSuspendsOnlyTheInjectedThreadsAndNeverMarks)
{
    const ProcessInfo process = MakeProcess(7);
    // The second round would be dropped with a warning if the first had marked the host. Since
    // injected code leaves no mark, the same calls are expected again, and with no settings both
    // rounds end by resuming the threads.
    for (int round = 0; round < 2; ++round) {
        sequence_.Clear();
        manager_.MarkSuspiciousProcess(process, Injected, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
        EXPECT_FALSE(manager_.IsSuspiciousProcess(process));
        const Lines lines = sequence_.Lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Suspend 7 injected");
        EXPECT_EQ(lines[1], "AddRestorationProcess 7");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Resume 7"), lines.end());
    }
    EXPECT_TRUE(cloud_.cloud.Calls().empty());
    EXPECT_TRUE(hashes_->Calls().empty());
}

// After a takeover of an earlier run's session, the notices the driver delivers again of a host's
// injected code decide it once: a host decided already is not held, alerted or restored again
// while notices may be delivered again; later, and in a run that took nothing over, it is.
TEST(SuspiciousProcessDecisionTest, TheInjectedCodeOfAHostIsDecidedOnceForTheNoticesToldAgain)
{
    for (const bool tookOver : {true, false}) {
        SCOPED_TRACE(tookOver ? "after a takeover" : "a run that took nothing over");
        Testing::ManagerRig rig;
        rig.Configure({false, true, true});
        // Tells the manager whether this run took over an earlier session. Only then may the
        // driver deliver old notices again, and a repeated detection of the same host is taken for
        // such a notice.
        rig.manager_.DecideLeftSuspensions({"SESSION-B", tookOver});
        const ProcessInfo host = MakeProcess(7);
        // The sequence is not cleared between the calls, so the lambda returns the restores since
        // the start of the case. After a takeover the three results are 1, 1, 2; without one they
        // are 1, 2, 3.
        const auto detect = [&rig, &host] {
            rig.manager_.MarkSuspiciousProcess(host, Injected, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
            rig.executor_.RunPending();
            const Lines lines = rig.sequence_.Lines();
            return std::count(lines.begin(), lines.end(), "RestoreFiles 7 reuse");
        };
        EXPECT_EQ(detect(), 1);
        EXPECT_EQ(detect(), tookOver ? 1 : 2) << testing::PrintToString(rig.sequence_.Lines());
        EXPECT_EQ(rig.alerter_.Calls().size(), tookOver ? 1u : 2u);
        EXPECT_EQ(rig.log_.ContainsSubstring("was decided already in this run"), tookOver);
        // Moves the clock past the time in which a notice may be a repeated one. The host is then
        // decided anew in both cases, so a new injection into it is not ignored for good.
        rig.clock_.Advance(std::chrono::seconds(61));
        EXPECT_EQ(detect(), tookOver ? 2 : 3) << "the driver delivers nothing again any more";
    }
}

TEST_F(SuspiciousProcessManagerTest, AnInjectedCodeDetectionOfABlackListedImageTerminatesOnlyTheInjectedThreads)
{
    auto document = Document({std::nullopt, true, true});
    // The list takes patterns: this one matches busyworker.exe of process 7 but not other.exe of
    // process 8, which serves as the counter-example further down.
    document->ThreadInjection.BlackList.push_back(Testing::LocalPathOf("C:\\Tools\\busy*.exe"));
    manager_.Update(nullptr, document);

    const ProcessInfo process = MakeProcess(7);
    manager_.MarkSuspiciousProcess(process, Injected, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    // These two calls are the whole handling of a listed host: it is not listed for restoring,
    // alerted or registered. The hold is spelled "SuspendInjectedThreads" here, while the ordinary
    // decision asks for "Suspend 7 injected", so the sequence tells which way was taken.
    EXPECT_EQ(sequence_.Lines(), (Lines{"SuspendInjectedThreads 7", "TerminateInjectedThreads 7"}));
    EXPECT_TRUE(log_.Contains("Process [7 (internal), 4007 (system-wide), \"C:\\Tools\\busyworker.exe\"] is found in thread injection process "
                              "black list.         Process is not marked as suspicious and suspicious threads within "
                              "process is terminated"));
    EXPECT_FALSE(manager_.IsSuspiciousProcess(process));

    // A process that is not on the list goes the whole way; an empty document keeps the list.
    manager_.Update(nullptr, std::shared_ptr<Protection::Cfg::FileProtection>());
    sequence_.Clear();
    manager_.MarkSuspiciousProcess(process, Injected, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    // Unchanged after an update with a null document. The null pointer above is typed, because
    // Update also takes cryptominer rules and the type selects the overload.
    EXPECT_EQ(sequence_.Lines(), (Lines{"SuspendInjectedThreads 7", "TerminateInjectedThreads 7"}));
    sequence_.Clear();
    manager_.MarkSuspiciousProcess(MakeProcess(8, L"C:\\Tools\\other.exe"), Injected, DetectionEventKind::DataChange,
                                   HeuristicType::Mime, 10);
    EXPECT_EQ(sequence_.Lines().front(), "Suspend 8 injected");
}

TEST_F(SuspiciousProcessManagerTest, ASecondMarkOfAProcessWarnsAndDoesNothingElse)
{
    const ProcessInfo process = MakeProcess(7);
    manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::DataChange, HeuristicType::Extension, 10);
    // Drops the calls of the first detection, so that the empty list below speaks of the second
    // alone.
    sequence_.Clear();
    manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    EXPECT_TRUE(sequence_.Lines().empty());
    EXPECT_TRUE(log_.Contains("Process [7 (internal), 4007 (system-wide), \"C:\\Tools\\busyworker.exe\"] is already marked as suspicious"));
    executor_.RunPending();
    // The first heuristic stays. A second mark that overwrote it would give Mime here.
    EXPECT_EQ(manager_.FindSuspiciousProcess(process), HeuristicType::Extension);
}

// A stop the settings ask for that fails leaves the process unheld and undecided: its changes
// are judged again, and the next detection tries the stop again, so that it is stopped then and
// its files (also those changed since) restored. A stop that fails again is noted again.
TEST(SuspiciousProcessDecisionTest, AProcessWhoseStopFailedIsStoppedAtItsNextDetection)
{
    const ProcessInfo process = MakeProcess(7, L"C:\\Tools\\busyworker.exe", 0x7ffffff0);
    const std::string text = "[7 (internal), 2147483632 (system-wide), \"C:\\Tools\\busyworker.exe\"]";
    struct Case {
        const char* name;
        DocumentFlags flags;
        int failures;  // how many detections in a row find the stop refused
        // Shorter than a first detection: no cloud query, alert or new threat. A terminating retry
        // goes straight to Terminate without a hold before it, and a waiting one just repeats the
        // hold.
        Lines retry;   // the calls of each detection after the first
    };
    const Case cases[] = {
        {"terminating and restoring", {false, true, true}, 1, {"Terminate 7", "AddRestorationProcess 7", "RestoreFiles 7 reuse"}},
        {"waiting for the user", {true, false, false}, 1, {"Suspend 7 whole"}},
        {"waiting for the user, refused twice", {true, false, false}, 2, {"Suspend 7 whole"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Testing::ManagerRig rig;
        rig.Configure(test.flags);
        // Refuses both ways to stop the whole process, so the same setup serves the terminating
        // rows and the waiting ones.
        rig.suspender_.refused = {"Suspend 7 whole", "Terminate 7"};
        rig.manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::DataChange, HeuristicType::Encryption,
                                           1200);
        rig.executor_.RunPending();
        EXPECT_TRUE(rig.log_.Contains("The suspension of suspicious process " + text +
                                      " failed: its changes are judged again, and the next detection tries to stop "
                                      "it again"));
        // A mark would make the manager treat the next detection as a repetition and drop it.
        // Leaving the process unmarked is what lets the stop be tried again.
        EXPECT_FALSE(rig.manager_.IsSuspiciousProcess(process)) << "its next change is judged";
        // The retry's log line names the stop that was last refused: the termination where the
        // settings end the process, the hold where they wait for the user.
        const std::string failed = test.flags.autoTerminate ? "termination" : "suspension";
        // With failures = 1 the loop runs once, as detection 2, and the refusal is already lifted.
        // With failures = 2 detection 2 is still refused and detection 3 succeeds.
        for (int detection = 2; detection <= test.failures + 1; ++detection) {
            SCOPED_TRACE("detection " + std::to_string(detection));
            if (detection > test.failures) {
                rig.suspender_.refused.clear();
            }
            rig.sequence_.Clear();
            rig.manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::DataChange,
                                               HeuristicType::Encryption, 1200);
            rig.executor_.RunPending();
            // The same calls are expected whether the stop is refused or not, because the attempt
            // is recorded either way. What differs is the mark checked below.
            EXPECT_EQ(rig.sequence_.Lines(), test.retry);
            EXPECT_TRUE(rig.log_.Contains("Process " + text + " is detected again after its " + failed +
                                          " failed: trying to stop it again"));
            EXPECT_EQ(rig.manager_.IsSuspiciousProcess(process), detection > test.failures);
        }
        // One decision: one alert, one threat at most.
        EXPECT_EQ(rig.alerter_.Calls().size(), 1u);
        // Counted over all detections of the row: the retry reuses the threat the user was offered
        // first rather than offering another.
        EXPECT_EQ(rig.userActions_.Calls().size(), test.flags.waitForUser.value_or(false) ? 1u : 0u);
        EXPECT_EQ(rig.statistics_->Calls(),
                  test.flags.autoTerminate ? Lines{"RegisterEventSuspiciousProcess BLOCKED C:\\Tools\\busyworker.exe"}
                                           : Lines{});
    }
}

// The suspension failed while the cloud was asked: a detection meanwhile holds the process, and
// the decision then ends it.
TEST_F(SuspiciousProcessManagerTest, ADetectionWhileTheDecisionWaitsForTheCloudHoldsTheProcessWhoseSuspensionFailed)
{
    Configure({false, true, false});
    // Keeps the query open, so that the second detection falls between the question and the
    // decision.
    cloud_.cloud.AnswerAtOnce(std::nullopt);
    const ProcessInfo process = MakeProcess(7, L"C:\\Tools\\busyworker.exe", 0x7ffffff0);
    suspender_.refused = {"Suspend 7 whole"};
    manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
    // The process runs on because its hold was refused, and it stays unmarked so that the next
    // detection is looked at.
    EXPECT_FALSE(manager_.IsSuspiciousProcess(process));
    suspender_.refused.clear();
    sequence_.Clear();
    manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
    // Just the hold is repeated. The listing and the cloud query of the first detection still
    // stand, and a second query would lead to a second decision of the same process.
    EXPECT_EQ(sequence_.Lines(), (Lines{"Suspend 7 whole"}));
    EXPECT_TRUE(manager_.IsSuspiciousProcess(process));
    ASSERT_TRUE(cloud_.cloud.Answer(false));
    executor_.RunPending();
    EXPECT_EQ(sequence_.Lines().back(), "RegisterSendRealTimeEvent 1");
    const Lines lines = sequence_.Lines();
    // One termination for two detections, made by the single decision that was waiting. The list
    // still holds the calls since the last Clear, so a second decision would show up here.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Terminate 7"), 1);
    EXPECT_TRUE(manager_.IsSuspiciousProcess(process));
}

// However many records name a host, and however many injectors of one detection, its files are
// listed once per injector's alert, and restored and ended once: each file counts once.
TEST(SuspiciousProcessDecisionTest, AHostNamedByOneRecordOrByThreeIsRestoredOnce)
{
    // One record, then three records of different threads that name the same host. The expected
    // numbers depend on the records just for the holds.
    for (const std::size_t records : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(records) + " records");
        Testing::ManagerRig rig;
        rig.Configure({false, true, true});
        const ProcessInfo target = MakeProcess(7);
        const ProcessInfo first = MakeProcess(20, L"C:\\Tools\\first.exe");
        const ProcessInfo second = MakeProcess(21, L"C:\\Tools\\second.exe");
        for (const ProcessInfo& process : {target, first, second}) {
            rig.processes_.AddProcess(process);
        }
        rig.restoration_->modifiedByProcess[7] = {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt"};
        Protection::InjectedThreads threads;
        for (std::size_t record = 0; record < records; ++record) {
            // The thread is the key and the host the value, so 77, 78 and 79 are three entries
            // that all lead to process 7.
            threads.emplace(static_cast<std::uint32_t>(77 + record), target.internalId);
        }
        rig.processes_.injectedThreadsBySource = threads;
        const std::array<InternalId, 2> injectors = {first.internalId, second.internalId};
        rig.manager_.MarkMultiProcessInjection(target, injectors, DetectionEventKind::DataChange, HeuristicType::Mime,
                                               10);
        const Lines lines = rig.sequence_.Lines();
        const auto count = [&lines](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
        // Two injectors share the host, yet its files are restored once. The listing before it
        // runs twice, because each injector's alert needs the number of files.
        EXPECT_EQ(count("RestoreFiles 7 reuse"), 1) << testing::PrintToString(lines);
        EXPECT_EQ(count("AddRestorationProcess 7"), 2) << "listed for each injector's alert";
        EXPECT_EQ(count("TerminateInjectedThreads 7"), 1) << "once per detection, at its first hold";
        // One hold is taken while the injectors are looked at, then each of the two injectors
        // takes one per record: 1 + 2 * 1 = 3 with one record and 1 + 2 * 3 = 7 with three.
        EXPECT_EQ(count("SuspendInjectedThreads 7"), static_cast<long>(1 + 2 * records)) << "one hold per record";
        // The file count stays 2 with three records as well. Adding it up per record would give 6.
        // The injectors have different images, so both alerts say count=1.
        EXPECT_EQ(count("Alert 20 threat=- injection=1 suspended=1 recover=1 block=1 count=1 files=2"), 1);
        EXPECT_EQ(count("Alert 21 threat=- injection=1 suspended=1 recover=1 block=1 count=1 files=2"), 1);
    }
}

// Searches from the end, since a process may get several outcomes and the latest one stands. An
// empty result means that no outcome was recorded, which the tests of a waiting injector rely on.
std::string LastStopOutcome(const std::vector<std::string>& calls)
{
    const auto found = std::find_if(calls.rbegin(), calls.rend(),
                                    [](const std::string& call) { return call.starts_with("StopOutcome "); });
    return found == calls.rend() ? "" : *found;
}

// Host 7 with threads injected by process 20, both known to the collection: one record per thread.
struct OneInjector {
    // The order of the three members matters twice: injectors is initialised from injector and so
    // has to be declared after it, and the tests unpack the struct by position as target,
    // injector, injectors.
    ProcessInfo target = MakeProcess(7);
    ProcessInfo injector = MakeProcess(20, L"C:\\Tools\\first.exe");
    std::array<InternalId, 1> injectors{injector.internalId};

    // Adds both processes to the rig's collection, through which the manager finds an injector by
    // its id; an id it does not find is logged and skipped. It replaces the rig's injection
    // records, so a record set earlier is lost.
    OneInjector(Testing::ManagerRig& rig, std::initializer_list<std::uint32_t> threads = {77u})
    {
        for (const ProcessInfo& process : {target, injector}) {
            rig.processes_.AddProcess(process);
        }
        Protection::InjectedThreads records;
        for (const std::uint32_t thread : threads) {
            records.emplace(thread, target.internalId);
        }
        rig.processes_.injectedThreadsBySource = records;
    }
};

// An injector whose stop failed is tried again at its next detection, through a host or by a
// change of its own, as the injection it is: its hosts' injected threads held and ended, the
// hosts' files restored (listed anew), the injector ended; its first alert stands.
TEST(SuspiciousProcessDecisionTest, AnInjectorWhoseStopFailedIsDecidedWithItsHostsAtTheNextDetection)
{
    struct Case {
        const char* name;
        // The calls that fail during the first detection. They are lifted before the second, which
        // therefore has to succeed in each row.
        Lines refused;
        bool throughHost;  // else a change of its own
    };
    const Case cases[] = {
        {"its termination failed, detected through the host", {"Terminate 20"}, true},
        {"its suspension and termination failed, detected through the host", {"Suspend 20 whole", "Terminate 20"},
         true},
        {"its termination failed, detected by its own change", {"Terminate 20"}, false},
        // A tracer kept the host's code from being held: ending the injector ended nothing of it.
        {"its host's code was not held, detected through the host", {"SuspendInjectedThreads 7"}, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        Testing::ManagerRig rig;
        rig.Configure({false, true, true});
        const OneInjector injection(rig);
        const auto& [target, injector, injectors] = injection;
        rig.restoration_->modifiedByProcess[7] = {L"C:\\Data\\a.txt"};
        rig.suspender_.refused = {item.refused.begin(), item.refused.end()};
        rig.manager_.MarkMultiProcessInjection(target, injectors, DetectionEventKind::DataChange, HeuristicType::Mime,
                                               10);
        EXPECT_FALSE(rig.manager_.IsSuspiciousProcess(injector));
        // In the last row the termination of the injector itself is not refused, and the outcome
        // is still a failure: as long as the host's injected code runs on, the stop did not reach
        // everything it was meant for.
        EXPECT_EQ(LastStopOutcome(rig.record_->Calls()), "StopOutcome 20 failed");

        // The refusals, the sequence and the record are cleared together, so that the checks below
        // see the second detection alone. The alerter is left as it is, because its single alert
        // is counted over both.
        rig.suspender_.refused.clear();
        rig.sequence_.Clear();
        rig.record_->ClearCalls();
        if (item.throughHost) {
            rig.manager_.MarkMultiProcessInjection(target, injectors, DetectionEventKind::DataChange,
                                                   HeuristicType::Mime, 10);
        } else {
            // Reported as an ordinary untrusted process, with no word of a host. The manager has
            // to remember the injection from the first detection to arrive at the same calls as
            // through the host.
            rig.manager_.MarkSuspiciousProcess(injector, Untrusted, DetectionEventKind::DataChange,
                                               HeuristicType::Encryption, 10);
        }
        rig.executor_.RunPending();
        // The order keeps the host's files from being changed again: the injector is held first,
        // then the injected threads are held and ended, then the files are restored, and the
        // injector is ended last. No alert is among the calls.
        EXPECT_EQ(rig.sequence_.Lines(),
                  (Lines{"Suspend 20 whole", "AddRestorationProcess 7", "SuspendInjectedThreads 7",
                         "TerminateInjectedThreads 7", "RestoreFiles 7 reuse", "Terminate 20"}));
        EXPECT_TRUE(rig.log_.ContainsSubstring(" failed: trying to stop it again"));
        EXPECT_TRUE(rig.manager_.IsSuspiciousProcess(injector));
        EXPECT_EQ(LastStopOutcome(rig.record_->Calls()), "StopOutcome 20 took effect");
        EXPECT_EQ(rig.alerter_.Calls().size(), 1u) << "one decision, one alert";
    }
}

// An injector held for the user's answer whose host's injected code could not be held (a tracer
// keeps it) has the hold tried again at its next detection, through the host: the injector and
// the host's code held, the threat first offered standing, the record unchanged.
TEST(SuspiciousProcessDecisionTest, AnInjectorHeldForTheUserWhoseHostsCodeRanOnIsHeldAgainAtTheNextDetection)
{
    Testing::ManagerRig rig;
    rig.Configure({true, false, false});
    const OneInjector injection(rig);
    const ProcessInfo& injector = injection.injector;
    // Clears just the sequence, so its lines belong to one detection, while the alerts and threats
    // counted at the end cover all three.
    const auto detect = [&] {
        rig.sequence_.Clear();
        rig.manager_.MarkMultiProcessInjection(injection.target, injection.injectors, DetectionEventKind::DataChange,
                                               HeuristicType::Mime, 10);
        rig.executor_.RunPending();
    };
    // The injector itself can be held here. What fails is the hold of its code inside host 7, and
    // that alone is enough to leave the injector unmarked.
    rig.suspender_.refused = {"SuspendInjectedThreads 7"};
    detect();
    EXPECT_FALSE(rig.manager_.IsSuspiciousProcess(injector)) << "its next detection is not dropped";
    EXPECT_TRUE(rig.log_.ContainsSubstring("The hold of the injected code of suspicious process [20 (internal)"));
    EXPECT_EQ(LastStopOutcome(rig.record_->Calls()), "") << "the record keeps the threat as offered";

    rig.suspender_.refused.clear();
    detect();
    // The hold is repeated for the injector and for the host's code. No
    // AddSuspiciousMultiInjectionAction follows, because the threat of the first detection is
    // still open.
    EXPECT_EQ(rig.sequence_.Lines(), (Lines{"Suspend 20 whole", "AddRestorationProcess 7", "SuspendInjectedThreads 7"}));
    EXPECT_TRUE(rig.manager_.IsSuspiciousProcess(injector));

    detect();
    EXPECT_EQ(rig.sequence_.Lines(), Lines{}) << "held now: nothing more to do";
    EXPECT_EQ(rig.alerter_.Calls().size(), 1u) << "one decision, one alert";
    EXPECT_EQ(rig.userActions_.Calls().size(), 1u) << "one threat";
    EXPECT_EQ(LastStopOutcome(rig.record_->Calls()), "");
}

// Injected code that cannot be ended alone but stays held (to go with its host when the service
// stops) is a stop that took effect: not a failure judged again, neither for this run nor the next.
TEST(SuspiciousProcessDecisionTest, InjectedCodeHeldForItsEndIsAStopThatTookEffect)
{
    for (const bool heldToEnd : {true, false}) {
        SCOPED_TRACE(heldToEnd ? "its code stays held" : "its code is not held");
        Testing::ManagerRig rig;
        rig.Configure({false, true, true});
        const ProcessInfo host = MakeProcess(7);
        // Both ways to end the code are refused in both cases. The difference is whether the
        // suspender reports host 7 as held until its end, and that alone turns the outcome from
        // failed into took effect.
        rig.suspender_.refused = {"Terminate 7", "TerminateInjectedThreads 7"};
        if (heldToEnd) {
            rig.suspender_.injectedCodeToEnd = {7};
        }
        rig.manager_.MarkSuspiciousProcess(host, Injected, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
        rig.executor_.RunPending();
        const std::vector<std::string> calls = rig.record_->Calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), heldToEnd ? "StopOutcome 7 took effect" : "StopOutcome 7 failed"),
                  calls.end())
            << testing::PrintToString(calls);
    }
}

// An injector held for the user's answer names its hosts in the record, so that a run that follows
// a kill offers its threat again with them.
TEST(SuspiciousProcessDecisionTest, AnInjectorHeldForTheUsersAnswerNamesItsHostsInTheRecord)
{
    Testing::ManagerRig rig;
    rig.Configure({true, false, false});
    // Two threads in the same host, so that the record below also shows the host named once
    // ("hosts 7") and not once per thread.
    const OneInjector injection(rig, {77u, 78u});
    const auto& [target, injector, injectors] = injection;
    rig.manager_.MarkMultiProcessInjection(target, injectors, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    const std::vector<std::string> calls = rig.record_->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "InjectedInto 20 hosts 7"), calls.end())
        << testing::PrintToString(calls);
}

// A detection through a host whose injector an earlier run decided in the session taken over is
// not decided again: no hold, alert, threat or restore; another injector of the host is decided.
TEST(SuspiciousProcessDecisionTest, AnInjectorAnEarlierRunDecidedIsNotDecidedAgainThroughItsHost)
{
    for (const DocumentFlags& flags : {DocumentFlags{true, false, false}, DocumentFlags{false, true, true}}) {
        SCOPED_TRACE(flags.waitForUser.value_or(false) ? "the user decides" : "ended and restored");
        Testing::ManagerRig rig;
        rig.Configure(flags);
        const ProcessInfo target = MakeProcess(7);
        const ProcessInfo decided = MakeProcess(20, L"C:\\Tools\\first.exe");
        const ProcessInfo other = MakeProcess(21, L"C:\\Tools\\second.exe");
        for (const ProcessInfo& process : {target, decided, other}) {
            rig.processes_.AddProcess(process);
        }
        rig.processes_.injectedThreadsBySource = Protection::InjectedThreads{{77u, target.internalId}};
        // Makes the record say that process 20 was decided by an earlier run. This manager has no
        // mark of it, so the record is the one place it can learn that from.
        rig.record_->decidedEarlier = {20};
        const std::array<InternalId, 1> alone = {decided.internalId};
        rig.manager_.MarkMultiProcessInjection(target, alone, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
        // Not even the hold taken while the injectors are looked at appears, so the host is not
        // stopped for a detection that decides nothing.
        EXPECT_EQ(rig.sequence_.Lines(), Lines{});
        EXPECT_TRUE(rig.record_->Calls().empty());
        EXPECT_TRUE(rig.log_.ContainsSubstring("[20 (internal), 4020 (system-wide), \"C:\\Tools\\first.exe\"] was "
                                               "decided by an earlier run of the service in this driver session"));

        // The decided injector comes first in the list: it has to be passed over without ending
        // the detection, or process 21 behind it would go unnoticed.
        const std::array<InternalId, 2> both = {decided.internalId, other.internalId};
        rig.manager_.MarkMultiProcessInjection(target, both, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
        const std::vector<std::string> alerts = rig.alerter_.Calls();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0], "RaiseSuspiciousProcessAlert 21");
        EXPECT_FALSE(rig.manager_.IsSuspiciousProcess(decided))
            << "not marked: what the record keeps of it is decided by the record's entry";
    }
}

TEST_F(SuspiciousProcessManagerTest, UnmarkingAnAbsentEntryWarnsAndChangesNothing)
{
    const ProcessInfo process = MakeProcess(7);
    manager_.UnmarkSuspiciousProcess(process);
    manager_.UnmarkSuspectedCryptominer(process);
    manager_.UnmarkArchiveAccessor(process);
    // The one call of the four without a line in the expected log: an absent connection is passed
    // over silently, while the three process sets warn.
    manager_.UnmarkSuspiciousConnection(Testing::MakeConnection(9));
    const std::string text = "[7 (internal), 4007 (system-wide), \"C:\\Tools\\busyworker.exe\"]";
    EXPECT_EQ(log_.Messages(),
              (Lines{"Can't remove suspicious process " + text + " since it's not marked as suspicious",
                     "Can't remove suspected cryptominer " + text + " since it's not marked as cryptominer",
                     "Can't remove suspicious Morvane archive file accessed process " + text +
                         " since it's not marked as having accessed Morvane archive file"}));
    // Unmarking a process that is not marked must not change its trust or its place in the
    // restoration, which a real unmarking may touch.
    EXPECT_TRUE(restoration_->Calls().empty());
}

TEST_F(SuspiciousProcessManagerTest, EndedEntriesAreErasedOnceTheyAreOldEnoughAndLiveOnesStay)
{
    const ProcessInfo live = MakeProcess(7);
    const ProcessInfo ended = MakeProcess(8);
    const ProcessInfo endedLater = MakeProcess(9);
    for (const ProcessInfo& process : {live, ended, endedLater}) {
        manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::DataChange, std::nullopt, 10);
        manager_.MarkArchiveAccessor(process, L"C:\\Backup\\a.mbk");
    }
    // Stamps the entry with the time of the end and leaves it in the sets. Removal is left to
    // RemoveDeadProcesses, which compares that time with the clock.
    manager_.ForgetProcess(ended);
    manager_.ForgetProcess(MakeProcess(99));  // in no set: nothing changes
    // Puts ten minutes between the two ends, so that one interval can separate them: at the sweep
    // process 8 ended 10 minutes ago and process 9 just now.
    clock_.Advance(std::chrono::minutes(10));
    manager_.ForgetProcess(endedLater);

    // The largest interval erases nothing.
    manager_.RemoveDeadProcesses(std::numeric_limits<std::uint32_t>::max());
    // The sweep is logged even when it removes nothing. The interval before it, 4294967295
    // minutes, is more than 8000 years, while a signed 64-bit count of nanoseconds covers about
    // 292, so a cut-off reckoned in that unit would overflow and could erase fresh entries.
    EXPECT_TRUE(log_.Contains("Removing dead suspicious process from suspicious process caches..."));
    EXPECT_TRUE(manager_.IsSuspiciousProcess(ended));
    EXPECT_TRUE(manager_.IsSuspiciousProcess(endedLater));

    // The interval is in minutes and its bound is included: process 8 is exactly 10 minutes old
    // and goes, process 9 is 0 minutes old and stays.
    manager_.RemoveDeadProcesses(10);
    EXPECT_FALSE(manager_.IsSuspiciousProcess(ended));
    EXPECT_TRUE(manager_.IsSuspiciousProcess(endedLater));

    // A second ForgetProcess moves the time; 0 erases every ended entry and no live one.
    manager_.ForgetProcess(endedLater);
    manager_.RemoveDeadProcesses(0);
    EXPECT_FALSE(manager_.IsSuspiciousProcess(endedLater));
    // An entry without an end time survives even the interval 0. None of the three processes was
    // added to the collection in this test, so being absent from it does not count as having
    // ended.
    EXPECT_TRUE(manager_.IsSuspiciousProcess(live));

    // The archive set went the same way: the live accessor is still marked, the others not.
    log_.Clear();
    // The archive set is read through its warning: marking again tells whether the entry was still
    // there. The log was cleared first, as it may hold lines of the earlier marks.
    manager_.MarkArchiveAccessor(live, L"C:\\Backup\\a.mbk");
    manager_.MarkArchiveAccessor(ended, L"C:\\Backup\\a.mbk");
    EXPECT_TRUE(log_.ContainsSubstring("[7 (internal), 4007 (system-wide), \"C:\\Tools\\busyworker.exe\"] is already marked as having accessed"));
    EXPECT_FALSE(log_.ContainsSubstring("[8 (internal), 4008 (system-wide), \"C:\\Tools\\busyworker.exe\"] is already marked"));
}

// Marked after its end was told (the notice that made it suspicious came after the end): the
// sweep removes it as it removes one that ended marked; a running one stays.
TEST_F(SuspiciousProcessManagerTest, AProcessMarkedAfterItsEndIsSweptAsAnEndedOne)
{
    const ProcessInfo live = MakeProcess(7);
    const ProcessInfo ended = MakeProcess(8);
    for (const ProcessInfo& process : {live, ended}) {
        processes_.AddProcess(process);
    }
    // The collection is the one place that still knows of the end. ForgetProcess below finds no
    // entry to stamp, so the later mark starts without an end time, and the sweep has to take the
    // end from the collection.
    processes_.MarkProcessStopped(ended.internalId);
    manager_.ForgetProcess(ended);  // in no set yet
    for (const ProcessInfo& process : {live, ended}) {
        manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::DataChange, std::nullopt, 10);
        manager_.MarkArchiveAccessor(process, L"C:\\Backup\\a.mbk");
    }
    manager_.RemoveDeadProcesses(0);
    // Without that look into the collection the entry would count as live and stay in the set,
    // since no second notice of its end will come.
    EXPECT_FALSE(manager_.IsSuspiciousProcess(ended));
    EXPECT_TRUE(manager_.IsSuspiciousProcess(live));
    log_.Clear();
    manager_.MarkArchiveAccessor(ended, L"C:\\Backup\\a.mbk");
    EXPECT_FALSE(log_.ContainsSubstring("[8 (internal), 4008 (system-wide), \"C:\\Tools\\busyworker.exe\"] is already marked"));
}

TEST_F(SuspiciousProcessManagerTest, SessionDeletionEmptiesTheProcessSetsAndKeepsConnections)
{
    const ProcessInfo process = MakeProcess(7);
    manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::DataChange, std::nullopt, 10);
    manager_.MarkSuspiciousConnection(Testing::MakeConnection(9), DetectionEventKind::DataChange,
                                      std::nullopt, 10);
    // Empties the sets of processes without any ForgetProcess or sweep. The connection marked
    // above must survive it.
    manager_.OnSessionDeleted();
    EXPECT_TRUE(log_.Contains("Session deleted, clearing suspicious processes."));
    EXPECT_FALSE(manager_.IsSuspiciousProcess(process));
    EXPECT_TRUE(manager_.IsSuspiciousConnection(Testing::MakeConnection(9)));
}

TEST_F(SuspiciousProcessManagerTest, AConnectionOnAWhiteConnectionListIsNeitherMarkedNorAlerted)
{
    // With termination on, a connection that is not on the list would be black-listed and alerted,
    // as a later test shows. That gives the empty lists below their meaning.
    Configure({std::nullopt, true, false});
    filteringLists_.connectionVerdicts[9] = FilteringListVerdict::WhiteListed;
    const ConnectionInfo connection = Testing::MakeConnection(9);
    manager_.MarkSuspiciousConnection(connection, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    // Logged before the white list is consulted, so this line alone does not mean that the
    // connection was marked.
    EXPECT_TRUE(log_.Contains("Marking IP: 10.0.0.5:445 as suspicious connection"));
    EXPECT_TRUE(log_.Contains("Not marking suspicious connection [9, S-1-5-21-1000 (SID)] because it is in white list"));
    EXPECT_TRUE(sequence_.Lines().empty());
    EXPECT_TRUE(statistics_->Calls().empty());
    EXPECT_FALSE(manager_.IsSuspiciousConnection(connection));
}

// Where the injected threads of a black-listed host cannot be ended alone, they are held (and the
// host goes when the service stops), and the log says so rather than that they were terminated.
TEST(SuspiciousProcessDecisionTest, TheBlackListHoldsInjectedCodeThatCannotBeEndedAndSaysSo)
{
    struct Case {
        const char* name;
        std::set<std::string> refused;
        // Whether the suspender reports the host's code as held until its end. It separates the
        // second row from the third, where the termination is refused too but nothing is held.
        bool heldToEnd;
        const char* said;
    };
    const Case cases[] = {
        {"ended", {}, false, "suspicious threads within process is terminated"},
        {"held to end with the service", {"TerminateInjectedThreads 7"}, true,
         "cannot be ended alone, stay held; the process is ended when the service stops"},
        {"neither held nor ended", {"SuspendInjectedThreads 7", "TerminateInjectedThreads 7"}, false,
         "could not be held nor ended: they run on"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Testing::ManagerRig rig;
        auto document = rig.Document({false, true, true});
        document->ThreadInjection.BlackList.push_back(Testing::LocalPathOf("C:\\Tools\\busy*.exe"));
        rig.manager_.Update(nullptr, document);
        rig.suspender_.refused = row.refused;
        // Has to be set before the detection, because the manager chooses its log text from what
        // the suspender reports at that time.
        if (row.heldToEnd) {
            rig.suspender_.injectedCodeToEnd = {7};
        }
        rig.manager_.MarkSuspiciousProcess(MakeProcess(7), Injected, DetectionEventKind::DataChange,
                                           HeuristicType::Mime, 10);
        EXPECT_TRUE(rig.log_.ContainsSubstring(row.said)) << testing::PrintToString(rig.log_.Messages());
        // Both rows with refusals refuse the termination, so the text claiming it must not appear
        // in either.
        if (!row.refused.empty()) {
            EXPECT_FALSE(rig.log_.ContainsSubstring("is terminated"));
        }
    }
}

TEST_F(SuspiciousProcessManagerTest, AConnectionIsBlackListedAlertedWithItsCountAndRecorded)
{
    Configure({std::nullopt, true, false});
    restoration_->modifiedByConnection[9] = {L"C:\\Share\\a.txt"};
    const ConnectionInfo named = Testing::MakeConnection(9, std::wstring(L"desk-12"), std::wstring(L"CORP\\ann"));
    manager_.MarkSuspiciousConnection(named, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    // Warns and adds no call: the list below holds two pairs of trust status and alert for three
    // marks.
    manager_.MarkSuspiciousConnection(named, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    EXPECT_TRUE(log_.Contains("Connection [9, S-1-5-21-1000 (SID)] is already marked as suspicious"));
    // Unmarking forgets the mark but not the count, so the next mark of the same connection alerts
    // with count=2.
    manager_.UnmarkSuspiciousConnection(named);
    EXPECT_FALSE(manager_.IsSuspiciousConnection(named));
    manager_.MarkSuspiciousConnection(named, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    EXPECT_TRUE(manager_.IsSuspiciousConnection(named));
    EXPECT_EQ(sequence_.Lines(), (Lines{"SetConnectionTrustStatus 9 black listed",
                                        "ConnectionAlert 9 count=1 host=desk-12 account=CORP\\ann files=1",
                                        "SetConnectionTrustStatus 9 black listed",
                                        "ConnectionAlert 9 count=2 host=desk-12 account=CORP\\ann files=1"}));

    // Without names: "Unknown" in the alert, the empty values in the statistics event.
    manager_.Update(nullptr, Document({}));
    sequence_.Clear();
    statistics_->ClearCalls();
    manager_.MarkSuspiciousConnection(Testing::MakeConnection(10), DetectionEventKind::DataChange, std::nullopt, 10);
    // No trust status is set here, because the new document does not ask for termination. The
    // alert starts again at 1, as connection 10 has not been alerted before.
    EXPECT_EQ(sequence_.Lines(), (Lines{"ConnectionAlert 10 count=1 host=Unknown account=Unknown files=0"}));
    EXPECT_EQ(statistics_->Calls(), (Lines{"RegisterEventSuspiciousConnection BLOCKED 10.0.0.5 S-1-5-21-1000"}));
}

TEST_F(SuspiciousProcessManagerTest, ASecondInjectorIsHandledWhenTheFirstIsAlreadyMarked)
{
    Configure({std::nullopt, true, false});
    const ProcessInfo target = MakeProcess(7);
    const ProcessInfo first = MakeProcess(20, L"C:\\Tools\\first.exe");
    const ProcessInfo second = MakeProcess(21, L"C:\\Tools\\second.exe");
    for (const ProcessInfo& process : {target, first, second}) {
        processes_.AddProcess(process);
    }
    processes_.injectedThreadsBySource = Protection::InjectedThreads{{77, target.internalId}};
    // Marks the first injector by a detection of its own, so that the detection through the host
    // finds it marked already. Its decision is run and the sequence cleared, which leaves the
    // calls of the second injector.
    manager_.MarkSuspiciousProcess(first, Untrusted, DetectionEventKind::DataChange, std::nullopt, 10);
    executor_.RunPending();
    sequence_.Clear();

    // Three kinds of injector in a row: 99 is unknown to the collection, 20 is marked already, 21
    // is new. Neither of the first two may end the loop before 21 is reached.
    const std::array<InternalId, 3> injectors = {InternalId(99), first.internalId, second.internalId};
    manager_.MarkMultiProcessInjection(target, injectors, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    EXPECT_TRUE(log_.Contains("Injector process id '99 (internal)' is not available"));
    EXPECT_TRUE(log_.ContainsSubstring("[20 (internal), 4020 (system-wide), \"C:\\Tools\\first.exe\"] is already marked"));
    // The first two calls and the last belong to the detection as a whole, which holds the target
    // while it looks at the injectors and lets that hold go at the end. Between them stand the
    // calls for process 21, with one hold for the single record.
    EXPECT_EQ(sequence_.Lines(), (Lines{"SuspendInjectedThreads 7", "TerminateInjectedThreads 7", "Suspend 21 whole",
                                        "AddRestorationProcess 7", "SuspendInjectedThreads 7", "Terminate 21",
                                        "Alert 21 threat=- injection=1 suspended=1 recover=0 block=1 count=1 files=0",
                                        "RegisterSuspiciousProcess 2 21 1 0 10", "ResumeInjectedThreads 7"}));
    // The statistics were not cleared with the sequence, so the first line stems from the
    // detection of process 20 on its own. The detection through the host adds just the second.
    EXPECT_EQ(statistics_->Calls(), (Lines{"RegisterEventSuspiciousProcess BLOCKED C:\\Tools\\first.exe",
                                           "RegisterEventSuspiciousProcess BLOCKED C:\\Tools\\second.exe"}));
    EXPECT_TRUE(manager_.IsSuspiciousProcess(second));
}

// The driver counts stops per thread. Every hold a detection takes on a target's injected
// threads is one target entry of the threat, which the user's answer resumes entry by entry, or
// is let go before the detection ends: the hold taken while the injectors are looked at, and a
// whole detection that no threat names (its injector is marked already).
TEST_F(SuspiciousProcessManagerTest, EveryHoldOnInjectedThreadsIsATargetEntryOfAThreatOrLetGo)
{
    Configure({true, false, false});
    const ProcessInfo target = MakeProcess(7);
    const ProcessInfo injector = MakeProcess(20, L"C:\\Tools\\first.exe");
    processes_.AddProcess(target);
    processes_.AddProcess(injector);
    // Three threads in one host. The threat then has three entries for the same process, which the
    // user's answer resumes one by one.
    processes_.injectedThreadsBySource =
        Protection::InjectedThreads{{77, target.internalId}, {78, target.internalId}, {79, target.internalId}};
    const std::array<InternalId, 1> injectors = {injector.internalId};
    const auto count = [](const Lines& lines, const std::string& line) {
        return std::count(lines.begin(), lines.end(), line);
    };

    manager_.MarkMultiProcessInjection(target, injectors, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    Lines lines = sequence_.Lines();
    // One hold during the look at the injectors and one per record, 1 + 3 = 4. With one resume,
    // three stay, as many as the threat has entries. One resume too few would leave the threads
    // stopped after the user's answer, and one too many would let them run before it.
    EXPECT_EQ(count(lines, "SuspendInjectedThreads 7"), 4) << testing::PrintToString(lines);
    EXPECT_EQ(count(lines, "ResumeInjectedThreads 7"), 1) << testing::PrintToString(lines);
    EXPECT_EQ(count(lines, "AddSuspiciousMultiInjectionAction 20 7 7 7"), 1) << "three entries, three holds";
    EXPECT_EQ(lines.back(), "ResumeInjectedThreads 7") << "let go after the threat took its holds";
    EXPECT_FALSE(log_.ContainsSubstring("are let go: no threat"));

    // Detected again: the injector is marked already, so this detection decides nothing and holds nothing.
    sequence_.Clear();
    manager_.MarkMultiProcessInjection(target, injectors, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    EXPECT_EQ(sequence_.Lines(), Lines{});
    EXPECT_TRUE(log_.ContainsSubstring("[20 (internal), 4020 (system-wide), \"C:\\Tools\\first.exe\"] is already marked"));
    EXPECT_FALSE(log_.ContainsSubstring("are let go: no threat or termination of this detection holds them"));

    // A detection whose only injector's records are gone lets its hold go.
    const ProcessInfo second = MakeProcess(21, L"C:\\Tools\\second.exe");
    processes_.AddProcess(second);
    // No records at all, which differs from an empty set of them. The manager then cannot tell
    // what the injector did to the target, so no threat comes to own the hold on the target's
    // threads.
    processes_.injectedThreadsBySource = boost::none;
    const std::array<InternalId, 1> others = {second.internalId};
    sequence_.Clear();
    manager_.MarkMultiProcessInjection(target, others, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    EXPECT_EQ(sequence_.Lines(), (Lines{"SuspendInjectedThreads 7", "Suspend 21 whole", "ResumeInjectedThreads 7"}));
    EXPECT_TRUE(log_.ContainsSubstring("are let go: no threat or termination of this detection holds them"));
}

TEST_F(SuspiciousProcessManagerTest, AnInjectorAlertSaysSuspendedOnlyWhenASuspensionWasAskedForAndWorked)
{
    const ProcessInfo target = MakeProcess(7);
    const ProcessInfo injector = MakeProcess(20, L"C:\\Tools\\first.exe");
    processes_.AddProcess(target);
    processes_.AddProcess(injector);
    processes_.injectedThreadsBySource = Protection::InjectedThreads{{77, target.internalId}};
    const std::array<InternalId, 1> injectors = {injector.internalId};

    // Neither a user decision nor termination: nothing is suspended and the alert says so.
    manager_.MarkMultiProcessInjection(target, injectors, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    // Without a setting that stops anything the target's threads are not held either, so no
    // ResumeInjectedThreads is expected at the end.
    EXPECT_EQ(sequence_.Lines(), (Lines{"AddRestorationProcess 7",
                                        "Alert 20 threat=- injection=1 suspended=0 recover=0 block=0 count=1 files=0",
                                        "RegisterSuspiciousProcess 1 20 1 0 10"}));

    // Waiting for the user with a refused suspension: registered, not suspended.
    manager_.UnmarkSuspiciousProcess(injector);
    // Has to follow the unmarking above: a marked injector would be passed over and the new
    // settings would not be tried.
    Configure({true, false, false});
    suspender_.refused = {"Suspend 20 whole"};
    sequence_.Clear();
    manager_.MarkMultiProcessInjection(target, injectors, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    // The threat is offered although the hold of the injector was refused, and the alert tells the
    // difference with suspended=0. Its count is 2, because unmarking does not reset the count of
    // an image.
    EXPECT_EQ(sequence_.Lines(), (Lines{"SuspendInjectedThreads 7", "Suspend 20 whole", "AddRestorationProcess 7",
                                        "SuspendInjectedThreads 7", "AddSuspiciousMultiInjectionAction 20 7",
                                        "Alert 20 threat=1 injection=1 suspended=0 recover=0 block=0 count=2 files=0",
                                        "RegisterSuspiciousProcess 1 20 1 0 10",
                                        "ResumeInjectedThreads 7"}));
}

struct MinerCase {
    const char* name;
    bool document;
    // Optional as in the file protection settings: the row with no value takes the same way as one
    // with false.
    std::optional<bool> waitForUser;
    bool autoTerminate;
    // Makes the suspender refuse the hold, which in a terminating row also keeps the termination
    // from being tried.
    bool refuseSuspension;
    Lines expected;
    Lines analytics;
};

TEST(SuspectedCryptominerTest, EachSettingSuspendsRegistersAlertsAndTerminatesAsItSays)
{
    // The row "wait for the user" also sets termination, and waiting wins: block=0 and no
    // Terminate. In "suspension fails" the alert says block=1, as the settings ask, but no
    // Terminate follows a refused hold. The analytics event is sent at once except when the user
    // is still to answer.
    const std::vector<MinerCase> cases = {
        {"wait for the user", true, true, true, false,
         {"Suspend 7 whole", "AddSuspiciousCryptominingProcessAction 7",
          "MinerAlert 7 threat=1 suspended=1 block=0 rule=busyminer"},
         {"RegisterSuspectedCryptominer 1 7 12"}},
        {"terminate", true, false, true, false,
         {"Suspend 7 whole", "MinerAlert 7 threat=- suspended=1 block=1 rule=busyminer", "Terminate 7"},
         {"RegisterSuspectedCryptominer 1 7 12", "SendCryptominingProtectionEvent 1"}},
        {"suspension fails", true, std::nullopt, true, true,
         {"Suspend 7 whole", "MinerAlert 7 threat=- suspended=0 block=1 rule=busyminer"},
         {"RegisterSuspectedCryptominer 1 7 12", "SendCryptominingProtectionEvent 1"}},
        {"no rules document", false, std::nullopt, false, false,
         {"MinerAlert 7 threat=- suspended=0 block=0 rule=busyminer"},
         {"RegisterSuspectedCryptominer 1 7 12", "SendCryptominingProtectionEvent 1"}},
    };
    for (const MinerCase& row : cases) {
        SCOPED_TRACE(row.name);
        Testing::ManagerRig rig;
        if (row.document) {
            auto rules = std::make_shared<CryptominingProtection::Rules::Cfg::CryptominerRules>();
            rules->WaitForUserAction = row.waitForUser;
            rules->AutoTerminate = row.autoTerminate;
            rig.manager_.Update(nullptr, rules);
        }
        if (row.refuseSuspension) {
            rig.suspender_.refused = {"Suspend 7 whole"};
        }
        CryptominingProtection::Rules::RuleTelemetry telemetry;
        telemetry.RuleID = 12;
        const ProcessInfo process = MakeProcess(7, L"C:\\Tools\\busyminer.exe");
        // The rule is passed as number, name and a flag. Its number agrees with the telemetry's
        // RuleID, so the 12 expected in the analytics calls fits both.
        rig.manager_.MarkSuspectedCryptominer(process, {12, "busyminer", true}, std::move(telemetry));
        EXPECT_EQ(rig.sequence_.Lines(), row.expected);
        EXPECT_EQ(rig.analytics_.Calls(), row.analytics);
        // Only a miner suspended and ended counts as blocked; a waiting one is counted at the user's answer.
        const bool ended = std::find(row.expected.begin(), row.expected.end(), "Terminate 7") != row.expected.end();
        // Read off the expected calls rather than the settings, because the row with the refused
        // hold also terminates by its settings but must not count as blocked.
        EXPECT_EQ(rig.statistics_->Calls(),
                  ended ? Lines{"RegisterEventSuspectedCryptominer BLOCKED C:\\Tools\\busyminer.exe"} : Lines{});
        // Holds in each row, the refused suspension included. That differs from a suspicious
        // process, which stays unmarked after a failed stop so that it is tried again.
        EXPECT_TRUE(rig.manager_.IsSuspectedCryptominer(process));

        // A second mark only warns.
        rig.sequence_.Clear();
        rig.manager_.MarkSuspectedCryptominer(process, {12, "busyminer", true}, {});
        EXPECT_TRUE(rig.sequence_.Lines().empty());
        EXPECT_TRUE(rig.log_.Contains("Process [7 (internal), 4007 (system-wide), \"C:\\Tools\\busyminer.exe\"] is "
                                      "already marked as suspected cryptominer"));
    }
}

TEST_F(SuspiciousProcessManagerTest, ArchiveAndFileAccessReportsCarryTheSignerOnlyForAnInterpreterImage)
{
    // Waiting for the user is what gives the archive access its threat, threat=1 in the alert
    // below.
    Configure({true, false, false});
    FileInfo signedImage;
    signedImage.Path = L"C:\\Tools\\script-host.exe";
    signedImage.Issuee = L"Example Signer";
    signedImage.SignerVerified = true;
    fileInfo_->byPath[signedImage.Path] = signedImage;
    // Makes just the script host an interpreter. The plain program gets the same verified signer
    // further down, so the interpreter list is the one thing that can account for the signer's
    // absence from its report.
    processes_.interpreterImagePaths = {signedImage.Path};

    const ProcessInfo interpreter = MakeProcess(7, signedImage.Path);
    const ProcessInfo plain = MakeProcess(8, L"C:\\Tools\\plain.exe");
    fileInfo_->byPath[plain.imagePath].Path = plain.imagePath;
    fileInfo_->byPath[plain.imagePath].Issuee = L"Example Signer";
    fileInfo_->byPath[plain.imagePath].SignerVerified = true;
    manager_.MarkArchiveAccessor(interpreter, L"C:\\Backup\\a.mbk");
    manager_.ReportProcessEvent(plain, L"C:\\Program Files\\Morvane\\service.exe");

    // Access to an archive offers the user a threat and alerts, whereas the event reported for
    // process 8 does neither: it reaches just the statistics and the analytics.
    EXPECT_EQ(sequence_.Lines(), (Lines{"AddArchiveAccessProcessAction 7", "ArchiveAlert 7 C:\\Backup\\a.mbk threat=1"}));
    // The signer appears as script= and the word interpreter is added for process 7 alone. The
    // kind of event differs as well, BACKUP_ACCESS for the archive and FILE_ACCESS for the
    // service's own file.
    EXPECT_EQ(statistics_->Calls(),
              (Lines{"RegisterEventSelfDefense BACKUP_ACCESS C:\\Tools\\script-host.exe script=Example Signer "
                     "path=C:\\Backup\\a.mbk interpreter",
                     "RegisterEventSelfDefense FILE_ACCESS C:\\Tools\\plain.exe "
                     "path=C:\\Program Files\\Morvane\\service.exe"}));
    EXPECT_EQ(analytics_.Calls(), (Lines{"RegisterBackupArchiveAccess 7 C:\\Backup\\a.mbk",
                                         "RegisterBackupArchiveAccess 8 C:\\Program Files\\Morvane\\service.exe"}));
    // The archive accessors are a set of their own: marking one there must not make the process
    // suspicious.
    EXPECT_FALSE(manager_.IsSuspiciousProcess(interpreter));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
