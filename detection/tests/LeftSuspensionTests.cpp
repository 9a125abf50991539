// The suspicious-process manager and the suspension record: the cause of a suspension is noted
// before the process is stopped, and the processes a dead run left stopped are decided again.

#include "detection/tests/ManagerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::LeftSuspensionTests {
namespace {

using Protection::SuspensionCause;
using Testing::DocumentFlags;
using Testing::MakeProcess;
using Lines = std::vector<std::string>;

// What an earlier run left of process 7 (which changed one file), decided to the end; the process.
struct LeftEntry {
    SuspensionCause cause;
    std::wstring detail;
    Protection::LeftState state = Protection::LeftState::Stopped;
    bool restoreOwed = false;
};
ProcessInfo DecideOnLeftProcess(Testing::ManagerRig& rig, const LeftEntry& entry)
{
    rig.restoration_->modifiedByProcess[7] = {L"C:\\Data\\a.txt"};
    const ProcessInfo left = MakeProcess(7, L"C:\\Tools\\busyworker.exe");
    rig.record_->left = {{left, entry.cause, entry.detail, entry.state, entry.restoreOwed}};
    rig.manager_.DecideLeftSuspensions();
    rig.restoration_->RunCompletions();
    rig.executor_.RunPending();
    return left;
}

struct LeftCase {
    const char* name;
    SuspensionCause cause;
    std::optional<DocumentFlags> fileProtection;
    std::optional<bool> minerWaitForUser;  // no rules document when unset
    Lines expected;
};

TEST(LeftSuspensionTest, EachProcessLeftStoppedIsDecidedAgainAsTheCurrentSettingsSay)
{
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
        Testing::ManagerRig rig;
        if (row.fileProtection) {
            rig.Configure(*row.fileProtection);
        }
        if (row.minerWaitForUser) {
            auto rules = std::make_shared<CryptominingProtection::Rules::Cfg::CryptominerRules>();
            rules->WaitForUserAction = row.minerWaitForUser;
            rig.manager_.Update(nullptr, rules);
        }
        const ProcessInfo left = DecideOnLeftProcess(rig, {row.cause, L"busyminer"});

        EXPECT_EQ(rig.sequence_.Lines(), row.expected);
        // The user's answer finds the process although the driver has not yet reported it.
        const auto known = rig.processes_.FindProcessInfo(left.internalId, nullptr);
        ASSERT_TRUE(known);
        EXPECT_EQ(known->systemWideId, left.systemWideId);
        EXPECT_TRUE(rig.log_.ContainsSubstring("was left suspended by an earlier run of the service"));
        EXPECT_EQ(rig.manager_.IsSuspiciousProcess(left), row.cause == SuspensionCause::SuspiciousProcess);
        EXPECT_EQ(rig.manager_.IsSuspectedCryptominer(left), row.cause == SuspensionCause::SuspectedCryptominer);

        // Given once: a second call decides nothing.
        rig.sequence_.Clear();
        rig.manager_.DecideLeftSuspensions();
        EXPECT_TRUE(rig.sequence_.Lines().empty());
    }
}

struct BecameCase {
    const char* name;
    Protection::LeftState state;
    bool restoreOwed;
    Lines expected;
};

TEST(LeftSuspensionTest, WhateverBecameOfALeftSuspiciousProcessItsFilesAreRestoredAndThenForgotten)
{
    using Protection::LeftState;
    const std::string alert = "RegisterSuspiciousProcess 1 7 1 1 0";
    const std::vector<BecameCase> cases = {
        {"still stopped",
         LeftState::Stopped,
         false,
         {"record: TakeLeftSuspensions", "Adopt 7", "AddRestorationProcess 7",
          "Alert 7 threat=- injection=0 suspended=1 recover=1 block=1 count=1 files=1", alert, "record: OweRestore 7",
          "Terminate 7", "RestoreFiles 7 reuse", "record: RestoreDone 7", "RegisterSendRealTimeEvent 1"}},
        {"continued by its user",
         LeftState::Running,
         false,
         {"record: TakeLeftSuspensions", "record: Add 7 suspicious process", "Suspend 7 whole",
          "AddRestorationProcess 7", "Alert 7 threat=- injection=0 suspended=1 recover=1 block=1 count=1 files=1",
          alert, "record: OweRestore 7", "Terminate 7", "RestoreFiles 7 reuse", "record: RestoreDone 7",
          "RegisterSendRealTimeEvent 1"}},
        {"ended while no service ran",
         LeftState::Ended,
         false,
         {"record: TakeLeftSuspensions", "AddRestorationProcess 7",
          "Alert 7 threat=- injection=0 suspended=0 recover=1 block=1 count=1 files=1", alert, "record: OweRestore 7",
          "Terminate 7", "RestoreFiles 7 reuse", "record: RestoreDone 7", "RegisterSendRealTimeEvent 1"}},
        {"ended by the earlier run, which died before the restore",
         LeftState::Ended,
         true,
         {"record: TakeLeftSuspensions", "AddRestorationProcess 7", "RestoreFiles 7 reuse", "record: RestoreDone 7"}},
    };
    for (const BecameCase& row : cases) {
        SCOPED_TRACE(row.name);
        Testing::ManagerRig rig;
        rig.Configure({false, true, true});
        rig.record_->onCall = [&rig](const std::string& line) { rig.sequence_.Add("record: " + line); };
        const ProcessInfo left =
            DecideOnLeftProcess(rig, {SuspensionCause::SuspiciousProcess, {}, row.state, row.restoreOwed});

        EXPECT_EQ(rig.sequence_.Lines(), row.expected);
        const auto known = rig.processes_.FindProcessInfo(left.internalId, nullptr);
        ASSERT_TRUE(known);
        EXPECT_EQ(known->running, row.state != LeftState::Ended) << "an ended process's pid is never signalled";
    }
}

TEST(LeftSuspensionTest, AProcessMarkedAgainBeforeItsLeftSuspensionIsDecidedIsDecidedOnce)
{
    Testing::ManagerRig rig;
    rig.Configure({true, false, false});
    const ProcessInfo process = MakeProcess(7, L"C:\\Tools\\busyworker.exe", 0x7ffffff0);
    rig.manager_.MarkSuspiciousProcess(process, FileIOContextFlags(FileIOContext::UntrustedProcess),
                                       DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
    rig.executor_.RunPending();
    rig.sequence_.Clear();
    rig.record_->left = {{process, SuspensionCause::SuspiciousProcess, {}}};

    rig.manager_.DecideLeftSuspensions();
    EXPECT_TRUE(rig.sequence_.Lines().empty()) << testing::PrintToString(rig.sequence_.Lines());
    EXPECT_TRUE(rig.log_.ContainsSubstring("already marked as suspicious"));
}

struct NotedCase {
    const char* name;
    std::function<void(Testing::ManagerRig&, const ProcessInfo&)> detect;
    std::string noted;
};

TEST(LeftSuspensionTest, ADetectionNotesWhyBeforeTheProcessIsStoppedAndForgetsAFailedStop)
{
    const std::vector<NotedCase> cases = {
        {"suspicious process",
         [](Testing::ManagerRig& rig, const ProcessInfo& process) {
             rig.Configure({false, true, false});
             rig.manager_.MarkSuspiciousProcess(process, FileIOContextFlags(FileIOContext::UntrustedProcess),
                                                DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
         },
         "Add 7 suspicious process"},
        {"suspected cryptominer",
         [](Testing::ManagerRig& rig, const ProcessInfo& process) {
             auto rules = std::make_shared<CryptominingProtection::Rules::Cfg::CryptominerRules>();
             rules->WaitForUserAction = true;
             rig.manager_.Update(nullptr, rules);
             rig.manager_.MarkSuspectedCryptominer(process, {12, "busyminer", true}, {});
         },
         "Add 7 suspected cryptominer busyminer"},
    };
    for (const NotedCase& row : cases) {
        for (const bool stops : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (stops ? "" : ", the stop fails"));
            Testing::ManagerRig rig;
            if (!stops) {
                rig.suspender_.refused = {"Suspend 7 whole"};
            }
            Lines seenAtNote;
            rig.record_->onAdd = [&](const ProcessInfo&) { seenAtNote = rig.sequence_.Lines(); };
            const ProcessInfo process = MakeProcess(7, L"C:\\Tools\\busyworker.exe", 0x7ffffff0);
            row.detect(rig, process);

            EXPECT_EQ(rig.record_->Calls(), stops ? Lines{row.noted} : (Lines{row.noted, "Remove 7"}));
            EXPECT_TRUE(std::find(seenAtNote.begin(), seenAtNote.end(), "Suspend 7 whole") == seenAtNote.end());
            const Lines lines = rig.sequence_.Lines();
            EXPECT_TRUE(std::find(lines.begin(), lines.end(), "Suspend 7 whole") != lines.end());
        }
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection::LeftSuspensionTests
