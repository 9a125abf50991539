#include "detection/tests/ManagerFixture.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using Testing::DocumentFlags;
using Testing::MakeProcess;
using Lines = std::vector<std::string>;
using InternalId = Common::ProcessID<Common::InternalTag>;

const FileIOContextFlags Untrusted(FileIOContext::UntrustedProcess);
const FileIOContextFlags Injected(FileIOContext::InjectedCode);

class SuspiciousProcessManagerTest : public Testing::ManagerFixture {};

TEST_F(SuspiciousProcessManagerTest, AnImageTheCloudKnowsIsTrustedResumedAndRecordedWithoutAlert)
{
    Configure({std::nullopt, true, true});
    cloud_.cloud.AnswerAtOnce(std::nullopt);
    const ProcessInfo process = MakeProcess(7);

    manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
    EXPECT_EQ(sequence_.Lines(), (Lines{"Suspend 7 whole", "AddRestorationProcess 7", "CheckProcess " + ImageHashHex()}));
    EXPECT_TRUE(log_.Contains("Posting request to cloud white list for process [7 (internal), 4007 (system-wide), \"C:\\Tools\\busyworker.exe\"] "
                              "with a process hash: <" + ImageHashHex() + ">"));
    EXPECT_EQ(hashes_->Calls(), (Lines{"Sha256 C:\\Tools\\busyworker.exe 32768"}));

    // The answer only posts; the decision runs on the service executor.
    sequence_.Clear();
    ASSERT_TRUE(cloud_.cloud.Answer(true));
    EXPECT_TRUE(log_.Contains("Process [7 (internal), 4007 (system-wide), \"C:\\Tools\\busyworker.exe\"] is found in the cloud white list."));
    EXPECT_TRUE(sequence_.Lines().empty());
    EXPECT_EQ(executor_.RunPending(), 1);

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
    EXPECT_EQ(lines[0], "AddRestorationProcess 7");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Terminate 7"), lines.end());
}

TEST_F(SuspiciousProcessManagerTest, AnImageThatCannotBeHashedIsDecidedAtOnceWithoutCloudQuery)
{
    hashes_->sha256 = boost::none;
    // No such process: impersonating its user fails.
    const ProcessInfo process = MakeProcess(7, L"C:\\Tools\\busyworker.exe", 0x7ffffff0);
    manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::Rename, std::nullopt, 10);
    EXPECT_TRUE(log_.Contains("Calculating of hash through impersonation for Process [7 (internal), 2147483632 (system-wide), "
                              "\"C:\\Tools\\busyworker.exe\"]"));
    EXPECT_TRUE(log_.Contains("Failed to calculate hash through impersonation"));
    EXPECT_TRUE(cloud_.cloud.Calls().empty());
    EXPECT_EQ(executor_.RunPending(), 0);
    EXPECT_EQ(sequence_.Lines().back(), "RegisterSendRealTimeEvent 0");
}

TEST_F(SuspiciousProcessManagerTest, AnInjectedCodeDetectionSuspendsOnlyTheInjectedThreadsAndNeverMarks)
{
    const ProcessInfo process = MakeProcess(7);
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

TEST_F(SuspiciousProcessManagerTest, AnInjectedCodeDetectionOfABlackListedImageTerminatesOnlyTheInjectedThreads)
{
    auto document = Document({std::nullopt, true, true});
    document->ThreadInjection.BlackList.push_back(Testing::LocalPathOf("C:\\Tools\\busy*.exe"));
    manager_.Update(nullptr, document);

    const ProcessInfo process = MakeProcess(7);
    manager_.MarkSuspiciousProcess(process, Injected, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    EXPECT_EQ(sequence_.Lines(), (Lines{"TerminateInjectedThreads 7"}));
    EXPECT_TRUE(log_.Contains("Process [7 (internal), 4007 (system-wide), \"C:\\Tools\\busyworker.exe\"] is found in thread injection process "
                              "black list.         Process is not marked as suspicious and suspicious threads within "
                              "process is terminated"));
    EXPECT_FALSE(manager_.IsSuspiciousProcess(process));

    // A process that is not on the list goes the whole way; an empty document keeps the list.
    manager_.Update(nullptr, std::shared_ptr<Protection::Cfg::FileProtection>());
    sequence_.Clear();
    manager_.MarkSuspiciousProcess(process, Injected, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    EXPECT_EQ(sequence_.Lines(), (Lines{"TerminateInjectedThreads 7"}));
    sequence_.Clear();
    manager_.MarkSuspiciousProcess(MakeProcess(8, L"C:\\Tools\\other.exe"), Injected, DetectionEventKind::DataChange,
                                   HeuristicType::Mime, 10);
    EXPECT_EQ(sequence_.Lines().front(), "Suspend 8 injected");
}

TEST_F(SuspiciousProcessManagerTest, ASecondMarkOfAProcessWarnsAndDoesNothingElse)
{
    const ProcessInfo process = MakeProcess(7);
    manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::DataChange, HeuristicType::Extension, 10);
    sequence_.Clear();
    manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    EXPECT_TRUE(sequence_.Lines().empty());
    EXPECT_TRUE(log_.Contains("Process [7 (internal), 4007 (system-wide), \"C:\\Tools\\busyworker.exe\"] is already marked as suspicious"));
    executor_.RunPending();
    EXPECT_EQ(manager_.FindSuspiciousProcess(process), HeuristicType::Extension);
}

TEST_F(SuspiciousProcessManagerTest, UnmarkingAnAbsentEntryWarnsAndChangesNothing)
{
    const ProcessInfo process = MakeProcess(7);
    manager_.UnmarkSuspiciousProcess(process);
    manager_.UnmarkSuspectedCryptominer(process);
    manager_.UnmarkArchiveAccessor(process);
    manager_.UnmarkSuspiciousConnection(Testing::MakeConnection(9));
    const std::string text = "[7 (internal), 4007 (system-wide), \"C:\\Tools\\busyworker.exe\"]";
    EXPECT_EQ(log_.Messages(),
              (Lines{"Can't remove suspicious process " + text + " since it's not marked as suspicious",
                     "Can't remove suspected cryptominer " + text + " since it's not marked as cryptominer",
                     "Can't remove suspicious Morvane archive file accessed process " + text +
                         " since it's not marked as having accessed Morvane archive file"}));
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
    manager_.ForgetProcess(ended);
    manager_.ForgetProcess(MakeProcess(99));  // in no set: nothing changes
    clock_.Advance(std::chrono::minutes(10));
    manager_.ForgetProcess(endedLater);

    // The largest interval erases nothing.
    manager_.RemoveDeadProcesses(std::numeric_limits<std::uint32_t>::max());
    EXPECT_TRUE(log_.Contains("Removing dead suspicious process from suspicious process caches..."));
    EXPECT_TRUE(manager_.IsSuspiciousProcess(ended));
    EXPECT_TRUE(manager_.IsSuspiciousProcess(endedLater));

    manager_.RemoveDeadProcesses(10);
    EXPECT_FALSE(manager_.IsSuspiciousProcess(ended));
    EXPECT_TRUE(manager_.IsSuspiciousProcess(endedLater));

    // A second ForgetProcess moves the time; 0 erases every ended entry and no live one.
    manager_.ForgetProcess(endedLater);
    manager_.RemoveDeadProcesses(0);
    EXPECT_FALSE(manager_.IsSuspiciousProcess(endedLater));
    EXPECT_TRUE(manager_.IsSuspiciousProcess(live));

    // The archive set went the same way: the live accessor is still marked, the others not.
    log_.Clear();
    manager_.MarkArchiveAccessor(live, L"C:\\Backup\\a.mbk");
    manager_.MarkArchiveAccessor(ended, L"C:\\Backup\\a.mbk");
    EXPECT_TRUE(log_.ContainsSubstring("[7 (internal), 4007 (system-wide), \"C:\\Tools\\busyworker.exe\"] is already marked as having accessed"));
    EXPECT_FALSE(log_.ContainsSubstring("[8 (internal), 4008 (system-wide), \"C:\\Tools\\busyworker.exe\"] is already marked"));
}

TEST_F(SuspiciousProcessManagerTest, SessionDeletionEmptiesTheProcessSetsAndKeepsConnections)
{
    const ProcessInfo process = MakeProcess(7);
    manager_.MarkSuspiciousProcess(process, Untrusted, DetectionEventKind::DataChange, std::nullopt, 10);
    manager_.MarkSuspiciousConnection(Testing::MakeConnection(9), DetectionEventKind::DataChange,
                                      std::nullopt, 10);
    manager_.OnSessionDeleted();
    EXPECT_TRUE(log_.Contains("Session deleted, clearing suspicious processes."));
    EXPECT_FALSE(manager_.IsSuspiciousProcess(process));
    EXPECT_TRUE(manager_.IsSuspiciousConnection(Testing::MakeConnection(9)));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
