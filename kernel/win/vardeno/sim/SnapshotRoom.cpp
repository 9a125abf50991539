#include "kernel/win/vardeno/sim/SnapshotRoom.h"

#include "kernel/win/vardeno/sim/DriverSession.h"

#include <algorithm>
#include <optional>

namespace Morvane::Platform::DriverSim {

void SnapshotRoom::Unrank(const Actor& actor, const Holding& holding)
{
    if (holding.endedTurn != 0) {
        endedWithCopies_.erase({holding.endedTurn, actor});
    } else {
        runningByCopies_.erase({holding.copies, actor});
        runningByBytes_.erase({holding.bytes, actor});
    }
}

void SnapshotRoom::Rank(const Actor& actor, const Holding& holding)
{
    if (holding.copies == 0) {
        return;
    }
    if (holding.endedTurn != 0) {
        endedWithCopies_.insert({holding.endedTurn, actor});
    } else {
        runningByCopies_.insert({holding.copies, actor});
        runningByBytes_.insert({holding.bytes, actor});
    }
}

void SnapshotRoom::Kept(const Actor& actor, const Snapshot& snapshot)
{
    Holding& holding = holdings_[actor];
    forgotten_.erase(actor);
    ++holding.records;
    if (holding.endedTurn != 0) {
        ++endedRecords_;
    }
    if (!snapshot.HoldsCopy()) {
        return;
    }
    Unrank(actor, holding);
    ++holding.copies;
    holding.bytes += snapshot.size;
    Rank(actor, holding);
}

bool SnapshotRoom::DropOldestOf(DriverSession& session, const Actor& actor)
{
    Holding& holding = holdings_.at(actor);
    Unrank(actor, holding);
    const auto records = session.modifiedFiles.find(actor);
    if (records != session.modifiedFiles.end()) {
        for (; holding.next < records->second.size(); ++holding.next) {
            Snapshot& before = records->second[holding.next].before;
            if (!before.HoldsCopy()) {
                continue;
            }
            session.snapshots.Remove(before);
            before.dropped = true;
            before.copy.clear();
            ++holding.next;
            --holding.copies;
            holding.bytes -= std::min(holding.bytes, before.size);
            Rank(actor, holding);
            return true;
        }
    }
    holding.copies = 0;  // none left to let go
    holding.bytes = 0;
    return false;
}

bool SnapshotRoom::DropOne(DriverSession& session, SnapshotStore::Limit limit)
{
    for (bool dropped = false; !dropped;) {
        std::optional<Actor> chosen;
        bool ofEnded = false;
        for (const auto& [turn, actor] : endedWithCopies_) {
            if (holdings_.at(actor).restores == 0) {
                chosen = actor;
                ofEnded = true;
                break;
            }
        }
        const auto& running = limit == SnapshotStore::Limit::Files ? runningByCopies_ : runningByBytes_;
        for (auto entry = running.rbegin(); !chosen && entry != running.rend(); ++entry) {
            if (holdings_.at(entry->second).restores == 0) {
                chosen = entry->second;
            }
        }
        if (!chosen) {
            return false;
        }
        dropped = DropOldestOf(session, *chosen);
        if (dropped) {
            ++(ofEnded ? drops_.ofEnded : drops_.ofRunning);
        }
    }
    return true;
}

void SnapshotRoom::Removed(const Actor& actor)
{
    const auto found = holdings_.find(actor);
    if (found == holdings_.end()) {
        return;
    }
    Holding& holding = found->second;
    Unrank(actor, holding);
    if (holding.endedTurn != 0) {
        ended_.erase({holding.endedTurn, actor});
        endedRecords_ -= std::min(endedRecords_, holding.records);
    }
    if (holding.restores != 0) {
        holding = Holding{.restores = holding.restores};
    } else {
        holdings_.erase(found);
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

void SnapshotRoom::ProcessEnded(DriverSession& session, std::uint64_t processId)
{
    SnapshotRoom& room = session.room;
    const Actor actor = Actor::Process(processId);
    const auto found = room.holdings_.find(actor);
    if (found == room.holdings_.end() || found->second.endedTurn != 0 || found->second.records == 0) {
        return;
    }
    Holding& holding = found->second;
    room.Unrank(actor, holding);
    holding.endedTurn = ++room.endTurns_;
    room.Rank(actor, holding);
    room.ended_.insert({holding.endedTurn, actor});
    room.endedRecords_ += holding.records;
    while (room.endedRecords_ > kEndedRecordsKept) {
        std::optional<Actor> earliest;
        for (const auto& [turn, candidate] : room.ended_) {
            if (room.holdings_.at(candidate).restores == 0) {
                earliest = candidate;
                break;
            }
        }
        if (!earliest) {
            break;  // every one is being restored: kept until the restores end
        }
        room.Forget(session, *earliest);
    }
}

void SnapshotRoom::RestoreEnds(std::uint64_t processId)
{
    const auto found = holdings_.find(Actor::Process(processId));
    if (found == holdings_.end() || found->second.restores == 0) {
        return;
    }
    if (--found->second.restores == 0 && found->second.records == 0) {
        holdings_.erase(found);
    }
}

}  // namespace Morvane::Platform::DriverSim
