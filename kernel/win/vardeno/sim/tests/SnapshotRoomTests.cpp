// What a session keeps of processes that have ended is bounded, however many ended: past the
// bound the records of those that ended earliest are forgotten, and known as forgotten.

#include "kernel/win/vardeno/sim/DriverSession.h"
#include "kernel/win/vardeno/sim/SnapshotRoom.h"

#include "common/testing/MadeUpPid.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

namespace Morvane::Platform::DriverSim {
namespace {

using Morvane::Testing::MadeUpPid;

Actor ShortLived(std::size_t i)
{
    return Actor::Process(MadeUpPid(static_cast<std::uint32_t>(1000 + i)));
}

TEST(SnapshotRoomTest, RecordsOfEndedProcessesAreBoundedEarliestEndedForgottenFirst)
{
    Morvane::Testing::ScopedMachineRoot root;
    DriverSession session(SessionId{}, {}, L"C:\\snapshots", root.Path() / "snapshots", SnapshotLimits{});
    const Actor running = Actor::Process(MadeUpPid(1));
    const std::size_t processes = SnapshotRoom::kEndedRecordsKept + 3;
    const auto record = [&session](const Actor& actor, std::wstring path) {
        // A file it made: a record without a copy, which nothing but the bound holds in check.
        session.modifiedFiles[actor].push_back(ModifiedFileRecord{std::move(path), {}, {}, {}, Snapshot{}});
        session.room.Kept(actor, Snapshot{});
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
        session.modifiedFiles[ShortLived(i)].push_back(ModifiedFileRecord{L"C:\\Data\\f", {}, {}, {}, Snapshot{}});
        session.room.Kept(ShortLived(i), Snapshot{});
        if (i == 0) {
            session.room.RestoreBegins(ShortLived(0).id);
        }
        SnapshotRoom::ProcessEnded(session, ShortLived(i).id);
    }
    EXPECT_FALSE(session.room.Forgotten(ShortLived(0)));
    EXPECT_TRUE(session.room.Forgotten(ShortLived(1)));
    session.room.RestoreEnds(ShortLived(0).id);
    EXPECT_EQ(session.room.EndedRecords(), SnapshotRoom::kEndedRecordsKept);
}

}  // namespace
}  // namespace Morvane::Platform::DriverSim
