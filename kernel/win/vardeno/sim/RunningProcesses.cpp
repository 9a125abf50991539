/*
 * Keeps the started processes in one map and makes a thread that meets one wait while another
 * thread is still telling its start. Note and FirstMeeting enter the calling thread among an
 * entry's tellers, Told takes it out and wakes the waiters. Both open the process without the
 * lock, so the map may have changed by the time they insert. A noted start needs its Told on the
 * same thread, or the threads waiting for it do not go on.
 */
#include "kernel/win/vardeno/sim/RunningProcesses.h"

#include "kernel/win/vardeno/sim/ProcessOpenFailure.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/DriverProcessId.h"

#include <algorithm>
#include <variant>

namespace Morvane::Platform::DriverSim {

namespace Api = Kernel::Vardeno::Driver::Api;

namespace {

// Whether the process may still run: it runs, or it could not be opened (no descriptor free),
// which says nothing of it. An open is tried when none is held.
bool MayRun(std::uint64_t processId, std::optional<ProcessHandle>& process)
{
    if (!process) {
        // The handle lands in the caller's entry, so a later listing need not open the process
        // again.
        process = OpenProcessById(processId);
        if (!process) {
            return !NoSuchProcess(GetLastError());
        }
    }
    return process->IsRunning();
}

}  // namespace

void RunningProcesses::Note(const Api::Notification& notification)
{
    const auto self = std::this_thread::get_id();
    if (const auto* start = std::get_if<Api::ProcessCreateNotification>(&notification)) {
        const auto joinTellers = [&](Started& started) {
            started.parentProcessId = start->parentProcessId;
            // FirstMeeting has already entered this thread when its caller goes on to Note the
            // same start, so the id is looked for before it is added.
            if (std::find(started.tellers.begin(), started.tellers.end(), self) == started.tellers.end()) {
                started.tellers.push_back(self);
            }
        };
        {
            std::lock_guard lock(mutex_);
            if (const auto found = processes_.find(start->processId); found != processes_.end()) {
                joinTellers(found->second);
                return;
            }
        }
        // One that cannot be opened now (no descriptor free) is kept all the same, and opened later.
        auto process = OpenProcessById(start->processId);
        if (!process && NoSuchProcess(GetLastError())) {
            return;
        }
        std::lock_guard lock(mutex_);
        // When another thread added the entry since the first look, emplace keeps that entry: this
        // thread joins its tellers, and the handle opened here is dropped.
        const auto [entry, added] = processes_.emplace(start->processId, Started{start->parentProcessId, std::move(process), {}});
        joinTellers(entry->second);
    } else if (const auto* end = std::get_if<Api::ProcessDeleteNotification>(&notification)) {
        std::unique_lock lock(mutex_);
        // The wait gives the lock up, so the entry may be gone afterwards: it is erased by id,
        // which then does nothing, not through an iterator.
        WaitUntilTold(lock, end->processId);
        processes_.erase(end->processId);
    }
}

void RunningProcesses::Told(const Api::Notification& notification)
{
    const auto* start = std::get_if<Api::ProcessCreateNotification>(&notification);
    if (start == nullptr) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (const auto found = processes_.find(start->processId); found != processes_.end()) {
            std::erase(found->second.tellers, std::this_thread::get_id());
        }
    }
    // All are woken, since threads waiting for different processes share this one condition
    // variable.
    told_.notify_all();
}

void RunningProcesses::WaitUntilTold(std::unique_lock<std::mutex>& lock, std::uint64_t processId)
{
    const auto self = std::this_thread::get_id();
    told_.wait(lock, [&] {
        // Looked up afresh at each wake, as the entry can be erased during the wait. An empty list
        // of tellers satisfies all_of, so a start that nobody is telling holds no one up.
        const auto found = processes_.find(processId);
        return found == processes_.end() ||
               std::all_of(found->second.tellers.begin(), found->second.tellers.end(),
                           [&](std::thread::id teller) { return teller == self; });
    });
}

std::vector<Api::ProcessCreateNotification> RunningProcesses::Running()
{
    std::lock_guard lock(mutex_);
    std::vector<Api::ProcessCreateNotification> running;
    for (auto entry = processes_.begin(); entry != processes_.end();) {
        if (!MayRun(entry->first, entry->second.process)) {
            // One whose start is being told goes with its end (Note), not to release its waiters.
            entry = entry->second.tellers.empty() ? processes_.erase(entry) : std::next(entry);
            continue;
        }
        running.push_back(Api::ProcessCreateNotification{entry->first, entry->second.parentProcessId});
        ++entry;
    }
    return running;
}

std::optional<Api::ProcessCreateNotification> RunningProcesses::FirstMeeting(std::uint64_t processId)
{
    {
        std::unique_lock lock(mutex_);
        if (processes_.contains(processId)) {
            WaitUntilTold(lock, processId);
            return std::nullopt;
        }
    }
    auto process = OpenProcessById(processId);
    if (!process && !NoSuchProcess(GetLastError())) {
        throw ProcessOpenFailure(PidOfProcessId(processId), GetLastError());
    }
    if (!process || !process->IsRunning()) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> parentId = ParentProcessIdOf(*process);
    if (!parentId) {
        throw ProcessOpenFailure(PidOfProcessId(processId), GetLastError());
    }
    std::unique_lock lock(mutex_);
    // The entry appears with this thread already among its tellers, so no other thread can find it
    // in between and go ahead of the start.
    const auto [entry, added] =
        processes_.emplace(processId, Started{*parentId, std::move(process), {std::this_thread::get_id()}});
    if (!added) {
        // Another thread met it meanwhile: its start goes first.
        WaitUntilTold(lock, processId);
        return std::nullopt;
    }
    return Api::ProcessCreateNotification{processId, *parentId};
}

}  // namespace Morvane::Platform::DriverSim
