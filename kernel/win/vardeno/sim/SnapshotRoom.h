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
//   3. never those of a process whose files a restore is writing back now (RestoreBegins).
//
// A dropped copy leaves its record (ModifiedFileRecord): the file is still listed as changed, and
// a restore tells it as not restored (2), never as restored. Records of processes that have ended
// are kept up to kEndedRecordsKept per session; past that, those of the process that ended
// earliest are forgotten (with any copy they still held), and a listing or restore of such a
// process is answered 1168 (its records are gone) rather than as a process that changed nothing,
// for the last kForgottenKept processes forgotten.
//
//   session.room.Kept(actor, record.before);            // after the record was added
//   store.Take(file, snapshot, [&](SnapshotStore::Limit limit) { return session.room.DropOne(session, limit); });
//   SnapshotRoom::ProcessEnded(session, processId);     // its copies go first from now on
//
// Guarded by the session table's lock, as the session that holds it.

#include "kernel/win/vardeno/sim/SessionRecords.h"
#include "kernel/win/vardeno/sim/SnapshotStore.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>

namespace Morvane::Platform::DriverSim {

struct DriverSession;

class SnapshotRoom {
public:
    // Records of ended processes a session keeps (some 1 KB each), and how many forgotten
    // processes it still answers as forgotten (some 60 bytes each).
    static constexpr std::size_t kEndedRecordsKept = 16384;
    static constexpr std::size_t kForgottenKept = 16384;

    // How many copies went to make room, of ended and of running processes.
    struct Drops {
        std::uint64_t ofEnded = 0;
        std::uint64_t ofRunning = 0;
        std::uint64_t Total() const noexcept { return ofEnded + ofRunning; }
    };

    // A record with the snapshot was added at the end of the actor's records.
    void Kept(const Actor& actor, const Snapshot& snapshot);
    // Lets go one copy by the order above: false when none may go.
    bool DropOne(DriverSession& session, SnapshotStore::Limit limit);
    // The actor's records are about to be removed (request 20, a failed change): forget its state.
    void Removed(const Actor& actor);
    // The process has ended: its copies go before those of running processes, and its records
    // count toward the bound; those of the earliest ended processes are forgotten past it.
    static void ProcessEnded(DriverSession& session, std::uint64_t processId);
    // Whether the actor's records were forgotten to keep the bound.
    bool Forgotten(const Actor& actor) const { return forgotten_.contains(actor); }

    // A restore is writing the process's files back: none of its copies go until it ends.
    void RestoreBegins(std::uint64_t processId) { ++holdings_[Actor::Process(processId)].restores; }
    void RestoreEnds(std::uint64_t processId);

    // The copies dropped since the last call, and starts counting again.
    Drops TakeDrops() noexcept { return std::exchange(drops_, Drops{}); }
    std::size_t EndedRecords() const noexcept { return endedRecords_; }

private:
    struct Holding {
        std::uint32_t copies = 0;
        std::uint64_t bytes = 0;
        std::size_t next = 0;  // the first of its records that may still hold a copy
        std::uint64_t endedTurn = 0;  // 0 while it runs
        std::uint32_t restores = 0;
        std::size_t records = 0;  // counted toward endedRecords_ once it has ended
    };

    void Unrank(const Actor& actor, const Holding& holding);
    void Rank(const Actor& actor, const Holding& holding);
    bool DropOldestOf(DriverSession& session, const Actor& actor);
    void Forget(DriverSession& session, const Actor& actor);

    std::map<Actor, Holding> holdings_;
    std::uint64_t endTurns_ = 0;
    std::set<std::pair<std::uint64_t, Actor>> ended_;           // ended with records, earliest first
    std::set<std::pair<std::uint64_t, Actor>> endedWithCopies_;  // those that still hold copies
    std::set<std::pair<std::uint64_t, Actor>> runningByCopies_;
    std::set<std::pair<std::uint64_t, Actor>> runningByBytes_;
    std::size_t endedRecords_ = 0;
    std::deque<Actor> forgottenOrder_;
    std::set<Actor> forgotten_;
    Drops drops_;
};

}  // namespace Morvane::Platform::DriverSim
