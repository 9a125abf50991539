// The suspicious-process manager and the suspension record: the cause of a suspension is noted
// before the process is stopped, and the processes a dead run left stopped are decided again.

#include "detection/tests/ManagerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::LeftSuspensionTests {
namespace {

using Protection::RunSession;
using Protection::SuspensionCause;
using Testing::DocumentFlags;
using Testing::MakeProcess;
using Lines = std::vector<std::string>;

// What an earlier run left of process 7 (which changed one file), decided to the end; the process.
struct LeftEntry {
    // The fields are filled by position, so their order is part of every row below: {cause, {},
    // LeftState::Ended, false, true, false, LeftSession::Ended} reads as cause, no detail, ended,
    // no restore owed, stop confirmed, not ended by the user, session ended. A field put in
    // between would shift the bools after it without a compile error.
    SuspensionCause cause;
    // For a cryptominer this comes back as the rule of the alert: L"busyminer" is expected as
    // "rule=busyminer". The expected lines of a suspicious process show nothing of it.
    std::wstring detail;
    // The defaults describe a process that was really stopped and still is, so a row that gives
    // only cause and detail is about what the settings make of it.
    Protection::LeftState state = Protection::LeftState::Stopped;
    // True means that the decision was already taken and only the restore is missing. With an
    // ended process that leads straight to RestoreFiles, without a second alert.
    bool restoreOwed = false;
    // False means that the cause was noted but the run died before the stop was confirmed; the log
    // then says "was about to be suspended" instead of "was left suspended".
    bool stopConfirmed = true;
    bool userEnded = false;
    // Only Ended rules out the restore of what was changed before. Unknown, the default, is
    // decided like a session that still has the files.
    Protection::LeftSession session = Protection::LeftSession::Unknown;
};
// Plays one record entry through to its last effect and returns the process, so that the caller
// can look it up by its ids. Settings, refusals and handlers must be set on the rig before this
// call, since the whole decision has run when it returns.
ProcessInfo DecideOnLeftProcess(Testing::ManagerRig& rig, const LeftEntry& entry)
{
    // The key is the internal id, and the length of the list is what the alerts report: one path
    // here gives "files=1".
    rig.restoration_->modifiedByProcess[7] = {L"C:\\Data\\a.txt"};
    const ProcessInfo left = MakeProcess(7, L"C:\\Tools\\busyworker.exe");
    rig.record_->left = {{left, entry.cause, entry.detail, entry.state, entry.restoreOwed, entry.stopConfirmed,
                          entry.userEnded, entry.session}};
    rig.manager_.DecideLeftSuspensions();
    // The completions run before the executor's queue is drained, so that work which a completion
    // queues is carried out as well. DecideLeftSuspensions alone may leave the restore and the
    // final events outstanding.
    rig.restoration_->RunCompletions();
    rig.executor_.RunPending();
    return left;
}

struct LeftCase {
    const char* name;
    SuspensionCause cause;
    // Unset leaves the rig without Configure, which stands for settings that no longer hold
    // suspicious processes: the row expects "Resume 7".
    std::optional<DocumentFlags> fileProtection;
    std::optional<bool> minerWaitForUser;  // no rules document when unset
    // Compared whole and in order, so an additional call fails the row just as a missing one does.
    Lines expected;
};

// The record's cause chooses the kind of decision and today's settings choose its result. The same
// suspicious entry ends in a threat waiting for its answer, in Terminate and RestoreFiles, or in
// Resume, depending only on what the row configures.
TEST(LeftSuspensionTest, EachProcessLeftStoppedIsDecidedAgainAsTheCurrentSettingsSay)
{
    // The first document flag is waitForUser; the other two, set together, end the process and
    // restore its files. So {true, false, false} gives "threat=1" and no Terminate, while {false,
    // true, true} gives "threat=-", "recover=1", "block=1" and then Terminate and RestoreFiles.
    // The last row sets both kinds of waiting and still expects a plain resume, because a process
    // with an unknown cause has no threat of its own to decide.
    const std::vector<LeftCase> cases = {
        {"suspicious, the user decides",
         SuspensionCause::SuspiciousProcess,
         DocumentFlags{true, false, false},
         std::nullopt,
         {"Adopt 7", "AddRestorationProcess 7", "AddSuspiciousProcessAction 7",
          "Alert 7 threat=1 injection=0 suspended=1 recover=0 block=0 count=1 files=1",
          "RegisterSuspiciousProcess 1 7 1 1 0"}},
        {"suspicious, ended and restored",
         SuspensionCause::SuspiciousProcess,
         DocumentFlags{false, true, true},
         std::nullopt,
         {"Adopt 7", "AddRestorationProcess 7",
          "Alert 7 threat=- injection=0 suspended=1 recover=1 block=1 count=1 files=1",
          "RegisterSuspiciousProcess 1 7 1 1 0", "Terminate 7", "RestoreFiles 7 reuse", "RegisterSendRealTimeEvent 1"}},
        {"suspicious, no longer held",
         SuspensionCause::SuspiciousProcess,
         std::nullopt,
         std::nullopt,
         {"Adopt 7", "AddRestorationProcess 7",
          "Alert 7 threat=- injection=0 suspended=1 recover=0 block=0 count=1 files=1",
          "RegisterSuspiciousProcess 1 7 1 1 0", "Resume 7", "RegisterSendRealTimeEvent 1"}},
        {"cryptominer, the user decides",
         SuspensionCause::SuspectedCryptominer,
         std::nullopt,
         true,
         {"Adopt 7", "AddSuspiciousCryptominingProcessAction 7",
          "MinerAlert 7 threat=1 suspended=1 block=0 rule=busyminer"}},
        {"cryptominer, no longer held",
         SuspensionCause::SuspectedCryptominer,
         std::nullopt,
         std::nullopt,
         {"Adopt 7", "MinerAlert 7 threat=- suspended=1 block=0 rule=busyminer", "Resume 7"}},
        {"held for another process", SuspensionCause::Unknown, DocumentFlags{true, false, false}, true,
         {"Adopt 7", "Resume 7"}},
    };
    for (const LeftCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A new rig for each row keeps marks, process table, log and settings of one row out of
        // the next.
        Testing::ManagerRig rig;
        if (row.fileProtection) {
            rig.Configure(*row.fileProtection);
        }
        if (row.minerWaitForUser) {
            // The rules object is made only for rows that set the flag, so the other rows test the
            // manager with no cryptominer rules at all, which is a different case from rules that
            // say false.
            auto rules = std::make_shared<CryptominingProtection::Rules::Cfg::CryptominerRules>();
            rules->WaitForUserAction = row.minerWaitForUser;
            rig.manager_.Update(nullptr, rules);
        }
        // The same detail goes to every row, although only the two cryptominer rows are expected
        // to show it.
        const ProcessInfo left = DecideOnLeftProcess(rig, {row.cause, L"busyminer"});

        EXPECT_EQ(rig.sequence_.Lines(), row.expected);
        // The user's answer finds the process although the driver has not yet reported it.
        const auto known = rig.processes_.FindProcessInfo(left.internalId, nullptr);
        // This has to be an ASSERT, because the result is dereferenced on the next line.
        ASSERT_TRUE(known);
        EXPECT_EQ(known->systemWideId, left.systemWideId);
        // This wording depends on the stop being confirmed, which the entry's defaults say.
        EXPECT_TRUE(rig.log_.ContainsSubstring("was left suspended by an earlier run of the service"));
        // The mark follows the cause and not the outcome: it is expected even in the row that ends
        // with "Resume 7" and in the one that ends with "Terminate 7". For the unknown cause both
        // this check and the next one expect false.
        EXPECT_EQ(rig.manager_.IsSuspiciousProcess(left), row.cause == SuspensionCause::SuspiciousProcess);
        EXPECT_EQ(rig.manager_.IsSuspectedCryptominer(left), row.cause == SuspensionCause::SuspectedCryptominer);

        // Given once: a second call decides nothing.
        rig.sequence_.Clear();
        // The sequence was emptied just before, so whatever it holds afterwards could only come
        // from this second call.
        rig.manager_.DecideLeftSuspensions();
        EXPECT_TRUE(rig.sequence_.Lines().empty());
    }
}

// Cause and settings are the same for all rows; what varies is the state in which the next run
// finds the process and whether its restore was already owed.
struct BecameCase {
    const char* name;
    Protection::LeftState state;
    bool restoreOwed;
    Lines expected;
};

// All four rows end in "RestoreFiles 7 reuse" followed by "RestoreDone 7" and differ in how they
// get there. A stopped process is adopted, a running one is noted and suspended anew, an ended one
// needs neither, and one whose restore is owed skips alert and decision.
TEST(LeftSuspensionTest, WhateverBecameOfALeftSuspiciousProcessItsFilesAreRestoredAndThenForgotten)
{
    using Protection::LeftState;
    // Shared by the three rows that decide anew. The fourth leaves it out, as its decision was
    // taken by the earlier run.
    const std::string alert = "RegisterSuspiciousProcess 1 7 1 1 0";
    // The place of the record's calls matters as much as their presence. OweRestore stands before
    // Terminate and RestoreDone after RestoreFiles, so a death between the two leaves a restore
    // that the next run still finds owed. In the running row "Add 7" stands before "Suspend 7
    // whole" for the same reason: the cause is known before the stop. The alert says "suspended=0"
    // only in the row where the process had ended.
    const std::vector<BecameCase> cases = {
        {"still stopped",
         LeftState::Stopped,
         false,
         {"record: TakeLeftSuspensions", "Adopt 7", "AddRestorationProcess 7",
          "Alert 7 threat=- injection=0 suspended=1 recover=1 block=1 count=1 files=1", alert, "record: OweRestore 7",
          "Terminate 7", "record: StopOutcome 7 took effect", "RestoreFiles 7 reuse", "record: RestoreDone 7",
          "RegisterSendRealTimeEvent 1"}},
        {"continued by its user",
         LeftState::Running,
         false,
         {"record: TakeLeftSuspensions", "record: Add 7 suspicious process", "Suspend 7 whole",
          "AddRestorationProcess 7", "Alert 7 threat=- injection=0 suspended=1 recover=1 block=1 count=1 files=1",
          alert, "record: OweRestore 7", "Terminate 7", "record: StopOutcome 7 took effect", "RestoreFiles 7 reuse",
          "record: RestoreDone 7", "RegisterSendRealTimeEvent 1"}},
        {"ended while no service ran",
         LeftState::Ended,
         false,
         {"record: TakeLeftSuspensions", "AddRestorationProcess 7",
          "Alert 7 threat=- injection=0 suspended=0 recover=1 block=1 count=1 files=1", alert, "record: OweRestore 7",
          "Terminate 7", "record: StopOutcome 7 took effect", "RestoreFiles 7 reuse", "record: RestoreDone 7",
          "RegisterSendRealTimeEvent 1"}},
        {"ended by the earlier run, which died before the restore",
         LeftState::Ended,
         true,
         {"record: TakeLeftSuspensions", "AddRestorationProcess 7", "RestoreFiles 7 reuse", "record: RestoreDone 7"}},
    };
    for (const BecameCase& row : cases) {
        SCOPED_TRACE(row.name);
        Testing::ManagerRig rig;
        rig.Configure({false, true, true});
        // Writes the record's calls into the same sequence as the actions, with a prefix to tell
        // them apart. Without this handler the two lists would be separate and their order
        // relative to each other could not be checked.
        rig.record_->onCall = [&rig](const std::string& line) { rig.sequence_.Add("record: " + line); };
        const ProcessInfo left =
            DecideOnLeftProcess(rig, {SuspensionCause::SuspiciousProcess, {}, row.state, row.restoreOwed});

        EXPECT_EQ(rig.sequence_.Lines(), row.expected);
        const auto known = rig.processes_.FindProcessInfo(left.internalId, nullptr);
        ASSERT_TRUE(known);
        // An ended process is still entered in the process table, so that its files can be listed
        // under its id, but as not running. The two other states expect it to be running.
        EXPECT_EQ(known->running, row.state != LeftState::Ended) << "an ended process's pid is never signalled";
    }
}

TEST(LeftSuspensionTest, AProcessMarkedAgainBeforeItsLeftSuspensionIsDecidedIsDecidedOnce)
{
    Testing::ManagerRig rig;
    rig.Configure({true, false, false});
    // The first argument is the internal id, which the expected lines use, and the third is the
    // pid. They differ here, so "7" in a line means the internal id.
    const ProcessInfo process = MakeProcess(7, L"C:\\Tools\\busyworker.exe", 0x7ffffff0);
    // The ordinary detection comes first and is run to its end. With a user's answer awaited the
    // mark stays, and that mark is what the record's entry then meets.
    rig.manager_.MarkSuspiciousProcess(process, FileIOContextFlags(FileIOContext::UntrustedProcess),
                                       DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
    rig.executor_.RunPending();
    rig.sequence_.Clear();
    // Only the first three fields are given; the others keep the defaults of the record's own
    // type.
    rig.record_->left = {{process, SuspensionCause::SuspiciousProcess, {}}};

    rig.manager_.DecideLeftSuspensions();
    // No onCall handler is set in this test, so the record's own calls do not appear here. An
    // empty sequence means no second adoption, stop, alert or registration.
    EXPECT_TRUE(rig.sequence_.Lines().empty()) << testing::PrintToString(rig.sequence_.Lines());
    EXPECT_TRUE(rig.log_.ContainsSubstring("already marked as suspicious"));
}

struct NotedCase {
    const char* name;
    // Configures the rig as well as marking the process, because each kind of detection is
    // governed by settings of its own.
    std::function<void(Testing::ManagerRig&, const ProcessInfo&)> detect;
    // The exact text of the record's Add call. A cryptominer's note carries the rule name at its
    // end, a suspicious process's note ends with the cause.
    std::string noted;
    Lines failed;  // the record's notes after a failed stop
};

// Each detection runs twice, once with a stop that works and once with a refused one. Neither the
// completions nor the executor's queue is run, so the test sees what the marking call does by
// itself; after a stop that works, the record has been called once, with the note.
TEST(LeftSuspensionTest, ADetectionNotesWhyBeforeTheProcessIsStoppedAndForgetsAFailedStop)
{
    // The failed lists differ by cause: both withdraw the note with Remove, but only the
    // suspicious process also reports "StopOutcome 7 failed".
    const std::vector<NotedCase> cases = {
        {"suspicious process",
         [](Testing::ManagerRig& rig, const ProcessInfo& process) {
             rig.Configure({false, true, false});
             rig.manager_.MarkSuspiciousProcess(process, FileIOContextFlags(FileIOContext::UntrustedProcess),
                                                DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
         },
         "Add 7 suspicious process",
         {"Remove 7", "StopOutcome 7 failed"}},
        {"suspected cryptominer",
         [](Testing::ManagerRig& rig, const ProcessInfo& process) {
             auto rules = std::make_shared<CryptominingProtection::Rules::Cfg::CryptominerRules>();
             rules->WaitForUserAction = true;
             rig.manager_.Update(nullptr, rules);
             rig.manager_.MarkSuspectedCryptominer(process, {12, "busyminer", true}, {});
         },
         "Add 7 suspected cryptominer busyminer",
         {"Remove 7"}},
    };
    for (const NotedCase& row : cases) {
        for (const bool stops : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (stops ? "" : ", the stop fails"));
            Testing::ManagerRig rig;
            if (!stops) {
                // A call is refused by the same text with which it enters the sequence. It is
                // still recorded there, so a refused stop remains visible as an attempt.
                rig.suspender_.refused = {"Suspend 7 whole"};
            }
            Lines seenAtNote;
            // Copies the sequence at the moment the note is made. Comparing only the final lists
            // could not show whether the note or the stop came first, as the record's calls are
            // kept apart from the sequence here.
            rig.record_->onAdd = [&](const ProcessInfo&) { seenAtNote = rig.sequence_.Lines(); };
            const ProcessInfo process = MakeProcess(7, L"C:\\Tools\\busyworker.exe", 0x7ffffff0);
            row.detect(rig, process);

            Lines expected{row.noted};
            if (!stops) {
                // After a failed stop the note has to go again; otherwise the next run would be
                // told of a suspension that did not happen.
                expected.insert(expected.end(), row.failed.begin(), row.failed.end());
            }
            EXPECT_EQ(rig.record_->Calls(), expected);
            // The copy would also be empty if no note had been made. The comparison of the
            // record's calls just above rules that out, so both checks are needed together.
            EXPECT_TRUE(std::find(seenAtNote.begin(), seenAtNote.end(), "Suspend 7 whole") == seenAtNote.end());
            const Lines lines = rig.sequence_.Lines();
            // Expected with and without the refusal: it shows that a stop was really attempted
            // after the note.
            EXPECT_TRUE(std::find(lines.begin(), lines.end(), "Suspend 7 whole") != lines.end());
        }
    }
}

struct LostCase {
    const char* name;
    LeftEntry entry;
    Lines expected;
};

// A process whose files a driver session that has ended kept is named as no longer restorable,
// never restored and never "no affected files"; what still runs is decided again without them.
TEST(LeftSuspensionTest, AProcessWhoseSessionEndedIsNamedAsNoLongerRestorable)
{
    using Protection::LeftSession;
    using Protection::LeftState;
    // The settings would end and restore, and the helper gives process 7 a changed file, yet the
    // three ended rows expect neither a listing nor a restore. Their only step is RestoreDone,
    // which here closes the entry without anything having been restored, so that the next start
    // does not find it again. Whether the restore was owed or the user had ended the process makes
    // no difference.
    const std::vector<LostCase> cases = {
        {"ended", {SuspensionCause::SuspiciousProcess, {}, LeftState::Ended, false, true, false, LeftSession::Ended},
         {"record: TakeLeftSuspensions", "record: RestoreDone 7"}},
        {"its restore owed",
         {SuspensionCause::SuspiciousProcess, {}, LeftState::Ended, true, true, false, LeftSession::Ended},
         {"record: TakeLeftSuspensions", "record: RestoreDone 7"}},
        {"ended by the user", {SuspensionCause::SuspiciousProcess, {}, LeftState::Ended, false, true, true,
                               LeftSession::Ended},
         {"record: TakeLeftSuspensions", "record: RestoreDone 7"}},
        {"still stopped",
         {SuspensionCause::SuspiciousProcess, {}, LeftState::Stopped, false, true, false, LeftSession::Ended},
         // Decided as the settings say; what this session lists of it (changed since) restored.
         {"record: TakeLeftSuspensions", "Adopt 7", "AddRestorationProcess 7",
          "Alert 7 threat=- injection=0 suspended=1 recover=1 block=1 count=1 files=1",
          "RegisterSuspiciousProcess 1 7 1 1 0", "record: OweRestore 7", "Terminate 7",
          "record: StopOutcome 7 took effect", "RestoreFiles 7 reuse", "record: RestoreDone 7",
          "RegisterSendRealTimeEvent 1"}},
    };
    for (const LostCase& row : cases) {
        SCOPED_TRACE(row.name);
        Testing::ManagerRig rig;
        rig.Configure({false, true, true});
        rig.record_->onCall = [&rig](const std::string& line) { rig.sequence_.Add("record: " + line); };
        DecideOnLeftProcess(rig, row.entry);

        EXPECT_EQ(rig.sequence_.Lines(), row.expected);
        // The text stops after the internal id, so the check does not depend on how the rest of
        // the process is written. It is expected in the still stopped row too, although that row
        // goes on to restore what the present session lists.
        EXPECT_TRUE(rig.log_.ContainsSubstring("The files changed by process [7 (internal), ")) << row.name;
        EXPECT_TRUE(rig.log_.ContainsSubstring(
            " can no longer be restored: the driver session that kept their snapshots has ended ("));
        // Saying that nothing was affected would be untrue: the process did change files, but
        // their snapshots have gone.
        EXPECT_FALSE(rig.log_.ContainsSubstring("no affected files were found"));
    }
}

struct LineCase {
    const char* name;
    LeftEntry entry;
    // Part of the log line that fits the entry.
    std::string said;
    // The wording of a neighbouring case that would be untrue for this entry, such as "was left
    // suspended" for a process whose stop was not confirmed.
    std::string notSaid;
};

// The next run's line says what really became of the process: a stop that never came, a process
// held and not ended.
TEST(LeftSuspensionTest, TheLineOfALeftProcessSaysWhatTheEarlierRunDidToIt)
{
    using Protection::LeftState;
    // Three fields choose the sentence. An unconfirmed stop gives "was about to be suspended", a
    // confirmed one "was left suspended". An owed restore takes precedence over both, and there
    // the state decides: a running process "was held" and not ended, an ended one "has ended" with
    // its files not restored. Neither of these says that the earlier run ended it, because the
    // entry does not prove that.
    const std::vector<LineCase> cases = {
        {"noted, never stopped, ended since",
         {SuspensionCause::SuspiciousProcess, {}, LeftState::Ended, false, false},
         "was about to be suspended by an earlier run of the service as a suspicious process (that run ended before "
         "the stop) and has ended since: deciding on the files it changed",
         "was left suspended"},
        {"noted, never stopped, runs",
         {SuspensionCause::SuspiciousProcess, {}, LeftState::Running, false, false},
         "was about to be suspended by an earlier run of the service as a suspicious process (that run ended before "
         "the stop) and runs: suspending it and deciding again",
         "was left suspended"},
        {"stopped, ended since",
         {SuspensionCause::SuspiciousProcess, {}, LeftState::Ended, false, true},
         "was left suspended by an earlier run of the service as a suspicious process and has ended since",
         "was about to be suspended"},
        {"a host held, its restore owed",
         {SuspensionCause::SuspiciousProcess, {}, LeftState::Running, true, true},
         "was held by an earlier run of the service, which did not end it, before its files were restored: "
         "restoring them",
         "was ended by an earlier run"},
        {"ended, its restore owed",
         {SuspensionCause::SuspiciousProcess, {}, LeftState::Ended, true, true},
         "has ended, and an earlier run of the service had not restored its files as it owed: restoring them",
         "was ended by an earlier run"},
    };
    for (const LineCase& row : cases) {
        SCOPED_TRACE(row.name);
        Testing::ManagerRig rig;
        rig.Configure({false, true, true});
        DecideOnLeftProcess(rig, row.entry);
        // On a failure the whole log is printed, since the useful information is which other
        // sentence was chosen.
        EXPECT_TRUE(rig.log_.ContainsSubstring(row.said)) << testing::PrintToString(rig.log_.Messages());
        EXPECT_FALSE(rig.log_.ContainsSubstring(row.notSaid));
    }
}

// A threat the user ended before restoring its files is offered again by the next run, whatever
// the settings say now, and its process is not decided again.
TEST(LeftSuspensionTest, AThreatTheUserEndedBeforeTheRestoreIsOfferedAgain)
{
    // Both passes compare with the same list. With settings that would end and restore by
    // themselves, the threat must still come back as "threat=1" and wait.
    for (const bool waitForUser : {true, false}) {
        SCOPED_TRACE(waitForUser ? "the user decides" : "the settings end and restore");
        Testing::ManagerRig rig;
        // True gives {true, false, false} and false gives {false, true, true}, the two opposite
        // settings.
        rig.Configure({waitForUser, !waitForUser, !waitForUser});
        rig.record_->onCall = [&rig](const std::string& line) { rig.sequence_.Add("record: " + line); };
        const RunSession session{"SESSION-B", true};
        // Two files, so that the count can be told from the other numbers: the alert says
        // "files=2" and the registration reads "1 7 1 2 0", where a single file gives "1 7 1 1 0".
        rig.restoration_->modifiedByProcess[7] = {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt"};
        const ProcessInfo left = MakeProcess(7, L"C:\\Tools\\busyworker.exe");
        // By position: ended, no restore owed, stop confirmed, ended by the user, session kept.
        // The kept session is what allows the offer; with an ended one the same entry is only
        // named in the log and closed.
        rig.record_->left = {{left, SuspensionCause::SuspiciousProcess, {}, Protection::LeftState::Ended, false, true,
                              true, Protection::LeftSession::Kept}};
        rig.manager_.DecideLeftSuspensions(session);
        rig.restoration_->RunCompletions();
        rig.executor_.RunPending();

        // There is no Terminate and no RestoreFiles, and both "recover" and "block" are 0: the
        // process is gone already and the restore waits for the answer. "suspended=0" follows from
        // the ended state.
        EXPECT_EQ(rig.sequence_.Lines(),
                  (Lines{"record: TakeLeftSuspensions", "AddRestorationProcess 7", "AddSuspiciousProcessAction 7",
                         "Alert 7 threat=1 injection=0 suspended=0 recover=0 block=0 count=1 files=2",
                         "RegisterSuspiciousProcess 1 7 1 2 0"}));
        // The session handed to DecideLeftSuspensions has to reach the record unchanged, as the
        // record takes its entries with it.
        EXPECT_EQ(rig.record_->takenWith.id, "SESSION-B");
        EXPECT_TRUE(rig.record_->takenWith.tookOverEarlier);
        EXPECT_TRUE(rig.manager_.IsSuspiciousProcess(left));
        EXPECT_TRUE(rig.log_.ContainsSubstring("was ended at the user's answer by an earlier run of the service before "
                                               "its files were restored: its threat is offered again as threat id 1"));
    }
}

// A host whose injected code an earlier run held, to end it with the service: one that has ended
// is named and its owed restore done; one that runs, its code let go when that run died, has that
// code held and decided again, never the host ended for the restart alone.
TEST(LeftSuspensionTest, AHostWhoseInjectedCodeAnEarlierRunHeldIsHeldAgainOrNamedAsEnded)
{
    struct Case {
        const char* name;
        Protection::LeftState state;
        bool restoreOwed;
        Lines expected;
        const char* line;
    };
    // Every row first clears the earlier hold with "let go". The running host then gets a new note
    // before its code is held again, and its restore is owed before the threads are ended.
    // "Terminate 7" stands in none of the lists, as only the injected code is to end. In the first
    // row nothing is restored although a changed file is known, because no restore is owed.
    const Case cases[] = {
        {"ended, restored already", Protection::LeftState::Ended, false,
         {"record: InjectedCodeHeld 7 let go", "record: RestoreDone 7"}, "has ended"},
        {"ended before its restore", Protection::LeftState::Ended, true,
         {"record: InjectedCodeHeld 7 let go", "AddRestorationProcess 7", "RestoreFiles 7 reuse",
          "record: RestoreDone 7"},
         "had not restored its files as it owed: restoring them"},
        {"runs", Protection::LeftState::Running, false,
         {"record: InjectedCodeHeld 7 let go", "record: HoldInjectedCode 7", "Suspend 7 injected", "record: Stopped 7",
          "record: OweHostRestore 7", "TerminateInjectedThreads 7", "AddRestorationProcess 7",
          "Alert 7 threat=- injection=1 suspended=1 recover=1 block=1 count=1 files=1",
          "RegisterSuspiciousProcess 1 7 1 1 0", "record: OweRestore 7", "record: StopOutcome 7 took effect",
          "RestoreFiles 7 reuse", "record: RestoreDone 7", "RegisterSendRealTimeEvent 1"},
         "runs with that code let go: holding it again"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Testing::ManagerRig rig;
        rig.Configure({false, true, true});
        rig.record_->onCall = [&rig](const std::string& line) { rig.sequence_.Add("record: " + line); };
        // Refused calls still enter the sequence, so a request to end the host itself would show
        // up as an unexpected line.
        rig.suspender_.refused = {"Terminate 7", "TerminateInjectedThreads 7"};
        // Lists the host as one whose injected code is held until it ends. The running row
        // therefore expects "StopOutcome 7 took effect" even though the immediate end of the
        // threads is refused just above.
        rig.suspender_.injectedCodeToEnd = {7};
        rig.restoration_->modifiedByProcess[7] = {L"C:\\Data\\a.txt"};
        Protection::LeftSuspension left{MakeProcess(7, L"C:\\Tools\\editor.exe"), SuspensionCause::SuspiciousProcess,
                                        {}, row.state, row.restoreOwed};
        left.session = Protection::LeftSession::Kept;
        // This flag separates a held host from a process that was stopped whole: with it the
        // manager deals with the injected code and leaves the host running.
        left.injectedCodeHeld = true;
        rig.record_->left = {left};
        rig.manager_.DecideLeftSuspensions({"SESSION-B", true});
        rig.restoration_->RunCompletions();
        rig.executor_.RunPending();
        Lines lines = rig.sequence_.Lines();
        // Taking the entries is common to all rows, so it is removed here and the expected lists
        // begin with what is done for the host.
        std::erase(lines, "record: TakeLeftSuspensions");
        EXPECT_EQ(lines, row.expected);
        EXPECT_TRUE(rig.log_.ContainsSubstring(row.line)) << testing::PrintToString(rig.log_.Messages());
        // Code that was held to end later is not a failed stop, and the log must not call it one.
        EXPECT_FALSE(rig.log_.ContainsSubstring("could not be stopped by an earlier run"));
    }
}

// From the first hold of a host's injected code until its decision has taken effect, the record
// knows the host (and its injector): a death at any moment leaves its changes to the next run.
// Where the settings end that code, its restore is owed and its end asked for before anything
// else is done, so that a death leaves it marked to end with the service.
TEST(LeftSuspensionTest, TheRecordKnowsAHostFromTheFirstHoldOfItsInjectedCode)
{
    struct Case {
        const char* name;
        bool throughInjector;
        Testing::DocumentFlags flags;
        Lines expected;  // the calls up to the first that acts on anything else
    };
    // The way of marking decides which note comes first. A host marked by itself is noted with
    // HoldInjectedCode, while an injection from outside is noted as "InjectedInto 20 hosts 7",
    // which names both processes at once. In either case the note precedes the hold. Where the
    // user decides, the list ends with the hold, since nothing may be ended before the answer.
    const Case cases[] = {
        {"one host, ended by the settings", false, {false, true, true},
         {"record: HoldInjectedCode 7", "Suspend 7 injected", "record: Stopped 7", "record: OweHostRestore 7",
          "TerminateInjectedThreads 7"}},
        {"one host, the user decides", false, {true, false, false},
         {"record: HoldInjectedCode 7", "Suspend 7 injected", "record: Stopped 7"}},
        {"an injector, ended by the settings", true, {false, true, true},
         {"record: InjectedInto 20 hosts 7", "SuspendInjectedThreads 7", "record: OweHostRestore 7",
          "TerminateInjectedThreads 7"}},
        {"an injector, the user decides", true, {true, false, false},
         {"record: InjectedInto 20 hosts 7", "SuspendInjectedThreads 7"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Testing::ManagerRig rig;
        rig.Configure(row.flags);
        const ProcessInfo host = MakeProcess(7, L"C:\\Tools\\editor.exe");
        const ProcessInfo injector = MakeProcess(20, L"C:\\Tools\\injector.exe");
        rig.processes_.AddProcess(host);
        rig.processes_.AddProcess(injector);
        // One injected thread, 77, in the host with internal id 7.
        rig.processes_.injectedThreadsBySource = Protection::InjectedThreads{{77, host.internalId}};
        rig.record_->onCall = [&rig](const std::string& line) { rig.sequence_.Add("record: " + line); };
        if (row.throughInjector) {
            // The process that received the threads is the first argument and its injectors are
            // passed as a list of ids, which gives "InjectedInto 20 hosts 7" and not the reverse.
            const std::array<Common::ProcessID<Common::InternalTag>, 1> injectors = {injector.internalId};
            rig.manager_.MarkMultiProcessInjection(host, injectors, DetectionEventKind::DataChange,
                                                   HeuristicType::Mime, 10);
        } else {
            // The InjectedCode context is what limits the hold to the foreign threads, seen as
            // "Suspend 7 injected". The same call with UntrustedProcess stops the process as
            // "Suspend 7 whole".
            rig.manager_.MarkSuspiciousProcess(host, FileIOContextFlags(FileIOContext::InjectedCode),
                                               DetectionEventKind::DataChange, HeuristicType::Mime, 10);
        }
        rig.restoration_->RunCompletions();
        rig.executor_.RunPending();
        const Lines lines = rig.sequence_.Lines();
        // Must stop the test on a short list, because the range built next would otherwise reach
        // beyond its end.
        ASSERT_GE(lines.size(), row.expected.size());
        EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<long>(row.expected.size())), row.expected)
            << testing::PrintToString(lines);
        if (row.flags.waitForUser.value_or(false)) {
            // Waiting for the user: nothing forgets the host or its injector.
            const Lines record = rig.record_->Calls();
            // The record's own list has no "record: " prefix, which only the handler above adds,
            // so the text searched for is the bare call.
            EXPECT_EQ(std::count(record.begin(), record.end(), "Remove 7"), 0) << testing::PrintToString(record);
            EXPECT_EQ(std::count(record.begin(), record.end(), "Remove 20"), 0);
        }
    }
}

// The driver's id for a process, which no later process takes: its start time beside its pid.
std::uint64_t DriverId(std::uint64_t startTicks, std::uint32_t pid)
{
    // The start time fills the upper 32 bits and the pid the lower 32: DriverId(500, 7) is 500 *
    // 4294967296 + 7 = 2147483648007, and DriverId(900, 7) is 3865470566407. The same pid thus
    // gives two different ids. The start time has to be a 64-bit value for this shift, and only
    // its lower 32 bits survive it.
    return (startTicks << 32) | pid;
}

// An ended process whose pid another process holds now keeps the driver's id for it: its owed
// restore goes by that id at once, and nothing of the pid's new holder is listed or restored.
TEST(LeftSuspensionTest, AnOwedRestoreOfAProcessWhosePidIsTakenGoesByItsOwnId)
{
    // The restore must work from the record's entry alone, so it is tried both with and without
    // the ended process in the process table.
    for (const bool known : {true, false}) {
        SCOPED_TRACE(known ? "the run knows the ended process" : "the run does not know it");
        Testing::ManagerRig rig;
        rig.Configure({false, true, true});
        const std::uint64_t endedId = DriverId(500, 7);
        const ProcessInfo holder = MakeProcess(DriverId(900, 7), L"C:\\Tools\\innocent.exe", 7);
        rig.processes_.AddProcess(holder);
        if (known) {
            ProcessInfo ended = MakeProcess(endedId, L"C:\\Tools\\attacker.exe", 7);
            ended.running = false;
            rig.processes_.AddProcess(ended);
        }
        rig.restoration_->modifiedByProcess[endedId] = {L"C:\\Data\\a.txt"};
        // The new holder has a changed file of its own. If the restore went by pid 7 instead of
        // the full id, this file would be listed and the holder's id would appear in the sequence.
        rig.restoration_->modifiedByProcess[holder.internalId.Value()] = {L"C:\\Data\\innocent.txt"};
        // The last value is the owed restore: with it no alert or new decision is needed, and the
        // files can be restored at once.
        Protection::LeftSuspension left{MakeProcess(endedId, L"C:\\Tools\\attacker.exe", 7),
                                        SuspensionCause::SuspiciousProcess, {}, Protection::LeftState::Ended, true};
        left.session = Protection::LeftSession::Kept;
        rig.record_->left = {left};
        rig.manager_.DecideLeftSuspensions({"SESSION-B", true});
        rig.restoration_->RunCompletions();
        rig.executor_.RunPending();
        const Lines lines = rig.sequence_.Lines();
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), "RestoreFiles " + std::to_string(endedId) + " reuse") !=
                    lines.end())
            << testing::PrintToString(lines);
        for (const std::string& line : lines) {
            // Looking for the id as a part of the line works because these ids are long:
            // 3865470566407 does not occur inside 2147483648007. With a short id such as 7 nearly
            // every line would match.
            EXPECT_EQ(line.find(std::to_string(holder.internalId.Value())), std::string::npos)
                << line << ": the pid's new holder is acted on";
        }
        const auto now = rig.processes_.FindProcessInfo(holder.internalId, nullptr);
        ASSERT_TRUE(now);
        // Entering the ended process must not overwrite the entry of the running one that shares
        // its pid.
        EXPECT_TRUE(*now == holder) << "the new holder's record stays its own";
    }
}

// The hosts of an injector's threat offered again are the processes the record names, by the
// driver's ids: never another ended process that once had the same pid, nor the pid's holder now.
TEST(LeftSuspensionTest, AnInjectorsThreatOfferedAgainNamesItsEndedHostByItsOwnId)
{
    Testing::ManagerRig rig;
    rig.Configure({true, false, false});
    // Three processes share pid 7 in this test and differ only by start time: this one at 300, the
    // recorded host at 500 and the present holder at 900.
    ProcessInfo earlier = MakeProcess(DriverId(300, 7), L"C:\\Tools\\earlier.exe", 7);
    earlier.running = false;
    ProcessInfo host = MakeProcess(DriverId(500, 7), L"C:\\Tools\\editor.exe", 7);
    host.running = false;
    const ProcessInfo holder = MakeProcess(DriverId(900, 7), L"C:\\Tools\\innocent.exe", 7);
    rig.processes_.AddProcess(earlier);
    // The recorded host is not entered in the process table, while the two others with its pid
    // are. A lookup by pid would therefore find one of the wrong ones.
    rig.processes_.AddProcess(holder);
    rig.restoration_->modifiedByProcess[host.internalId.Value()] = {L"C:\\Data\\h.txt"};
    Protection::LeftSuspension left{MakeProcess(DriverId(400, 20), L"C:\\Tools\\injector.exe", 20),
                                    SuspensionCause::SuspiciousProcess, {}, Protection::LeftState::Ended};
    // Together with the kept session this leads to the threat being offered again instead of the
    // injector being decided anew.
    left.userEnded = true;
    left.session = Protection::LeftSession::Kept;
    left.hosts = {host};
    rig.record_->left = {left};
    rig.manager_.DecideLeftSuspensions({"SESSION-B", true});
    rig.executor_.RunPending();
    const Lines lines = rig.sequence_.Lines();
    // The action names the injector first and then its host, both by full id: 1717986918420 for
    // start 400 with pid 20, then 2147483648007 for the host.
    EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                          "AddSuspiciousMultiInjectionAction " + std::to_string(left.process.internalId.Value()) +
                              " " + std::to_string(host.internalId.Value())) != lines.end())
        << testing::PrintToString(lines);
    for (const std::string& line : lines) {
        // Neither 1288490188807 (start 300) nor 3865470566407 (start 900) may occur in a line,
        // whatever the action is.
        for (const ProcessInfo& other : {earlier, holder}) {
            EXPECT_EQ(line.find(std::to_string(other.internalId.Value())), std::string::npos)
                << line << ": names " << other << ", not the recorded host";
        }
    }
}

// A process the service never acts on (init, itself, what it descends from), whatever the record
// says of it, is left alone and forgotten, so that no start acts on it or waits for it again.
TEST(LeftSuspensionTest, AProtectedProcessTheRecordNamesIsLeftAloneAndForgotten)
{
    for (const bool host : {true, false}) {
        SCOPED_TRACE(host ? "recorded as a host whose code was held" : "recorded as a suspicious process");
        Testing::ManagerRig rig;
        rig.Configure({false, true, true});
        const ProcessInfo init = MakeProcess(1, L"Z:\\usr\\lib\\systemd\\systemd", 1);
        // The reason given here is repeated in the log line, so the log says why the process was
        // left alone.
        rig.suspender_.protectedProcesses[1] = "it is init (pid 1)";
        // The entry asks for as much as possible: a running process, an owed restore, a failed
        // stop and, in one pass, held code. None of this may outweigh the protection.
        Protection::LeftSuspension left{init, SuspensionCause::SuspiciousProcess, {}, Protection::LeftState::Running,
                                        true};
        left.injectedCodeHeld = host;
        left.stopFailed = true;
        rig.record_->left = {left};
        rig.manager_.DecideLeftSuspensions({"SESSION-B", true});
        rig.restoration_->RunCompletions();
        rig.executor_.RunPending();
        // Without an onCall handler the sequence contains actions only, so it can be empty
        // although the record is called; those calls are checked separately below.
        EXPECT_EQ(rig.sequence_.Lines(), Lines{}) << "nothing held, ended, listed or restored";
        EXPECT_TRUE(rig.log_.ContainsSubstring("is not acted on: it is init (pid 1); the record forgets it"));
        const Lines calls = rig.record_->Calls();
        // RestoreDone is the call that closes an entry, here without any restore. It has to be the
        // last one, so that nothing enters the process again afterwards.
        EXPECT_EQ(calls.back(), "RestoreDone 1") << testing::PrintToString(calls);
    }
}

// An injector held for the user's answer when the earlier run died is offered again as the
// injection it is, naming its hosts, whose code is held again; the restore is of their files.
TEST(LeftSuspensionTest, AnInjectorHeldForTheUsersAnswerIsOfferedAgainWithItsHosts)
{
    Testing::ManagerRig rig;
    rig.Configure({true, false, false});
    rig.record_->onCall = [&rig](const std::string& line) { rig.sequence_.Add("record: " + line); };
    // The files belong to the host and none to injector 20. The alert for 20 still says "files=2",
    // because an injector's threat counts what its hosts changed.
    rig.restoration_->modifiedByProcess[7] = {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt"};
    const ProcessInfo host = MakeProcess(7, L"C:\\Tools\\editor.exe");
    Protection::LeftSuspension left{MakeProcess(20, L"C:\\Tools\\first.exe"), SuspensionCause::SuspiciousProcess,
                                    {}, Protection::LeftState::Stopped};
    left.session = Protection::LeftSession::Kept;
    // The list of hosts is what makes this an injection: the alert gets "injection=1" and the
    // action is the one for injectors, "20 7". With an empty list the entry would be an ordinary
    // suspicious process.
    left.hosts = {host};
    rig.record_->left = {left};
    rig.manager_.DecideLeftSuspensions({"SESSION-B", true});
    rig.executor_.RunPending();
    // The injector is only adopted, as it is still stopped, whereas the code in host 7 has to be
    // suspended again. The files are listed for 7 and not for 20.
    EXPECT_EQ(rig.sequence_.Lines(),
              (Lines{"record: TakeLeftSuspensions", "Adopt 20", "SuspendInjectedThreads 7", "AddRestorationProcess 7",
                     "record: InjectedInto 20 hosts 7", "AddSuspiciousMultiInjectionAction 20 7",
                     "Alert 20 threat=1 injection=1 suspended=1 recover=0 block=0 count=1 files=2",
                     "RegisterSuspiciousProcess 1 20 1 2 0"}));
    EXPECT_TRUE(rig.log_.ContainsSubstring("was held for the user's answer by an earlier run of the service, and "
                                           "the user had not answered: its threat is offered again as threat id 1"));
    EXPECT_TRUE(rig.manager_.IsSuspiciousProcess(left.process));
}

// The notices the driver delivers again of a process an earlier run decided on make it suspicious
// no more.
TEST(LeftSuspensionTest, AProcessAnEarlierRunDecidedIsNotMadeSuspiciousAgain)
{
    Testing::ManagerRig rig;
    rig.Configure({false, true, true});
    const ProcessInfo process = MakeProcess(7, L"C:\\Tools\\busyworker.exe", 0x7ffffff0);
    // The record answers by process id that it has decided this one. The settings would end and
    // restore, so without that answer the mark below would lead to a stop.
    rig.record_->decidedEarlier = {7};
    rig.manager_.MarkSuspiciousProcess(process, FileIOContextFlags(FileIOContext::UntrustedProcess),
                                       DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
    rig.executor_.RunPending();
    EXPECT_TRUE(rig.sequence_.Lines().empty()) << testing::PrintToString(rig.sequence_.Lines());
    // The process must not be left marked either, since no decision of this run stands behind such
    // a mark.
    EXPECT_FALSE(rig.manager_.IsSuspiciousProcess(process));
    EXPECT_TRUE(rig.log_.ContainsSubstring("was decided by an earlier run of the service in this driver session"));

    // Another process is decided as ever.
    rig.manager_.MarkSuspiciousProcess(MakeProcess(8, L"C:\\Tools\\other.exe", 0x7ffffff0),
                                       FileIOContextFlags(FileIOContext::UntrustedProcess),
                                       DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
    rig.executor_.RunPending();
    // The counterpart to the empty sequence above: the same rig, settings and kind of event do
    // lead to actions for process 8, so it was the record's answer that held back process 7.
    EXPECT_FALSE(rig.sequence_.Lines().empty());
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection::LeftSuspensionTests

namespace Morvane::Dravik::Tervalis::Detection::LeftSuspensionTests {

// A left process that runs again and cannot be stopped again while its threat waits for the user
// is judged again, as a process whose first stop failed is: its next change tries the stop again.
TEST(LeftSuspensionTest, ALeftProcessWhoseNewStopFailsIsJudgedAgain)
{
    Testing::ManagerRig rig;
    rig.Configure({true, false, false});
    // Only the new stop fails. The entry says that the process runs although its earlier stop was
    // confirmed, so the manager has to suspend it again and meets this refusal.
    rig.suspender_.refused = {"Suspend 7 whole"};
    const ProcessInfo left = DecideOnLeftProcess(
        rig, {SuspensionCause::SuspiciousProcess, {}, Protection::LeftState::Running, false, true});
    // Elsewhere the mark outlives the decision; after this failed stop it has to be withdrawn, so
    // that the next change is judged as a new detection.
    EXPECT_FALSE(rig.manager_.IsSuspiciousProcess(left));
    EXPECT_TRUE(rig.log_.ContainsSubstring("failed: its changes are judged again"))
        << testing::PrintToString(rig.log_.Messages());
}

}  // namespace Morvane::Dravik::Tervalis::Detection::LeftSuspensionTests

namespace Morvane::Dravik::Tervalis::Detection::LeftSuspensionTests {

// Injectors an earlier run was deciding on when it died, with their hosts: the driver delivers
// again the notices of their injected threads before the record's decisions, between them and the
// restores they started, after all that, or not at all. Whatever the order, the record's entries
// decide each injector once, as they do with nothing told again; the notices told again decide
// nothing of them themselves.
struct ToldAgainWorld {
    const char* name;
    bool hostEnded;      // the host ended while no service ran
    bool hostInjector;   // the host injected threads into the injector too, and has its own entry
};

// For every combination of world and settings the sequence is recorded once with no notices, and
// the three other orders must give exactly that sequence. No expected lines are written out, so a
// change to the decision itself is caught by the other tests and not here.
TEST(LeftSuspensionTest, InjectorsTheRecordNamesAreDecidedByTheirEntriesWhateverOrderTheirNoticesComeAgainIn)
{
    enum class Order { None, First, Between, Last };
    const ToldAgainWorld worlds[] = {
        {"an injector whose host runs", false, false},
        {"an injector whose host has ended", true, false},
        {"an injector whose host is itself an injector", false, true},
    };
    for (const ToldAgainWorld& world : worlds) {
        for (const DocumentFlags& flags : {DocumentFlags{true, false, false}, DocumentFlags{false, true, true}}) {
            SCOPED_TRACE(std::string(world.name) +
                         (flags.waitForUser.value_or(false) ? ", the user decides" : ", ended and restored"));
            // Declared inside the settings loop, as each combination of world and settings has a
            // baseline of its own.
            Lines alone;
            // None has to stay first: its pass fills the baseline that the other orders are
            // compared with.
            for (const Order order : {Order::None, Order::First, Order::Between, Order::Last}) {
                SCOPED_TRACE(order == Order::None    ? "nothing told again"
                             : order == Order::First ? "the notices told again before the record's decisions"
                             : order == Order::Between
                                 ? "the notices told again between the record's decisions and their restores"
                                 : "the notices told again after the record's decisions");
                Testing::ManagerRig rig;
                rig.Configure(flags);
                rig.restoration_->modifiedByProcess[7] = {L"C:\\Data\\a.txt"};
                ProcessInfo host = MakeProcess(7, L"C:\\Tools\\editor.exe");
                // Set before the host is copied into the process table and into the entry below,
                // so that both agree on whether it still runs.
                host.running = !world.hostEnded;
                const ProcessInfo injector = MakeProcess(20, L"C:\\Tools\\injector.exe");
                rig.processes_.AddProcess(host);
                rig.processes_.AddProcess(injector);
                rig.processes_.injectedThreadsBySource = Protection::InjectedThreads{{77u, host.internalId}};
                Protection::LeftSuspension left{injector, SuspensionCause::SuspiciousProcess, {},
                                                Protection::LeftState::Stopped};
                left.session = Protection::LeftSession::Kept;
                left.hosts = {host};
                rig.record_->left = {left};
                // By this the record answers that the injector was decided earlier, so a repeated
                // notice does not start a decision. The entry in the list above is a separate
                // matter and is still decided.
                rig.record_->decidedEarlier = {20};
                // Here each process is the injector in its own entry and a host in the other's.
                // Both must count as decided earlier, since the notices are repeated in both
                // directions.
                if (world.hostInjector) {
                    Protection::LeftSuspension other{host, SuspensionCause::SuspiciousProcess, {},
                                                     Protection::LeftState::Stopped};
                    other.session = Protection::LeftSession::Kept;
                    other.hosts = {injector};
                    rig.record_->left.push_back(other);
                    rig.record_->decidedEarlier.insert(7);
                }
                // Repeats the notices as the driver would: first the host with the injector as its
                // source, and in the mutual world also the injector with the host as its source.
                const auto tellAgain = [&] {
                    const std::array<Common::ProcessID<Common::InternalTag>, 1> byInjector = {injector.internalId};
                    rig.manager_.MarkMultiProcessInjection(host, byInjector, DetectionEventKind::DataChange,
                                                           HeuristicType::Encryption, 1200);
                    if (world.hostInjector) {
                        const std::array<Common::ProcessID<Common::InternalTag>, 1> byHost = {host.internalId};
                        rig.manager_.MarkMultiProcessInjection(injector, byHost, DetectionEventKind::DataChange,
                                                               HeuristicType::Encryption, 1200);
                    }
                };
                // The queue is drained at once, so the notices have had their full effect before
                // the record's entries are taken.
                if (order == Order::First) {
                    tellAgain();
                    rig.executor_.RunPending();
                }
                rig.manager_.DecideLeftSuspensions({"SESSION-B", true});
                // Not drained here: the notices arrive while the restores are still outstanding,
                // and the calls below finish both together.
                if (order == Order::Between) {
                    tellAgain();
                }
                rig.restoration_->RunCompletions();
                rig.executor_.RunPending();
                if (order == Order::Last) {
                    tellAgain();
                    rig.executor_.RunPending();
                }
                const Lines lines = rig.sequence_.Lines();
                if (order == Order::None) {
                    alone = lines;
                    EXPECT_FALSE(lines.empty());
                } else {
                    // Equality covers the order and the number of calls, so an injector decided
                    // twice or a host suspended once more would fail here.
                    EXPECT_EQ(lines, alone) << "the record's decisions, as with nothing told again";
                }
                // The mark comes from the record's entry, so it is expected in every order and
                // even where the settings have ended the injector.
                EXPECT_TRUE(rig.manager_.IsSuspiciousProcess(injector));
                // That message would mean that a notice had marked the injector before its entry
                // was reached, and the entry had then been skipped as a duplicate.
                EXPECT_FALSE(rig.log_.ContainsSubstring("already marked as suspicious"));
            }
        }
    }
}

}  // namespace Morvane::Dravik::Tervalis::Detection::LeftSuspensionTests
