/*
 * Keeps, under one mutex, the threads recorded for each target process and answers which of them
 * still count as live. Recording pins the target through a process handle, and the queries check
 * that handle before trusting the records. Once a target is marked ended it stays so: its records
 * remain readable, but the queries for live, held or foreign threads find nothing in it. Thread
 * states are read from /proc after the mutex is released.
 */
#include "kernel/win/vardeno/sim/InjectedThreadTable.h"

#include "platform/errors/Win32Error.h"
#include "platform/process/DriverProcessId.h"

#include <algorithm>
#include <fstream>
#include <string>

namespace Morvane::Platform::DriverSim {

void InjectedThreadTable::Record(std::uint64_t sourceProcessId, std::uint64_t targetProcessId,
                                 std::uint32_t threadId, std::uint32_t flags)
{
    std::lock_guard lock(mutex_);
    Target& target = targets_[targetProcessId];
    // An ended target is not opened again, and id 0 is never opened. A failed open leaves the
    // handle empty, so the next record for this target tries again.
    if (!target.process && !target.ended && targetProcessId != 0) {
        target.process = OpenProcessById(targetProcessId);
    }
    // Thread ids are unique within a target: a repeated id keeps the first record, with its
    // source, flags and last operation.
    const bool known = std::any_of(target.threads.begin(), target.threads.end(),
                                   [&](const InjectedThreadRecord& thread) { return thread.threadId == threadId; });
    if (!known) {
        target.threads.push_back(InjectedThreadRecord{sourceProcessId, targetProcessId, threadId, flags, std::nullopt});
    }
    // Erasing comes after the last use of the target reference, which would dangle if its own
    // entry were forgotten.
    for (const std::uint64_t forgotten : targetBound_.Add(targetProcessId)) {
        targets_.erase(forgotten);
    }
    if (++recordedSinceSweep_ >= kSweepAfter) {
        recordedSinceSweep_ = 0;
        for (auto& [id, kept] : targets_) {
            LetGoIfEnded(kept);
        }
    }
}

void InjectedThreadTable::LetGoIfEnded(Target& target)
{
    // A target that was never pinned is not marked ended here, since there is no handle to ask.
    if (target.process && !target.process->IsRunning()) {
        target.process.reset();
        target.ended = true;
    }
}

void InjectedThreadTable::Ended(std::uint64_t targetProcessId)
{
    std::lock_guard lock(mutex_);
    if (const auto found = targets_.find(targetProcessId); found != targets_.end()) {
        LetGoIfEnded(found->second);
    }
}

namespace {

// The state letter of /proc/<pid>/task/<tid>/stat: after the command's closing parenthesis,
// which the command itself may contain. Nothing when the thread cannot be read.
std::optional<char> ThreadState(std::uint64_t processId, std::uint32_t threadId)
{
    std::ifstream stat("/proc/" + std::to_string(PidOfProcessId(processId)) + "/task/" + std::to_string(threadId) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return std::nullopt;
    }
    // For "12 (a) b) t 1" the last parenthesis is at index 8, so the state is the 't' at index 10;
    // the first one would give 'b'.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) {
        return std::nullopt;
    }
    return line[close + 2];
}

}  // namespace

bool InjectedThreadTable::HoldsThreadOf(std::uint64_t targetProcessId) const
{
    std::vector<std::uint32_t> threads;
    {
        std::lock_guard lock(mutex_);
        threads = LiveThreadsLocked(targetProcessId);
    }
    return std::any_of(threads.begin(), threads.end(), [&](std::uint32_t threadId) {
        const auto state = ThreadState(targetProcessId, threadId);
        // 't' is a tracing stop and 'T' a job-control stop; an unreadable thread matches neither.
        return state == 't' || state == 'T';
    });
}

bool InjectedThreadTable::HasThreadsFromOthers(std::uint64_t targetProcessId) const
{
    std::lock_guard lock(mutex_);
    const auto found = targets_.find(targetProcessId);
    // Being const, this cannot mark the target ended, so it asks the handle itself.
    if (found == targets_.end() || found->second.ended ||
        (found->second.process && !found->second.process->IsRunning())) {
        return false;
    }
    const auto& threads = found->second.threads;
    return std::any_of(threads.begin(), threads.end(),
                       [&](const InjectedThreadRecord& thread) { return thread.sourceProcessId != targetProcessId; });
}

std::vector<std::uint32_t> InjectedThreadTable::LiveThreads(std::uint64_t targetProcessId) const
{
    std::lock_guard lock(mutex_);
    return LiveThreadsLocked(targetProcessId);
}

// The caller must hold the mutex, which is not recursive.
std::vector<std::uint32_t> InjectedThreadTable::LiveThreadsLocked(std::uint64_t targetProcessId) const
{
    std::vector<std::uint32_t> live;
    const auto found = targets_.find(targetProcessId);
    if (found == targets_.end()) {
        return live;
    }
    const Target& target = found->second;
    if (target.ended) {
        return live;
    }
    std::optional<std::vector<std::uint32_t>> existing;
    if (target.process) {
        if (!target.process->IsRunning()) {
            return live;
        }
        existing = target.process->ThreadIds();
        // The error must be read right after ThreadIds, before another call can replace it.
        if (!existing && NoSuchProcess(GetLastError())) {
            return live;
        }
        // Not listed for want of descriptors: each recorded thread counts as live, as for a
        // target that is no real process.
    }
    for (const InjectedThreadRecord& thread : target.threads) {
        // With 5, 7 and 9 recorded and 5, 9 and 11 existing, the result is 5, 9.
        if (!existing || std::find(existing->begin(), existing->end(), thread.threadId) != existing->end()) {
            live.push_back(thread.threadId);
        }
    }
    return live;
}

std::vector<std::uint32_t> InjectedThreadTable::ListForOperation(std::uint64_t targetProcessId, std::size_t count,
                                                                Kernel::Vardeno::Dll::InjectedThreadOperation operation)
{
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> threads = LiveThreadsLocked(targetProcessId);
    // Cutting the tail keeps the earliest recorded threads; a count of 0 lists and marks none.
    if (threads.size() > count) {
        threads.resize(count);
    }
    const auto found = targets_.find(targetProcessId);
    if (found != targets_.end()) {
        // Marking happens under the same lock as listing, so exactly the returned threads are
        // marked; a later operation replaces an earlier one.
        for (InjectedThreadRecord& thread : found->second.threads) {
            if (std::find(threads.begin(), threads.end(), thread.threadId) != threads.end()) {
                thread.lastOperation = operation;
            }
        }
    }
    return threads;
}

std::vector<InjectedThreadRecord> InjectedThreadTable::Records() const
{
    std::lock_guard lock(mutex_);
    std::vector<InjectedThreadRecord> records;
    // Grouped by ascending target id, ended targets included.
    for (const auto& [id, target] : targets_) {
        records.insert(records.end(), target.threads.begin(), target.threads.end());
    }
    return records;
}

}  // namespace Morvane::Platform::DriverSim
