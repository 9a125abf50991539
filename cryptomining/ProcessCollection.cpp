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

bool ProcessCollection::Add(const ProcessId& pid)
{
    std::unique_lock guard(lock_);
    return processes_.insert(pid).second;
}

bool ProcessCollection::Remove(const ProcessId& pid)
{
    std::unique_lock guard(lock_);
    return processes_.erase(pid) == 1;
}

void ProcessCollection::Clear()
{
    std::unique_lock guard(lock_);
    processes_.clear();
}

bool ProcessCollection::Contains(const ProcessId& pid)
{
    if (pid == ownProcess_) {
        return false;
    }
    std::shared_lock guard(lock_);
    return processes_.contains(pid);
}

void ProcessCollection::ForEach(const std::function<void(const ProcessId&)>& function)
{
    std::shared_lock guard(lock_);
    for (const auto& pid : processes_) {
        function(pid);
    }
}

}  // namespace Morvane::Dravik::CryptominingProtection::Windows
