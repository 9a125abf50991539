// What a session keeps of processes that have ended is bounded, however many ended: past the
// bound the records of those that ended earliest are forgotten, and known as forgotten.

#include "kernel/win/vardeno/sim/DriverSession.h"
#include "kernel/win/vardeno/sim/SnapshotRoom.h"

#include "common/testing/MadeUpPid.h"
#include "common/testing/ScopedMachineRoot.h"
#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

namespace Morvane::Platform::DriverSim {
namespace {

using Morvane::Testing::MadeUpPid;

Actor ShortLived(std::size_t i)
{
    return Actor::Process(MadeUpPid(static_cast<std::uint32_t>(1000 + i)));
}

// Records the file as the actor's, as a change that made it does: without a copy.
void Record(DriverSession& session, const Actor& actor, std::wstring path)
{
    ModifiedFileRecord record{std::move(path), u"\\Device\\HarddiskVolume2", {}, Snapshot{}};
    record.pathOnVolume = Platform::Text::WideToUtf16(record.dosPath.substr(std::min<std::size_t>(2, record.dosPath.size())));
    session.modifiedFiles[actor].push_back(std::move(record));
    SnapshotRoom::Kept(session, actor, session.modifiedFiles[actor].back());
}

TEST(SnapshotRoomTest, RecordsOfEndedProcessesAreBoundedEarliestEndedForgottenFirst)
{
    Morvane::Testing::ScopedMachineRoot root;
    DriverSession session(SessionId{}, {}, L"C:\\snapshots", root.Path() / "snapshots", SnapshotLimits{});
    const Actor running = Actor::Process(MadeUpPid(1));
    const std::size_t processes = SnapshotRoom::kEndedRecordsKept + 3;
    const auto record = [&session](const Actor& actor, std::wstring path) {
        // A file it made: a record without a copy, which nothing but the bound holds in check.
        Record(session, actor, std::move(path));
    };
    record(running, L"C:\\Data\\kept.txt");
    for (std::size_t i = 0; i < processes; ++i) {
        record(ShortLived(i), L"C:\\Data\\n" + std::to_wstring(i));
        session.writtenBack[ShortLived(i).id].insert(L"c:\\data\\n" + std::to_wstring(i));
        SnapshotRoom::ProcessEnded(session, ShortLived(i).id);
        ASSERT_LE(session.room.EndedRecords(), SnapshotRoom::kEndedRecordsKept) << i;
    }

    EXPECT_EQ(session.room.EndedRecords(), SnapshotRoom::kEndedRecordsKept);
    EXPECT_EQ(session.modifiedFiles.size(), SnapshotRoom::kEndedRecordsKept + 1) << "and the running one's";
    EXPECT_TRUE(session.modifiedFiles.contains(running));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(session.modifiedFiles.contains(ShortLived(i))) << i;
        EXPECT_FALSE(session.writtenBack.contains(ShortLived(i).id)) << i;
        EXPECT_TRUE(session.room.Forgotten(ShortLived(i))) << i;
    }
    EXPECT_TRUE(session.modifiedFiles.contains(ShortLived(3)));
    EXPECT_FALSE(session.room.Forgotten(ShortLived(3)));
    EXPECT_FALSE(session.room.Forgotten(Actor::Process(MadeUpPid(99)))) << "never met: it changed nothing";
}

// A process being restored is not forgotten: the next ended after it goes instead.
TEST(SnapshotRoomTest, AProcessBeingRestoredIsNotForgotten)
{
    Morvane::Testing::ScopedMachineRoot root;
    DriverSession session(SessionId{}, {}, L"C:\\snapshots", root.Path() / "snapshots", SnapshotLimits{});
    const std::size_t processes = SnapshotRoom::kEndedRecordsKept + 1;
    for (std::size_t i = 0; i < processes; ++i) {
        Record(session, ShortLived(i), L"C:\\Data\\f");
        if (i == 0) {
            session.room.RestoreBegins(ShortLived(0).id);
        }
        SnapshotRoom::ProcessEnded(session, ShortLived(i).id);
    }
    EXPECT_FALSE(session.room.Forgotten(ShortLived(0)));
    EXPECT_TRUE(session.room.Forgotten(ShortLived(1)));
    SnapshotRoom::RestoreEnds(session, ShortLived(0).id, SnapshotRoom::RestoreOutcome{});
    EXPECT_EQ(session.room.EndedRecords(), SnapshotRoom::kEndedRecordsKept);
}

// The bound is one of memory too, whatever the paths' length: of processes that each changed a
// file with a path of some 4,000 characters, kept in the forms a record keeps, far fewer than
// kEndedRecordsKept are kept, the earliest ended forgotten first.
TEST(SnapshotRoomTest, RecordsOfEndedProcessesWithLongPathsStayWithinTheMemoryBound)
{
    Morvane::Testing::ScopedMachineRoot root;
    DriverSession session(SessionId{}, {}, L"C:\\snapshots", root.Path() / "snapshots", SnapshotLimits{});
    std::wstring folder = L"C:\\Data";
    while (folder.size() < 3900) {
        folder += L"\\" + std::wstring(200, L'd');
    }
    const std::size_t processes = 2000;
    for (std::size_t i = 0; i < processes; ++i) {
        Record(session, ShortLived(i), folder + L"\\file" + std::to_wstring(i) + L".txt");
        SnapshotRoom::ProcessEnded(session, ShortLived(i).id);
        ASSERT_LE(session.room.EndedRecordMemory(), SnapshotRoom::kEndedRecordMemoryKept) << i;
    }

    const std::size_t kept = session.room.EndedRecords();
    EXPECT_LT(kept, processes / 2);
    EXPECT_EQ(session.modifiedFiles.size(), kept);
    // Each counted with its path in every form it keeps: some 10 bytes a character.
    EXPECT_GE(session.room.EndedRecordMemory() / kept, 10 * folder.size());
    EXPECT_TRUE(session.room.Forgotten(ShortLived(0)));
    EXPECT_TRUE(session.room.Forgotten(ShortLived(processes - kept - 1)));
    EXPECT_FALSE(session.room.Forgotten(ShortLived(processes - kept)));
    EXPECT_TRUE(session.modifiedFiles.contains(ShortLived(processes - 1)));
}

// A record added after the process's end was told (an act that began after it), or after its
// records were forgotten, counts with the ended processes' records.
TEST(SnapshotRoomTest, ARecordAddedAfterTheEndWasToldCountsAsAnEndedProcesss)
{
    Morvane::Testing::ScopedMachineRoot root;
    DriverSession session(SessionId{}, {}, L"C:\\snapshots", root.Path() / "snapshots", SnapshotLimits{});
    SnapshotRoom::ProcessEnded(session, ShortLived(0).id);
    Record(session, ShortLived(0), L"C:\\Data\\late");
    EXPECT_EQ(session.room.EndedRecords(), 1u);
    Record(session, ShortLived(1), L"C:\\Data\\running");
    EXPECT_EQ(session.room.EndedRecords(), 1u) << "a running process's is not";
    SnapshotRoom::ProcessEnded(session, ShortLived(1).id);
    EXPECT_EQ(session.room.EndedRecords(), 2u);
}

}  // namespace
}  // namespace Morvane::Platform::DriverSim
