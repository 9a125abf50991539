#pragma once

// Which snapshot copies a session lets go when its store is at its limits (SnapshotStore.h: the
// number of files, the storage size), and how much it keeps of the processes that have ended.
// A store at its limits makes room for the new copy rather than refuse the change:
//
//   1. the copies of the processes that ended longest ago go first, each one's oldest first;
//   2. then those of the running processes (and connections): always from the one that holds the
//      most (copies at the file limit, bytes at the size limit), its oldest first, so that each
//      one's most recent changes are the last of it to go, and a process that makes many changes
//      pays for them with its own earlier copies, not with another's;
//   3. never the copies a restore is owed: those of the files a process had changed when the
//      service last asked for its changed files (request 10 or 11: it does so when it detects a
//      process, before it holds or ends it, and before each restore), until a restore has written
//      them back (request 9) or the service cleans the process's records up (request 20, which it
//      sends whenever a detection leaves its hands without a restore to come), however long that
//      takes and whether the process runs, is held or has ended meanwhile. A file the restore could
//      not write back stays kept for the next one. What the process changes after that listing is
//      ordered as any process's (1, 2) until the service lists its files again; nor the copies of a
//      process whose files a restore is writing back now.
//
// When only such copies are left, the new change is made without a copy (Snapshot::uncopied), as
// is a change of a file larger than the session's largest copy or than the whole storage: the
// change is told like any other, and a restore tells its file as not restored (2). A dropped copy
// leaves its record (ModifiedFileRecord) too: the file is still listed as changed, never told as
// restored.
//
// Records of processes that have ended are kept up to kEndedRecordsKept per session and up to
// kEndedRecordMemoryKept bytes of memory (their paths in the forms a record keeps, and their
// entries in the index of paths), whatever the paths' length; past either, those of the process
// that ended earliest are forgotten (with any copy they still held), never those of a process a
// restore is owed to or is writing back, and a listing or restore of a forgotten process is
// answered 1168 (its records are gone) rather than as a process that changed nothing, for the
// last kForgottenKept processes forgotten. A change recorded for a process after its end was told
// (an act that began after it) counts with the ended process: its copy is ordered, and its record
// bounded, as theirs.
//
//   SnapshotRoom::Kept(session, actor, record);         // after the record was added
//   store.Take(file, snapshot, [&](SnapshotStore::Limit limit) { return session.room.DropOne(session, limit); });
//   SnapshotRoom::ProcessEnded(session, processId);     // its copies go first from now on
//   SnapshotRoom::RestoreOwed(session, actor);          // the service listed its files: kept
//   SnapshotRoom::RestoreEnds(session, processId, {records, notBack});  // kept: those not written back
//
// Guarded by the session table's lock, as the session that holds it.

#include "kernel/win/vardeno/sim/SessionRecords.h"
#include "kernel/win/vardeno/sim/SnapshotStore.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Platform::DriverSim {

struct DriverSession;

class SnapshotRoom {
public:
    // Records of ended processes a session keeps (some 1 KB each with short paths), the memory
    // they may take, how many forgotten processes it still answers as forgotten (some 60 bytes
    // each), and how many ends of processes that held no records it remembers (some 80 bytes
    // each), for a change recorded after the end.
    static constexpr std::size_t kEndedRecordsKept = 16384;
    static constexpr std::size_t kEndedRecordMemoryKept = std::size_t{32} << 20;
    static constexpr std::size_t kForgottenKept = 16384;
    static constexpr std::size_t kEndsRemembered = 16384;

    // How many copies went to make room, of ended and of running processes; how many changes
    // were made without a copy, as too large for the store or for want of a copy that may go.
    struct Drops {
        std::uint64_t ofEnded = 0;
        std::uint64_t ofRunning = 0;
        std::uint64_t tooLarge = 0;
        std::uint64_t noRoom = 0;
        // With noRoom: the processes that hold the most copies kept for a restore, with how many.
        std::vector<std::pair<Actor, std::uint32_t>> keptBy;
        std::uint64_t Dropped() const noexcept { return ofEnded + ofRunning; }
        std::uint64_t Uncopied() const noexcept { return tooLarge + noRoom; }
        std::uint64_t Total() const noexcept { return Dropped() + Uncopied(); }
    };

    // The record was added at the end of the actor's records. Records of ended processes past
    // the bounds are forgotten, never the actor's own.
    static void Kept(DriverSession& session, const Actor& actor, const ModifiedFileRecord& record);
    // Lets go one copy by the order above: false when none may go.
    bool DropOne(DriverSession& session, SnapshotStore::Limit limit);
    // The actor's records are about to be removed (request 20, the bound): forget its state, a
    // restore owed to it included.
    void Removed(const Actor& actor);
    // The process has ended: its copies go before those of running processes, and its records
    // count toward the bounds; those of the earliest ended processes are forgotten past them.
    static void ProcessEnded(DriverSession& session, std::uint64_t processId);
    // Whether the actor's records were forgotten to keep the bound.
    bool Forgotten(const Actor& actor) const { return forgotten_.contains(actor); }

    // The service asked for the files the process changed: a restore is owed to it, and the
    // copies of the files it has changed so far and its records stay until a restore has written
    // them back or they are cleaned up (nothing for a process with no records, nor for a
    // connection, which no request restores). Its later changes are not kept until it is asked
    // about again.
    static void RestoreOwed(DriverSession& session, const Actor& actor);
    bool IsRestoreOwed(const Actor& actor) const;
    // How many of its copies are kept for a restore.
    std::size_t KeptForRestore(const Actor& actor) const;
    // What one restore of a process wrote back: its first `records` records as they were when it
    // began, but for those whose paths (RecordKey) are in notBack.
    struct RestoreOutcome {
        std::size_t records = 0;
        std::set<std::wstring> notBack;
    };
    // A restore is writing the process's files back: none of its copies go until it ends. Its end
    // settles what was owed to the process: what it wrote back is no longer kept for a restore;
    // what it did not stays kept, and the process owed, until the next restore or clean-up.
    void RestoreBegins(std::uint64_t processId);
    static void RestoreEnds(DriverSession& session, std::uint64_t processId, const RestoreOutcome& outcome);

    // The copies dropped since the last call, and starts counting again.
    Drops TakeDrops();
    std::size_t EndedRecords() const noexcept { return endedRecords_; }
    // The memory the ended processes' records take, as the bound counts it.
    std::size_t EndedRecordMemory() const noexcept { return endedMemory_; }

private:
    struct Holding {
        std::uint32_t copies = 0;
        std::uint64_t copyBytes = 0;
        std::uint32_t keptCopies = 0;  // of copies, those kept for a restore
        std::uint64_t keptBytes = 0;
        std::size_t next = 0;  // the first of its records that may still hold a copy that may go
        std::size_t listed = 0;  // its first records, those the service's listings marked
        std::uint64_t endedTurn = 0;  // 0 while it runs
        std::uint32_t restores = 0;
        bool restoreOwed = false;
        std::size_t records = 0;  // counted toward endedRecords_ once it has ended
        std::size_t memory = 0;   // of its records, counted toward endedMemory_ once it has ended

        // How many of its copies may go to make room, and their bytes.
        std::uint32_t FreeCopies() const noexcept { return restores == 0 ? copies - keptCopies : 0; }
        std::uint64_t FreeBytes() const noexcept { return restores == 0 ? copyBytes - keptBytes : 0; }
        // Whether its records may be forgotten to keep the bounds.
        bool MayGo() const noexcept { return restores == 0 && !restoreOwed; }
    };

    void Unrank(const Actor& actor, const Holding& holding);
    void Rank(const Actor& actor, const Holding& holding);
    bool DropOldestOf(DriverSession& session, const Actor& actor);
    void Forget(DriverSession& session, const Actor& actor);
    // Forgets the records of the earliest ended processes that may go, but keep's, while the
    // ended processes' records pass a bound.
    static void KeepBounds(DriverSession& session, const std::optional<Actor>& keep);
    // Counts the process's records as an ended one's from the turn of its end.
    void CountAsEnded(const Actor& actor, Holding& holding, std::uint64_t turn);
    // The end of a process that holds no records, for a change recorded after it.
    void RememberEnd(const Actor& actor, std::uint64_t turn);
    std::optional<std::uint64_t> TakeRememberedEnd(const Actor& actor);

    std::map<Actor, Holding> holdings_;
    std::uint64_t endTurns_ = 0;
    std::set<std::pair<std::uint64_t, Actor>> ended_;           // ended with records, earliest first
    // Those whose copies may go (Holding::MayGo) and that still hold some.
    std::set<std::pair<std::uint64_t, Actor>> endedWithCopies_;
    std::set<std::pair<std::uint64_t, Actor>> runningByCopies_;
    std::set<std::pair<std::uint64_t, Actor>> runningByBytes_;
    std::size_t endedRecords_ = 0;
    std::size_t endedMemory_ = 0;
    std::deque<Actor> forgottenOrder_;
    std::set<Actor> forgotten_;
    std::map<Actor, std::uint64_t> endsRemembered_;  // by the turn of the end
    std::deque<std::pair<Actor, std::uint64_t>> endsOrder_;
    Drops drops_;
};

}  // namespace Morvane::Platform::DriverSim
