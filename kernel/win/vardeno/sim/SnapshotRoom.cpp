/*
 * Counts the snapshot copies and change records each actor holds in a session, and chooses which
 * go when room runs short. Kept adds a record to its actor's holding; DropOne gives up a single
 * copy, while KeepBounds forgets ended processes whole. The ranks are keyed by the holdings' own
 * counts, so a ranked holding is changed between Unrank and Rank, or its old entry could not be
 * found again. RestoreOwed marks copies that must stay, and RestoreEnds releases those that were
 * written back.
 */
#include "kernel/win/vardeno/sim/SnapshotRoom.h"

#include "kernel/win/vardeno/sim/DriverSession.h"

#include <algorithm>

namespace Morvane::Platform::DriverSim {

namespace {

// What one record takes in memory: itself, its path in the forms it keeps (Windows, on its
// volume) and its copy's name, its folded key in the index of the actor's paths
// (DriverSession::modifiedPaths) with the index's node, and the allocator's share of each.
std::size_t RecordMemory(const ModifiedFileRecord& record)
{
    constexpr std::size_t kIndexNode = 64;
    constexpr std::size_t kAllocations = 5 * 16;
    // The capacity of dosPath stands for the record's own string and its size for the folded key
    // in the index: with size 20, capacity 31 and a 4-byte wchar_t, that is (31 + 20) * 4 = 204
    // bytes.
    return sizeof(ModifiedFileRecord) + (record.dosPath.capacity() + record.dosPath.size()) * sizeof(wchar_t) +
           (record.volumeName.capacity() + record.pathOnVolume.capacity()) * sizeof(char16_t) +
           record.before.copy.native().capacity() + kIndexNode + kAllocations;
}

// What a process with records takes besides them: its entries in the session's maps (its
// records, its index of paths) and in the room's.
constexpr std::size_t kProcessEntries = 512;

}  // namespace

// endedTurn selects the ranks and the free counts form the keys, so this must run while the
// holding still has the values it was ranked with. Erasing an entry that is not there does
// nothing, so an unranked holding may be passed too.
void SnapshotRoom::Unrank(const Actor& actor, const Holding& holding)
{
    if (holding.endedTurn != 0) {
        endedWithCopies_.erase({holding.endedTurn, actor});
    } else {
        runningByCopies_.erase({holding.FreeCopies(), actor});
        runningByBytes_.erase({holding.FreeBytes(), actor});
    }
}

void SnapshotRoom::Rank(const Actor& actor, const Holding& holding)
{
    if (holding.FreeCopies() == 0) {
        return;
    }
    if (holding.endedTurn != 0) {
        endedWithCopies_.insert({holding.endedTurn, actor});
    } else {
        runningByCopies_.insert({holding.FreeCopies(), actor});
        runningByBytes_.insert({holding.FreeBytes(), actor});
    }
}

// Adds the whole holding to the totals of the ended processes, so its records and memory must be
// up to date first. It must run once per holding, or the totals would count it twice.
void SnapshotRoom::CountAsEnded(const Actor& actor, Holding& holding, std::uint64_t turn)
{
    holding.endedTurn = turn;
    ended_.insert({turn, actor});
    endedRecords_ += holding.records;
    endedMemory_ += holding.memory;
}

void SnapshotRoom::Kept(DriverSession& session, const Actor& actor, const ModifiedFileRecord& record)
{
    SnapshotRoom& room = session.room;
    Holding& holding = room.holdings_[actor];
    room.forgotten_.erase(actor);
    room.Unrank(actor, holding);
    // The fixed cost of a process is charged with its first record only: a first record of 400
    // bytes adds 912, a second one of that size adds 400.
    const std::size_t memory = RecordMemory(record) + (holding.records == 0 ? kProcessEntries : 0);
    ++holding.records;
    holding.memory += memory;
    // A process already counted as ended adds just this record to the totals. One whose end was
    // only remembered adds its whole holding through CountAsEnded, which is why the counts are
    // raised above.
    if (holding.endedTurn != 0) {
        ++room.endedRecords_;
        room.endedMemory_ += memory;
    } else if (const auto turn = room.TakeRememberedEnd(actor)) {
        // Its end was told before this change was recorded: it is an ended process's change.
        room.CountAsEnded(actor, holding, *turn);
    }
    const Snapshot& snapshot = record.before;
    if (snapshot.HoldsCopy()) {
        ++holding.copies;
        holding.copyBytes += snapshot.size;
    } else if (snapshot.uncopied == Snapshot::Uncopied::TooLarge) {
        ++room.drops_.tooLarge;
    } else if (snapshot.uncopied == Snapshot::Uncopied::NoRoom) {
        ++room.drops_.noRoom;
    }
    room.Rank(actor, holding);
    // The actor is passed as the one to keep, so the record just added is not forgotten at once.
    if (holding.endedTurn != 0) {
        KeepBounds(session, actor);
    }
}

bool SnapshotRoom::DropOldestOf(DriverSession& session, const Actor& actor)
{
    Holding& holding = holdings_.at(actor);
    Unrank(actor, holding);
    const auto records = session.modifiedFiles.find(actor);
    if (records != session.modifiedFiles.end()) {
        // next is where the search for a copy to drop goes on, so earlier records are not looked
        // at again. If record 0 has no copy, 1 is kept for a restore and 2 is free, 2 is dropped
        // and next becomes 3.
        for (; holding.next < records->second.size(); ++holding.next) {
            ModifiedFileRecord& record = records->second[holding.next];
            Snapshot& before = record.before;
            if (!before.HoldsCopy() || record.keptForRestore) {
                continue;
            }
            // The store gets the snapshot while it still carries the name of its copy; the name is
            // cleared only afterwards.
            session.snapshots.Remove(before);
            before.dropped = true;
            before.copy.clear();
            ++holding.next;
            --holding.copies;
            holding.copyBytes -= std::min(holding.copyBytes, before.size);
            Rank(actor, holding);
            return true;
        }
    }
    // The holding is left unranked here, so the loop in DropOne cannot choose it again and moves
    // on to another.
    holding.copies = holding.keptCopies;  // none left to let go
    holding.copyBytes = holding.keptBytes;
    return false;
}

bool SnapshotRoom::DropOne(DriverSession& session, SnapshotStore::Limit limit)
{
    // Only the copies that may go are ranked; a holding found with none left leaves the ranks.
    for (;;) {
        const auto& running = limit == SnapshotStore::Limit::Files ? runningByCopies_ : runningByBytes_;
        const bool ofEnded = !endedWithCopies_.empty();
        if (!ofEnded && running.empty()) {
            return false;
        }
        // Copied, because DropOldestOf erases the rank entry it comes from. Ended processes go
        // first, by earliest turn: turn 4 before turn 9, however many copies each has. With none
        // ended, the largest running holder gives one up: 7 free copies before 3 when the limit is
        // on files.
        const Actor chosen = ofEnded ? endedWithCopies_.begin()->second : running.rbegin()->second;
        if (DropOldestOf(session, chosen)) {
            ++(ofEnded ? drops_.ofEnded : drops_.ofRunning);
            return true;
        }
    }
}

void SnapshotRoom::Removed(const Actor& actor)
{
    const auto found = holdings_.find(actor);
    if (found == holdings_.end()) {
        return;
    }
    Holding& holding = found->second;
    Unrank(actor, holding);
    // Read before the holding is reset or erased; RememberEnd needs it below.
    const std::uint64_t endedTurn = holding.endedTurn;
    if (endedTurn != 0) {
        ended_.erase({endedTurn, actor});
        endedRecords_ -= std::min(endedRecords_, holding.records);
        endedMemory_ -= std::min(endedMemory_, holding.memory);
    }
    // A restore still in progress keeps an otherwise empty holding, so that RestoreEnds finds the
    // count it has to lower.
    if (holding.restores != 0) {
        holding = Holding{.restores = holding.restores};
    } else {
        holdings_.erase(found);
    }
    // The end outlives the records: if the process has another change recorded, Kept finds this
    // turn and counts it as ended again.
    if (endedTurn != 0) {
        RememberEnd(actor, endedTurn);
    }
}

void SnapshotRoom::Forget(DriverSession& session, const Actor& actor)
{
    if (const auto records = session.modifiedFiles.find(actor); records != session.modifiedFiles.end()) {
        for (const ModifiedFileRecord& record : records->second) {
            session.snapshots.Remove(record.before);
        }
        session.modifiedFiles.erase(records);
    }
    session.modifiedPaths.erase(actor);
    if (actor.kind == Actor::Kind::Process) {
        session.writtenBack.erase(actor.id);
    }
    Removed(actor);
    if (forgotten_.insert(actor).second) {
        forgottenOrder_.push_back(actor);
    }
    while (forgottenOrder_.size() > kForgottenKept) {
        forgotten_.erase(forgottenOrder_.front());
        forgottenOrder_.pop_front();
    }
}

void SnapshotRoom::KeepBounds(DriverSession& session, const std::optional<Actor>& keep)
{
    SnapshotRoom& room = session.room;
    while (room.endedRecords_ > kEndedRecordsKept || room.endedMemory_ > kEndedRecordMemoryKept) {
        std::optional<Actor> earliest;
        for (const auto& [turn, candidate] : room.ended_) {
            // An empty keep equals no candidate, so nullopt spares nobody. The candidate is copied
            // out because Forget removes its entry from ended_; that also shrinks the set each
            // round, so the loop ends.
            if (candidate != keep && room.holdings_.at(candidate).MayGo()) {
                earliest = candidate;
                break;
            }
        }
        if (!earliest) {
            break;  // each is owed a restore or being restored: kept until then
        }
        room.Forget(session, *earliest);
    }
}

void SnapshotRoom::RememberEnd(const Actor& actor, std::uint64_t turn)
{
    // emplace leaves an existing entry alone: if turn 5 is remembered and the end is told again as
    // turn 6, 5 stays.
    if (!endsRemembered_.emplace(actor, turn).second) {
        return;
    }
    endsOrder_.emplace_back(actor, turn);
    while (endsOrder_.size() > kEndsRemembered) {
        const auto& [earliest, itsTurn] = endsOrder_.front();
        // Taken since and remembered again: a later entry of the order stands for it.
        if (const auto found = endsRemembered_.find(earliest); found != endsRemembered_.end() && found->second == itsTurn) {
            endsRemembered_.erase(found);
        }
        endsOrder_.pop_front();
    }
}

std::optional<std::uint64_t> SnapshotRoom::TakeRememberedEnd(const Actor& actor)
{
    const auto found = endsRemembered_.find(actor);
    if (found == endsRemembered_.end()) {
        return std::nullopt;
    }
    const std::uint64_t turn = found->second;
    endsRemembered_.erase(found);
    return turn;
}

void SnapshotRoom::ProcessEnded(DriverSession& session, std::uint64_t processId)
{
    SnapshotRoom& room = session.room;
    const Actor actor = Actor::Process(processId);
    const auto found = room.holdings_.find(actor);
    if (found != room.holdings_.end() && found->second.endedTurn != 0) {
        return;  // told already
    }
    // Zero in endedTurn means not ended, so the counter is raised before its value is used.
    const std::uint64_t turn = ++room.endTurns_;
    // A holding can exist without records, made by RestoreBegins just to count restores.
    if (found == room.holdings_.end() || found->second.records == 0) {
        room.RememberEnd(actor, turn);
        return;
    }
    Holding& holding = found->second;
    // The order moves the holding from the running ranks to the ended one, since Unrank and Rank
    // both go by endedTurn.
    room.Unrank(actor, holding);
    room.CountAsEnded(actor, holding, turn);
    room.Rank(actor, holding);
    KeepBounds(session, std::nullopt);
}

void SnapshotRoom::RestoreOwed(DriverSession& session, const Actor& actor)
{
    SnapshotRoom& room = session.room;
    const auto found = room.holdings_.find(actor);
    const auto records = session.modifiedFiles.find(actor);
    if (actor.kind != Actor::Kind::Process || found == room.holdings_.end() || found->second.records == 0 ||
        records == session.modifiedFiles.end()) {
        return;
    }
    Holding& holding = found->second;
    room.Unrank(actor, holding);
    holding.restoreOwed = true;
    // What it changed up to now; a change after this is kept once it is listed again.
    for (; holding.listed < records->second.size(); ++holding.listed) {
        // listed makes repeated calls cheap: after a call that saw 3 records, a call with 5 looks
        // only at records 3 and 4.
        ModifiedFileRecord& record = records->second[holding.listed];
        if (record.before.HoldsCopy() && !record.keptForRestore) {
            record.keptForRestore = true;
            ++holding.keptCopies;
            holding.keptBytes += record.before.size;
        }
    }
    room.Rank(actor, holding);
}

std::size_t SnapshotRoom::KeptForRestore(const Actor& actor) const
{
    const auto found = holdings_.find(actor);
    return found == holdings_.end() ? 0 : found->second.keptCopies;
}

SnapshotRoom::Drops SnapshotRoom::TakeDrops()
{
    // The counters start again from zero, so each call reports what was dropped since the one
    // before.
    Drops drops = std::exchange(drops_, Drops{});
    if (drops.noRoom == 0) {
        return drops;
    }
    constexpr std::size_t kHoldersNamed = 3;
    for (const auto& [actor, holding] : holdings_) {
        if (holding.keptCopies != 0) {
            drops.keptBy.emplace_back(actor, holding.keptCopies);
        }
    }
    // Limited to the number of holders, so the iterator stays in range. Holders with 1, 9, 4, 7
    // and 2 kept copies come out as 9, 7, 4.
    const auto most = drops.keptBy.begin() + static_cast<std::ptrdiff_t>(std::min(kHoldersNamed, drops.keptBy.size()));
    std::partial_sort(drops.keptBy.begin(), most, drops.keptBy.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second; });
    drops.keptBy.erase(most, drops.keptBy.end());
    return drops;
}

bool SnapshotRoom::IsRestoreOwed(const Actor& actor) const
{
    const auto found = holdings_.find(actor);
    return found != holdings_.end() && found->second.restoreOwed;
}

void SnapshotRoom::RestoreBegins(std::uint64_t processId)
{
    const Actor actor = Actor::Process(processId);
    // Creates an empty holding for a process that has none, so that the restore can be counted.
    Holding& holding = holdings_[actor];
    Unrank(actor, holding);
    ++holding.restores;
}

void SnapshotRoom::RestoreEnds(DriverSession& session, std::uint64_t processId, const RestoreOutcome& outcome)
{
    SnapshotRoom& room = session.room;
    const Actor actor = Actor::Process(processId);
    const auto found = room.holdings_.find(actor);
    if (found == room.holdings_.end() || found->second.restores == 0) {
        return;
    }
    Holding& holding = found->second;
    // Restores of one process may overlap: with two running, the first end only lowers the count
    // to 1, and the marks are settled by the last.
    if (--holding.restores != 0) {
        return;
    }
    // What it wrote back is no longer kept; what it did not stays kept for the next restore.
    if (const auto records = session.modifiedFiles.find(actor); records != session.modifiedFiles.end()) {
        // Records added since the restore took its list are left alone: if it covered 4 and there
        // are 6 now, only 0 to 3 are examined. The smaller number also holds when records were
        // forgotten meanwhile.
        const std::size_t covered = std::min(outcome.records, records->second.size());
        for (std::size_t i = 0; i < covered; ++i) {
            ModifiedFileRecord& record = records->second[i];
            if (record.keptForRestore && !outcome.notBack.contains(RecordKey(record.dosPath))) {
                record.keptForRestore = false;
                --holding.keptCopies;
                holding.keptBytes -= std::min(holding.keptBytes, record.before.size);
            }
        }
    }
    holding.restoreOwed = holding.keptCopies != 0;
    // The next listing marks again what the process changes since, its restored files included.
    holding.listed = 0;
    // Copies released above may lie before the point DropOldestOf had reached, having been passed
    // over while they were kept, so its search starts again.
    holding.next = 0;
    if (holding.records == 0) {
        room.holdings_.erase(found);
        return;
    }
    room.Rank(actor, holding);
    // An ended process that its restore held back may be free to go now, so the bounds are checked
    // again.
    KeepBounds(session, std::nullopt);
}

}  // namespace Morvane::Platform::DriverSim
