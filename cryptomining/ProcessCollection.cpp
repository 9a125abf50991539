/*
 * Maps each watched pid to the driver's id of its process, so that a reused pid can be told from
 * the process that held it before. Changes take the lock exclusively, while lookups and iteration
 * share it.
 */
#include "cryptomining/ProcessCollection.h"

#include "common/logging/Logger.h"

#include <unistd.h>

#include <mutex>

namespace Morvane::Dravik::CryptominingProtection::Windows {

ProcessCollection::ProcessCollection() : ownProcess_(static_cast<std::uint32_t>(::getpid())) {}

void ProcessCollection::OnSessionDeleted()
{
    LOG_INFO << "Session deleted, clearing CP Engine process cache.";
    Clear();
}

ProcessCollection::AddResult ProcessCollection::Add(const ProcessId& pid, const InternalProcessId& process)
{
    std::unique_lock guard(lock_);
    // try_emplace leaves an existing entry alone, so the stored id can still be compared: the same
    // id is Present, a different one is overwritten and reported as Replaced.
    const auto [entry, added] = processes_.try_emplace(pid, process);
    if (added) {
        return AddResult::Added;
    }
    if (entry->second == process) {
        return AddResult::Present;
    }
    entry->second = process;
    return AddResult::Replaced;
}

bool ProcessCollection::Remove(const ProcessId& pid, const InternalProcessId& process)
{
    std::unique_lock guard(lock_);
    const auto found = processes_.find(pid);
    // An entry that now belongs to another process stays.
    if (found == processes_.end() || found->second != process) {
        return false;
    }
    processes_.erase(found);
    return true;
}

void ProcessCollection::Clear()
{
    std::unique_lock guard(lock_);
    processes_.clear();
}

bool ProcessCollection::Contains(const ProcessId& pid)
{
    return Find(pid).has_value();
}

std::optional<InternalProcessId> ProcessCollection::Find(const ProcessId& pid)
{
    // This program's own pid is always reported as not watched, even if it was added.
    if (pid == ownProcess_) {
        return std::nullopt;
    }
    std::shared_lock guard(lock_);
    const auto found = processes_.find(pid);
    return found == processes_.end() ? std::nullopt : std::optional(found->second);
}

void ProcessCollection::ForEach(const std::function<void(const ProcessId&)>& function)
{
    // The lock is held during the calls, so the function must not add, remove or clear entries
    // here: that would deadlock.
    std::shared_lock guard(lock_);
    for (const auto& entry : processes_) {
        function(entry.first);
    }
}

}  // namespace Morvane::Dravik::CryptominingProtection::Windows
