/*
 * Turns the file events of processes and connections into calls of the heuristics and reports an
 * accessor to the manager as soon as one of them fires. Each event finds or makes the accessor's
 * state, pairs old with new file content where needed, and asks the heuristics in order.
 * Afterwards the bounds are applied: passed windows are cleared, then states or stored contents
 * are dropped, those of ended processes and the least recently active first. Running and ended
 * process states are charged to separate byte accounts, while file contents of all states count
 * into one total. Bounds may erase states, so they come after the last use of a state.
 */
#include "detection/HeuristicsEngine.h"

#include "common/logging/Logger.h"
#include "common/process/FreedMemory.h"
#include "common/time/SettingDuration.h"
#include "common/windows/QuotedUtf8.h"
#include "config/settings/FileProtection.h"

#include <algorithm>
#include <chrono>
#include <tuple>

namespace Morvane::Dravik::Tervalis::Detection {

using Common::Windows::QuotedForLog;

// The clock, the process collection and the manager are kept as references and must outlive the
// engine. The heuristics belong to it, and their order in the vector is the order in which they
// are asked.
HeuristicsEngine::HeuristicsEngine(const Common::ClockInterface& clock,
                                   Protection::ProcessInfoCollectionInterface& processes,
                                   SuspiciousProcessManagerInterface& manager,
                                   std::shared_ptr<Protection::SignatureVerifierInterface> signatureVerifier,
                                   std::vector<std::unique_ptr<HeuristicInterface>> heuristics)
    : heuristics_(std::move(heuristics)), clock_(clock), processes_(processes), manager_(manager),
      signatureVerifier_(std::move(signatureVerifier))
{
}

// Times are kept as plain nanosecond counts, so that they can be subtracted, compared and used in
// the key of endedStates_.
std::int64_t HeuristicsEngine::Now() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

// Takes the thresholds from a settings document; a null document leaves the earlier values in
// force. The limits are static members of the state types, so a new value also applies to the
// states that already exist.
void HeuristicsEngine::SetConfiguration(std::shared_ptr<const Protection::Cfg::FileProtection> document)
{
    if (!document) {
        return;
    }
    const auto& heuristics = document->Heuristics;
    // A window of 0 would start anew at every event, so that no count ever reached its threshold.
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(
                            Common::SettingDuration("AccessTimeIntervalSeconds", heuristics.AccessTimeIntervalSeconds,
                                                    std::chrono::seconds(1), std::chrono::seconds(1)))
                            .count();
    // The pointer parameter only selects the accessor type and is never followed, which is why
    // null pointers are passed below. Process and connection states have separate statics, so both
    // must be stored. Relaxed order is enough because each value is read on its own and guards no
    // other data.
    const auto store = [&heuristics, window]<class Accessor>(HeuristicsState<Accessor>*) {
        using State = HeuristicsState<Accessor>;
        State::AccessTimeIntervalSeconds.store(static_cast<std::uint64_t>(window), std::memory_order_relaxed);
        State::FileCreateDeleteThresholdCount.store(heuristics.FileCreateDeleteThresholdCount,
                                                    std::memory_order_relaxed);
        State::MaxAllowedChangeCount.store(heuristics.MaxAllowedChangeCount, std::memory_order_relaxed);
    };
    store(static_cast<ProcessState*>(nullptr));
    store(static_cast<ConnectionState*>(nullptr));
    multiThreadInjectionThreshold_.store(document->ThreadInjection.MultiThreadInjectionThreshold,
                                         std::memory_order_relaxed);
}

void HeuristicsEngine::OnProcessExited(InternalProcessId id)
{
    // Only the time: the notice of a change the process made before its end may still come (the
    // driver library delivers notices on several threads), and it counts with the earlier ones.
    // The state and what the heuristics keep of it go with the dead-state sweep.
    const std::int64_t now = Now();
    const auto found = processStates_.find(id.Value());
    if (found != processStates_.end()) {
        MarkEnded(found->second, now);
        // The state just marked may itself be dropped here, so found must not be used after this.
        KeepEndedStatesWithinBytes();
    } else {
        // A state that a late notice makes starts as ended.
        recentEnds_.Remember(id.Value(), now);
    }
}

// Moves a state from the account of running processes to that of ended ones. The byte bound is
// left to the callers, because GetOrCreateState still returns the state it passes in and must not
// lose it here.
void HeuristicsEngine::MarkEnded(ProcessState& state, std::int64_t time)
{
    // The first end time stands. It is part of the key in endedStates_, so changing it later would
    // leave an entry that no lookup from the state could find.
    if (state.ExitTime()) {
        return;
    }
    const std::uint64_t id = state.GetAccessor().internalId.Value();
    if (const auto running = runningCharges_.find(id); running != runningCharges_.end()) {
        runningBytes_ -= running->second;
        runningCharges_.erase(running);
    }
    // Room for this one first, so that the state a caller holds is never the one dropped.
    std::uint64_t dropped = 0;
    // Stops one below the bound, so that the emplace below reaches it at most. With a bound of 3
    // and 3 entries, one is dropped and the new one makes 3 again. The given state has no end time
    // yet, so it is not among the candidates.
    while (endedStates_.size() >= MaxEndedProcessStates) {
        DropEndedLongestAgo();
        ++dropped;
    }
    state.SetExitTime(time);
    const std::size_t charge = Charge(state);
    endedStates_.emplace(std::pair{time, id}, charge);
    endedBytes_ += charge;
    WarnOfDroppedEndedStates(dropped);
}

// Adds up what the current window costs in the state and in all heuristics. A result of 0 tells
// the sweeps that clearing this process would free nothing.
std::size_t HeuristicsEngine::WindowRecordBytes(const ProcessState& state) const
{
    std::size_t bytes = state.RecordBytes();
    for (const auto& heuristic : heuristics_) {
        bytes += heuristic->RecordBytes(state.GetAccessor());
    }
    return bytes;
}

// The bytes a process state is charged with: a fixed overhead, the texts of its process record and
// the window records. File contents are left out, since KeepWithinTotalBound limits them through
// totalStored_.
std::size_t HeuristicsEngine::Charge(const ProcessState& state) const
{
    return StateOverheadBytes + TextBytes(state.GetAccessor()) + WindowRecordBytes(state);
}

// Measures a state anew and replaces its old charge in the account it belongs to. It must run
// after each change of the records, or the byte sums drift away from what is held.
void HeuristicsEngine::RecountState(std::uint64_t id)
{
    const auto state = processStates_.find(id);
    // The state may have been dropped, or the event may have made none, as an overwrite with empty
    // content does.
    if (state == processStates_.end()) {
        return;
    }
    const std::size_t charge = Charge(state->second);
    if (const auto& exitTime = state->second.ExitTime()) {
        const auto ended = endedStates_.find({*exitTime, id});
        if (ended != endedStates_.end()) {
            endedBytes_ = endedBytes_ - ended->second + charge;
            ended->second = charge;
        }
        return;
    }
    // A state not charged before gets an entry of 0 here, so the same sum serves both cases: with
    // 10000 bytes in all, a charge going from 0 to 500 gives 10500, one going from 500 to 300
    // gives 9800. The old charge is part of the sum, so the unsigned subtraction cannot wrap.
    std::size_t& kept = runningCharges_[id];
    runningBytes_ = runningBytes_ - kept + charge;
    kept = charge;
}

// Empties the records of the state and of the heuristics together, then recounts. Recounting last
// is what lowers runningBytes_, on which the loop in KeepRunningStatesWithinBytes depends.
void HeuristicsEngine::ClearWindow(std::uint64_t id, ProcessState& state)
{
    state.ClearWindow();
    ForgetProcessState(state.GetAccessor());
    RecountState(id);
}

// Frees the records of accessors whose time window is over although no new event of theirs has
// come to restart it. Events call it with always false, which limits the walk over all states to
// one per WindowSweepInterval; the dead-state sweep forces it.
void HeuristicsEngine::ClearPassedWindows(std::int64_t now, bool always)
{
    if (!always && lastWindowSweep_ && now - *lastWindowSweep_ < std::chrono::nanoseconds(WindowSweepInterval).count()) {
        return;
    }
    lastWindowSweep_ = now;
    std::size_t freedBytes = 0;
    for (auto& [id, state] : processStates_) {
        // Ended processes are passed over: their records stay until the whole state is removed by
        // age or by a bound.
        if (!state.ExitTime() && state.WindowPassedBy(now)) {
            // Measured before clearing, since afterwards the size is no longer known. ClearWindow
            // adds or removes no process state, so the loop over the map stays valid.
            if (const std::size_t records = WindowRecordBytes(state); records != 0) {
                freedBytes += records;
                ClearWindow(id, state);
            }
        }
    }
    // Connections have no byte charge, so nothing is recounted for them.
    for (auto& [id, state] : connectionStates_) {
        if (state.RecordBytes() != 0 && state.WindowPassedBy(now)) {
            freedBytes += state.RecordBytes();
            state.ClearWindow();
            for (const auto& heuristic : heuristics_) {
                heuristic->Reset(state.GetAccessor());
            }
        }
    }
    ReturnFreedMemory(freedBytes);
}

// Brings the charges of running processes under their bound in two passes, least recently active
// first. The first pass only restarts windows and keeps the states. The second drops whole states,
// and is needed when the fixed overhead and the process texts alone exceed the target.
void HeuristicsEngine::KeepRunningStatesWithinBytes()
{
    if (runningBytes_ <= MaxRunningStateBytes) {
        return;
    }
    const std::size_t held = runningBytes_;
    // Down to three quarters of the bound, so that the next events do not reach it again at once.
    const std::size_t target = MaxRunningStateBytes - MaxRunningStateBytes / 4;
    // Times and ids are copied out first, because the passes below write to runningCharges_ and
    // erase from it. For equal times the lower id comes first.
    std::vector<std::pair<std::int64_t, std::uint64_t>> leastActiveFirst;  // last event's time, id
    leastActiveFirst.reserve(runningCharges_.size());
    for (const auto& [id, charge] : runningCharges_) {
        // The at call relies on a rule of this class: an id with a running charge has a process
        // state. Code that erases a state must therefore erase its charge too.
        leastActiveFirst.emplace_back(processStates_.at(id).LastTime(), id);
    }
    std::sort(leastActiveFirst.begin(), leastActiveFirst.end());
    std::uint64_t cleared = 0;
    for (const auto& [lastTime, id] : leastActiveFirst) {
        if (runningBytes_ <= target) {
            break;
        }
        ProcessState& state = processStates_.at(id);
        // A state without records is skipped, so that it is not counted as cleared in the warning.
        if (WindowRecordBytes(state) != 0) {
            ClearWindow(id, state);
            ++cleared;
        }
    }
    std::uint64_t dropped = 0;
    for (const auto& [lastTime, id] : leastActiveFirst) {
        if (runningBytes_ <= target) {
            break;
        }
        // The charge, the records in the heuristics and the state go together. The process is
        // still running, so its next event makes a new state with empty counts.
        const auto charge = runningCharges_.find(id);
        runningBytes_ -= charge->second;
        runningCharges_.erase(charge);
        const auto state = processStates_.find(id);
        // The heuristics are reset before the erase, because the process record they are given
        // lies in the state.
        ForgetProcessState(state->second.GetAccessor());
        processStates_.erase(state);
        ++dropped;
    }
    WarnOfRunningBound(cleared, dropped);
    ReturnFreedMemory(held - runningBytes_);
}

// Adds to the counts since the last warning and logs at most once per interval, the first time at
// once. Between warnings the counts keep growing, so that the next line covers the silent cases as
// well.
void HeuristicsEngine::WarnOfRunningBound(std::uint64_t cleared, std::uint64_t dropped)
{
    runningClearedSinceWarning_ += cleared;
    runningDroppedSinceWarning_ += dropped;
    const std::int64_t now = Now();
    if (!lastRunningWarning_ || now - *lastRunningWarning_ >= std::chrono::nanoseconds(EndedBoundWarningInterval).count()) {
        LOG_WARNING << "The heuristics states of running processes hold at most " << MaxRunningStateBytes
                    << " bytes besides their file contents: since the last warning, started anew the windows of "
                    << runningClearedSinceWarning_ << " processes and dropped the states of "
                    << runningDroppedSinceWarning_ << ", the least recently active first";
        lastRunningWarning_ = now;
        runningClearedSinceWarning_ = 0;
        runningDroppedSinceWarning_ = 0;
    }
}

// Drops ended states until their charges fit. A sum equal to the bound is allowed, and the check
// for empty keeps DropEndedLongestAgo from reading the first entry of an empty container.
void HeuristicsEngine::KeepEndedStatesWithinBytes()
{
    std::uint64_t dropped = 0;
    while (endedBytes_ > MaxEndedStateBytes && !endedStates_.empty()) {
        DropEndedLongestAgo();
        ++dropped;
    }
    WarnOfDroppedEndedStates(dropped);
}

// Removes the first entry of endedStates_, whose keys are ordered by end time and then by id. The
// container must not be empty.
void HeuristicsEngine::DropEndedLongestAgo()
{
    // The key is copied, not referenced, because RemoveEndedState erases the entry that holds it.
    const auto [exitTime, id] = endedStates_.begin()->first;
    RemoveEndedState(id, exitTime);
    // Should a notice of it still come, the state it makes starts as ended too.
    recentEnds_.Remember(id, exitTime);
}

// Logs in the same way as WarnOfRunningBound: the number dropped is collected, and one line per
// interval reports the sum.
void HeuristicsEngine::WarnOfDroppedEndedStates(std::uint64_t dropped)
{
    if (dropped == 0) {
        return;
    }
    endedDroppedSinceWarning_ += dropped;
    const std::int64_t now = Now();
    if (!lastEndedWarning_ || now - *lastEndedWarning_ >= std::chrono::nanoseconds(EndedBoundWarningInterval).count()) {
        LOG_WARNING << "The heuristics keep the states of at most " << MaxEndedProcessStates
                    << " ended processes, holding at most " << MaxEndedStateBytes
                    << " bytes besides their file contents: dropped the states of " << endedDroppedSinceWarning_
                    << " processes since the last warning, those that ended longest ago first";
        lastEndedWarning_ = now;
        endedDroppedSinceWarning_ = 0;
    }
}

// Removes an ended process from the account, the heuristics and the states, and returns the bytes
// it held: its last charge plus its stored file contents. The end time must be the one the state
// was marked with, since it is half of the key.
std::size_t HeuristicsEngine::RemoveEndedState(std::uint64_t id, std::int64_t exitTime)
{
    std::size_t held = 0;
    if (const auto ended = endedStates_.find({exitTime, id}); ended != endedStates_.end()) {
        held = ended->second;
        endedBytes_ -= ended->second;
        endedStates_.erase(ended);
    }
    const auto found = processStates_.find(id);
    if (found == processStates_.end()) {
        return held;
    }
    held += found->second.StoredContentBytes();
    ForgetProcessState(found->second.GetAccessor());
    processStates_.erase(found);
    return held;
}

// Runs after each process event, once the handler no longer uses its state. The recount comes
// first so that the bounds see what this event added. Passed windows are cleared next, as that may
// make it unnecessary to drop anything still in use, and the file contents come last, when dropped
// states no longer need to be considered.
void HeuristicsEngine::KeepWithinBounds(const ProcessInfo& process)
{
    RecountState(process.internalId.Value());
    ClearPassedWindows(Now(), false);
    KeepEndedStatesWithinBytes();
    KeepRunningStatesWithinBytes();
    KeepWithinTotalBound();
}

// Connections have no byte accounts of their own, so only the window sweep and the shared bound on
// file contents apply.
void HeuristicsEngine::KeepConnectionsWithinBounds()
{
    ClearPassedWindows(Now(), false);
    KeepWithinTotalBound();
}

// Asks for freed memory to be returned only when enough was freed in one go, so that small
// clean-ups do not pay for the call.
void HeuristicsEngine::ReturnFreedMemory(std::size_t freedBytes)
{
    if (freedBytes >= ReturnFreedMemoryAfter) {
        Common::ReturnFreedMemory();
    }
}

void HeuristicsEngine::ForgetProcessState(const ProcessInfo& process)
{
    for (const auto& heuristic : heuristics_) {
        heuristic->Reset(process);
    }
}

// Removes process states that ended at least the given number of minutes ago, and connection
// states silent for as long. Running processes keep their states however long they are silent, and
// lose only the records of passed windows.
void HeuristicsEngine::RemoveDeadProcessStates(std::int32_t minutes)
{
    const std::int64_t now = Now();
    // Widened to 64 bits before multiplying, as the product would not fit in 32: 5 minutes are
    // 300000000000 nanoseconds.
    const std::int64_t age = std::int64_t{minutes} * 60'000'000'000;
    std::size_t removed = 0;
    std::size_t freedBytes = 0;
    // Those that ended longest ago come first.
    while (!endedStates_.empty() && now - endedStates_.begin()->first.first >= age) {
        const auto [exitTime, id] = endedStates_.begin()->first;
        freedBytes += RemoveEndedState(id, exitTime);
        ++removed;
    }
    // Remembered ends without a state age by the same limit, so that the memory of them does not
    // grow without end.
    recentEnds_.ForgetEndedBefore(now - age);
    ClearPassedWindows(now, true);
    if (removed == 0) {
        LOG_INFO << "No dead process heuristics states have been removed";
    } else {
        LOG_INFO << "Removed " << removed << " dead process heuristics states";
    }
    // No notification says that a connection went: one silent for as long is taken as gone.
    const std::size_t connections = std::erase_if(connectionStates_, [&](const auto& entry) {
        if (now - entry.second.LastTime() < age) {
            return false;
        }
        freedBytes += entry.second.StoredContentBytes() + StateOverheadBytes + entry.second.RecordBytes();
        // The heuristics keep records by accessor outside the state, so they are told before the
        // entry goes.
        for (const auto& heuristic : heuristics_) {
            heuristic->Reset(entry.second.GetAccessor());
        }
        return true;
    });
    if (connections != 0) {
        LOG_INFO << "Removed " << connections << " idle connection heuristics states";
    }
    ReturnFreedMemory(freedBytes);
}

// Drops the states of all processes, running and ended. Connection states are not touched here and
// leave through RemoveDeadProcessStates.
void HeuristicsEngine::OnSessionDeleted()
{
    LOG_INFO << "Session deleted, clearing heuristics states.";
    std::size_t freedBytes = 0;
    for (const auto& [id, state] : processStates_) {
        freedBytes += state.StoredContentBytes() + StateOverheadBytes + state.RecordBytes();
        ForgetProcessState(state.GetAccessor());
    }
    // The accounts must be emptied with the states. A charge left behind would make the at lookup
    // in KeepRunningStatesWithinBytes throw for an id without a state.
    processStates_.clear();
    endedStates_.clear();
    endedBytes_ = 0;
    runningCharges_.clear();
    runningBytes_ = 0;
    ReturnFreedMemory(freedBytes);
}

// Limits the file contents held by all states together. Only contents are dropped here: the
// states, their counts and the records of the heuristics stay. This function never writes
// totalStored_ itself; the states count into it, which is how the loop sees its progress.
void HeuristicsEngine::KeepWithinTotalBound()
{
    if (totalStored_ <= MaxTotalStoredBytes) {
        return;
    }
    const std::size_t held = totalStored_;
    // Every state that holds entries: those of ended processes first (only a notice still on its
    // way can reach their contents, whereas a running one may change each of its files again),
    // then the least recently active.
    struct Holder {
        bool running;
        std::int64_t lastTime;
        ProcessState* process;
        ConnectionState* connection;
    };
    std::vector<Holder> holders;
    for (auto& [id, state] : processStates_) {
        if (state.StoredContentBytes() != 0) {
            holders.push_back({!state.ExitTime().has_value(), state.LastTime(), &state, nullptr});
        }
    }
    for (auto& [id, state] : connectionStates_) {
        if (state.StoredContentBytes() != 0) {
            // A connection counts as running, because no notice tells of its end.
            holders.push_back({true, state.LastTime(), nullptr, &state});
        }
    }
    std::stable_sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) {
        // False sorts before true, so ended processes come first, and within each group the oldest
        // last event leads.
        return std::tie(a.running, a.lastTime) < std::tie(b.running, b.lastTime);
    });
    // Down to three quarters of the bound, so that the next events do not reach it again at once.
    const std::size_t target = MaxTotalStoredBytes - MaxTotalStoredBytes / 4;
    std::size_t accessors = 0;
    for (const Holder& holder : holders) {
        if (totalStored_ <= target) {
            break;
        }
        // Only as much is asked of a holder as is still too much. With a bound of 100 and 110
        // held, the target is 75 and the excess 35: a first holder of 20 gets the limit 0, leaving
        // 90, then a second one of 40 has an excess of 15 to cover and gets the limit 25, which
        // ends at 75.
        const std::size_t excess = totalStored_ - target;
        const std::size_t bytes =
            holder.process != nullptr ? holder.process->StoredContentBytes() : holder.connection->StoredContentBytes();
        const std::size_t limit = bytes > excess ? bytes - excess : 0;
        if (holder.process != nullptr) {
            holder.process->DropContentsBeyond(limit);
        } else {
            holder.connection->DropContentsBeyond(limit);
        }
        ++accessors;
    }
    ++boundReachedSinceWarning_;
    const std::int64_t now = Now();
    const std::int64_t interval = std::chrono::nanoseconds(BoundWarningInterval).count();
    if (!lastBoundWarning_ || now - *lastBoundWarning_ >= interval) {
        LOG_WARNING << "The heuristics states held " << held << " bytes of file contents, more than their bound of "
                    << MaxTotalStoredBytes << " bytes: freed " << held - totalStored_ << " bytes of " << accessors
                    << " accessors, those of ended processes first, then the least recently active (the bound was "
                    << "reached " << boundReachedSinceWarning_ << " times since the last warning)";
        lastBoundWarning_ = now;
        boundReachedSinceWarning_ = 0;
    }
    ReturnFreedMemory(held - totalStored_);
}

// Gives null when the process has no state. The pointer is only good until the state is erased,
// which the bounds applied after any later event may do.
const ProcessState* HeuristicsEngine::FindProcessState(InternalProcessId id) const
{
    const auto found = processStates_.find(id.Value());
    return found != processStates_.end() ? &found->second : nullptr;
}

const ConnectionState* HeuristicsEngine::FindConnectionState(std::uint64_t connectionId) const
{
    const auto found = connectionStates_.find(connectionId);
    return found != connectionStates_.end() ? &found->second : nullptr;
}

// Finds the state for an event or makes it, and starts a new window if the old one has expired. A
// state made for a process that has already ended is marked as ended at once, so that the
// dead-state sweep can find it. The returned reference is valid until the bounds are applied.
ProcessState& HeuristicsEngine::GetOrCreateState(const ProcessInfo& process, Context context)
{
    const bool trusted = signatureVerifier_->IsSignatureTrusted(process, nullptr);
    const std::int64_t now = Now();
    auto found = processStates_.find(process.internalId.Value());
    const bool added = found == processStates_.end();
    if (added) {
        // Each event brings the whole record: the state keeps it without the command line.
        ProcessInfo kept = process;
        kept.commandLine.clear();
        // Clearing alone would keep the capacity of the string, and with it the memory.
        kept.commandLine.shrink_to_fit();
        kept.parsedCommandLine.reset();
        found = processStates_.try_emplace(process.internalId.Value(), std::move(kept), now, trusted, context).first;
    }
    ProcessState& state = found->second;
    if (added) {
        // Has to come before the first file entry is recorded, so that the contents of the state
        // are in the total from the start.
        state.CountInto(&totalStored_);
        // Made by a notice handled after the process's end: swept as any ended one.
        if (const auto ended = recentEnds_.Take(process.internalId.Value())) {
            MarkEnded(state, *ended);
        } else if (!process.running) {
            MarkEnded(state, now);
        }
    } else {
        // IsExpired is given no time, so the time of this event is stored before it is asked.
        state.SetLastTime(now);
        if (state.IsExpired()) {
            state.Reset();
            // Counts kept in the heuristics belong to the same window as the state. Resetting only
            // one of them would mix old events into the new window.
            for (const auto& heuristic : heuristics_) {
                heuristic->Reset(process);
            }
        }
    }
    return state;
}

// Does the same for a connection. There is no signature to verify, so false is passed for it, and
// no end to be marked.
ConnectionState& HeuristicsEngine::GetOrCreateState(const ConnectionInfo& connection, Context context)
{
    const std::int64_t now = Now();
    const auto [found, added] = connectionStates_.try_emplace(connection.connectionId, connection, now, false, context);
    ConnectionState& state = found->second;
    if (added) {
        state.CountInto(&totalStored_);
    } else {
        state.SetLastTime(now);
        if (state.IsExpired()) {
            state.Reset();
            for (const auto& heuristic : heuristics_) {
                heuristic->Reset(connection);
            }
        }
    }
    return state;
}

// Handles a write whose old and new content may arrive in separate events. If an old content is
// known, from an earlier Overwrite or from this event, the heuristics run now. If not, the new
// content is stored as NewContent and waits for Overwrite to bring the old one.
template <class Accessor>
void HeuristicsEngine::ContentChange(const Accessor& accessor, Context context, const std::wstring& path,
                                     std::string oldContent, std::uint64_t oldOffset, std::string newContent,
                                     std::uint64_t newOffset)
{
    HeuristicsState<Accessor>& state = GetOrCreateState(accessor, context);
    const FileEntry* entry = state.FindEntry(path);
    if (entry != nullptr && entry->kind == FileEntryKind::PriorContent) {
        // Copied out of the entry, because recording the result later replaces what the entry
        // holds.
        oldContent = entry->content;
    }
    if (oldContent.empty()) {
        state.RecordFileEntry(path, std::move(newContent), newOffset, FileEntryKind::NewContent);
        return;
    }
    RunDataHeuristics(accessor, state, context, path, std::move(oldContent), oldOffset, std::move(newContent),
                      newOffset);
}

// The counterpart of ContentChange: brings the content that is about to be lost. If the new
// content came first and is waiting, the pair is complete and the heuristics run; otherwise the
// old content waits as PriorContent. Empty content is ignored before a state is even made.
template <class Accessor>
void HeuristicsEngine::Overwrite(const Accessor& accessor, Context context, const std::wstring& path,
                                 std::string content, std::uint64_t offset)
{
    if (content.empty()) {
        return;
    }
    HeuristicsState<Accessor>& state = GetOrCreateState(accessor, context);
    const FileEntry* entry = state.FindEntry(path);
    if (entry != nullptr && entry->kind == FileEntryKind::NewContent) {
        // The waiting content is passed by value, so the callee has its own copy when it records
        // over this entry.
        RunDataHeuristics(accessor, state, context, path, std::move(content), offset, entry->content, entry->offset);
        return;
    }
    state.RecordFileEntry(path, std::move(content), offset, FileEntryKind::PriorContent);
}

// Builds two views of the file from the old and the new piece, before and after the change, and
// lets the heuristics compare them. Old bytes 100 to 149 and new bytes 120 to 159 give base 100,
// newStart 20 and newEnd 60: the old view is filled up with 10 zero bytes to 60, and the merged
// view is its first 20 bytes followed by the 40 new ones.
template <class Accessor>
void HeuristicsEngine::RunDataHeuristics(const Accessor& accessor, HeuristicsState<Accessor>& state,
                                         Context context, const std::wstring& path, std::string oldContent,
                                         std::uint64_t oldOffset, std::string newContent, std::uint64_t newOffset)
{
    // The merged view starts at the lower of the two offsets; the heuristics see the written
    // range relative to it.
    const std::uint64_t base = std::min(oldOffset, newOffset);
    const std::uint64_t oldStart = oldOffset - base;
    const std::uint64_t newStart = newOffset - base;
    constexpr std::uint64_t bound = MaxMergedContentSize;
    // The starts are tested first, so that the subtractions after them cannot wrap below zero.
    // Comparing sizes with the remaining room also avoids a sum that could overflow.
    if (oldStart > bound || newStart > bound || oldContent.size() > bound - oldStart ||
        newContent.size() > bound - newStart) {
        LOG_WARNING << "Not running the data heuristics on " << QuotedForLog(path) << " changed by " << accessor
                    << ": the old content at offset " << oldOffset << " and the new content at offset " << newOffset
                    << " span more than " << bound << " bytes";
        state.RecordFileEntry(path, std::move(newContent), newOffset, FileEntryKind::Checked);
        return;
    }
    // The old piece begins after the new one, so the gap before it is filled with zero bytes. Old
    // content at 120 and new content at 100 need 20 of them.
    if (oldStart > 0) {
        oldContent.insert(0, oldStart, '\0');
    }
    const std::size_t newEnd = newStart + newContent.size();
    // OnDataChange requires both buffers to reach the end of the written range. This also
    // guarantees that newStart lies within the string for the replace below, which would throw
    // otherwise.
    if (oldContent.size() < newEnd) {
        oldContent.resize(newEnd, '\0');
    }
    std::string merged = oldContent;
    merged.replace(newStart, newContent.size(), newContent);

    // The heuristics are given the name the state knows the file by, not the path of this event.
    // It is copied, since the state may change while they run.
    const std::wstring name = state.FindFileEntry(path);
    const std::uint64_t length = newContent.size();
    const bool fired = RunHeuristics(accessor, state, context, DetectionEventKind::DataChange,
                                     [&](HeuristicInterface& heuristic, HeuristicResult& result) {
                                         return heuristic.OnDataChange(state, name, oldContent, merged, newStart,
                                                                       length, result);
                                     });
    if (!fired) {
        // Only a window around the change is kept: no heuristic reads more of a checked file.
        const std::size_t from = newStart > CheckedContentMargin ? newStart - CheckedContentMargin : 0;
        // With a margin of 10, a change from 50 to 80 keeps bytes 40 to 89, and one from 5 to 30
        // keeps bytes 0 to 39. If the content ends earlier, substr stops at its end.
        merged = merged.substr(from, newEnd + CheckedContentMargin - from);
        state.RecordFileEntry(path, std::move(merged), newOffset, FileEntryKind::Checked);
    }
}

// Asks the heuristics in order and stops at the first that fires. The later ones do not see that
// event, and one event leads to one report at most. Callers use the answer to decide whether the
// file entry is still to be updated.
template <class Accessor, class Call>
bool HeuristicsEngine::RunHeuristics(const Accessor& accessor, HeuristicsState<Accessor>& state, Context context,
                                     DetectionEventKind kind, Call call)
{
    for (const auto& heuristic : heuristics_) {
        // Made anew for each heuristic, so that nothing one of them wrote without firing reaches
        // the report of another.
        HeuristicResult result;
        if (call(*heuristic, result)) {
            ReportDetection(accessor, context, kind, result, state);
            return true;
        }
    }
    return false;
}

// Only the delete of a fully read file is put to the heuristics. For any other, the file's entry
// is dropped and the event ends there.
template <class Accessor>
void HeuristicsEngine::HandleDelete(const Accessor& accessor, Context context, const std::wstring& path,
                                    bool fullyRead)
{
    HeuristicsState<Accessor>& state = GetOrCreateState(accessor, context);
    if (!fullyRead) {
        LOG_WARNING << "Ignoring delete of " << QuotedForLog(path) << " by accessor " << accessor
                    << " since it is not fully read";
        state.EraseFileEntry(path);
        return;
    }
    const std::wstring name = state.FindFileEntry(path);
    RunHeuristics(accessor, state, context, DetectionEventKind::CreateOrDelete,
                  [&](HeuristicInterface& heuristic, HeuristicResult& result) {
                      return heuristic.OnDelete(state, name, result);
                  });
}

// A replace counts as the delete of the file that was replaced. The replacing path appears only in
// the log line.
template <class Accessor>
void HeuristicsEngine::Replace(const Accessor& accessor, Context context, const std::wstring& replacingPath,
                               const std::wstring& replacedPath, bool fullyRead)
{
    LOG_INFO << "File " << QuotedForLog(replacedPath) << " has been replaced by " << QuotedForLog(replacingPath)
             << " by " << accessor;
    HandleDelete(accessor, context, replacedPath, fullyRead);
}

// Asks the heuristics with the name the file was first known by, so that a chain of renames is
// still seen as one file. The entry moves to the new path only afterwards, and only if none fired.
template <class Accessor>
void HeuristicsEngine::Rename(const Accessor& accessor, Context context, const std::wstring& oldPath,
                              const std::wstring& newPath)
{
    HeuristicsState<Accessor>& state = GetOrCreateState(accessor, context);
    const std::wstring name = state.FindFileEntry(oldPath);
    const bool fired = RunHeuristics(accessor, state, context, DetectionEventKind::Rename,
                                     [&](HeuristicInterface& heuristic, HeuristicResult& result) {
                                         return heuristic.OnRename(state, name, newPath, result);
                                     });
    if (!fired) {
        state.RenameFileEntry(oldPath, newPath);
    }
}

// Decides who is reported. If other processes injected enough threads into this one, they are
// named together with it as a multi-process injection; otherwise the process is reported alone.
// The injectors are looked up on every detection, whatever the context says.
void HeuristicsEngine::ReportDetection(const ProcessInfo& process, Context context, DetectionEventKind kind,
                                       const HeuristicResult& result, ProcessState& state)
{
    const std::vector<InternalProcessId> injectors = FindInjectors(process);
    if (!injectors.empty()) {
        manager_.MarkMultiProcessInjection(process, injectors, kind, result,
                                           static_cast<std::uint64_t>(state.ElapsedMilliseconds()));
        return;
    }
    if (context.Test(FileIOContext::InjectedCode)) {
        // A new window for the process: what injected code did is not held against it later.
        state.Reset();
    }
    manager_.MarkSuspiciousProcess(process, context, kind, result,
                                   static_cast<std::uint64_t>(state.ElapsedMilliseconds()));
}

// The context and the kind of event are not used, and no injectors are looked up for a connection.
void HeuristicsEngine::ReportDetection(const ConnectionInfo& connection, Context /*context*/,
                                       DetectionEventKind /*kind*/, const HeuristicResult& result,
                                       ConnectionState& state)
{
    // A connection is always reported as a data change.
    manager_.MarkSuspiciousConnection(connection, DetectionEventKind::DataChange, result,
                                      static_cast<std::uint64_t>(state.ElapsedMilliseconds()));
}

// Collects the processes that have threads in the target and reach the injection threshold. An
// empty result means that the target is to be reported by itself.
std::vector<HeuristicsEngine::InternalProcessId> HeuristicsEngine::FindInjectors(const ProcessInfo& target)
{
    std::vector<InternalProcessId> injectors;
    const boost::optional<Protection::InjectedThreads> records = processes_.GetInjectedThreadsByTarget(target);
    if (!records || records->empty()) {
        LOG_WARNING << "Process " << target << " was mark as injected but no injected threads found.";
        return injectors;
    }
    const std::uint64_t threshold = MultiThreadInjectionThreshold();
    for (const auto& [thread, sourceId] : *records) {
        const boost::optional<ProcessInfo> source = processes_.FindProcessInfo(sourceId, nullptr);
        if (!source) {
            LOG_WARNING << "Unable to find injection source process " << sourceId
                        << " that perform injection on to target process " << target;
            continue;
        }
        const boost::optional<Protection::InjectedThreads> bySource = processes_.GetInjectedThreadsBySource(*source);
        if (!bySource || bySource->empty()) {
            LOG_WARNING << "Unable to find injection threads by process " << *source
                        << " that injects in to target process " << target << " thread " << thread;
            break;
        }
        // The count is taken over the threads listed for the source, not only those in this
        // target. With a threshold of 3, a source with two threads here and one elsewhere
        // qualifies. A source appears once per thread in the records, so the search keeps it from
        // being listed twice.
        if (bySource->size() >= threshold && std::find(injectors.begin(), injectors.end(), sourceId) == injectors.end()) {
            injectors.push_back(sourceId);
            // Said once per injector: one already marked (decided, or under its decision) is not new.
            if (!manager_.IsSuspiciousProcess(*source)) {
                LOG_INFO << "Detected multi process injection by process " << *source;
            }
        }
    }
    return injectors;
}

// The event operations.

void HeuristicsEngine::OnFileAccess(const ProcessInfo& process, Context context, const std::wstring& path,
                                    std::string oldContent, std::uint64_t oldOffset, std::string newContent,
                                    std::uint64_t newOffset)
{
    // The contents are moved along the whole chain, as they can be large. Like the other event
    // operations, this one applies the bounds last, when no reference to the state is in use any
    // more.
    ContentChange(process, context, path, std::move(oldContent), oldOffset, std::move(newContent), newOffset);
    KeepWithinBounds(process);
}

void HeuristicsEngine::OnConnectionFileAccess(const ConnectionInfo& connection, Context context,
                                              const std::wstring& path, std::string oldContent,
                                              std::uint64_t oldOffset, std::string newContent,
                                              std::uint64_t newOffset)
{
    ContentChange(connection, context, path, std::move(oldContent), oldOffset, std::move(newContent), newOffset);
    KeepConnectionsWithinBounds();
}

void HeuristicsEngine::OnFileOverwrite(const ProcessInfo& process, Context context, const std::wstring& path,
                                       std::string content, std::uint64_t offset)
{
    Overwrite(process, context, path, std::move(content), offset);
    KeepWithinBounds(process);
}

void HeuristicsEngine::OnConnectionFileOverwrite(const ConnectionInfo& connection, Context context,
                                                 const std::wstring& path, std::string content, std::uint64_t offset)
{
    Overwrite(connection, context, path, std::move(content), offset);
    KeepConnectionsWithinBounds();
}

void HeuristicsEngine::OnFileTruncate(const ProcessInfo& process, Context context, const std::wstring& path,
                                      std::string content, std::uint64_t newFileSize, FileTruncateType /*type*/,
                                      std::uint64_t offset)
{
    // Only a cut to size 0 loses the whole content and is treated like an overwrite: the old
    // content waits for what is written next. Other truncations record nothing, and just the
    // bounds are applied.
    if (newFileSize == 0) {
        Overwrite(process, context, path, std::move(content), offset);
    }
    KeepWithinBounds(process);
}

void HeuristicsEngine::OnConnectionFileTruncate(const ConnectionInfo& connection, Context context,
                                                const std::wstring& path, std::string content,
                                                std::uint64_t newFileSize, FileTruncateType /*type*/,
                                                std::uint64_t offset)
{
    // The same rule as for a process: only a cut to size 0 stores the old content.
    if (newFileSize == 0) {
        Overwrite(connection, context, path, std::move(content), offset);
    }
    KeepConnectionsWithinBounds();
}

void HeuristicsEngine::OnFileDelete(const ProcessInfo& process, Context context, const std::wstring& path,
                                    std::string /*content*/, std::uint64_t /*number*/, bool fullyRead)
{
    // The deleted content is not examined; only the path and whether the file was fully read
    // matter.
    HandleDelete(process, context, path, fullyRead);
    KeepWithinBounds(process);
}

void HeuristicsEngine::OnFileReplace(const ProcessInfo& process, Context context, const std::wstring& replacingPath,
                                     const std::wstring& replacedPath, std::string /*content*/,
                                     std::uint64_t /*number*/, bool fullyRead)
{
    Replace(process, context, replacingPath, replacedPath, fullyRead);
    KeepWithinBounds(process);
}

void HeuristicsEngine::OnConnectionFileReplace(const ConnectionInfo& connection, Context context,
                                               const std::wstring& replacingPath, const std::wstring& replacedPath,
                                               std::string /*content*/, std::uint64_t /*number*/, bool fullyRead)
{
    Replace(connection, context, replacingPath, replacedPath, fullyRead);
    KeepConnectionsWithinBounds();
}

void HeuristicsEngine::OnFileRename(const ProcessInfo& process, Context context, const std::wstring& oldPath,
                                    const std::wstring& newPath)
{
    Rename(process, context, oldPath, newPath);
    KeepWithinBounds(process);
}

void HeuristicsEngine::OnConnectionFileRename(const ConnectionInfo& connection, Context context,
                                              const std::wstring& oldPath, const std::wstring& newPath)
{
    Rename(connection, context, oldPath, newPath);
    KeepConnectionsWithinBounds();
}

// A new file has no earlier name to look up, so the heuristics get the path as it came. No file
// entry is made here; the first content event does that.
void HeuristicsEngine::OnFileCreate(const std::wstring& path, const ProcessInfo& process, Context context)
{
    ProcessState& state = GetOrCreateState(process, context);
    RunHeuristics(process, state, context, DetectionEventKind::CreateOrDelete,
                  [&](HeuristicInterface& heuristic, HeuristicResult& result) {
                      return heuristic.OnCreate(state, path, result);
                  });
    KeepWithinBounds(process);
}

}  // namespace Morvane::Dravik::Tervalis::Detection
