#include "kernel/win/vardeno/sim/RunningProcesses.h"

#include "kernel/win/vardeno/sim/DriverProcessId.h"

#include <variant>

namespace Morvane::Platform::DriverSim {

namespace Api = Kernel::Vardeno::Driver::Api;

void RunningProcesses::Note(const Api::Notification& notification)
{
    if (const auto* start = std::get_if<Api::ProcessCreateNotification>(&notification)) {
        auto process = OpenProcessById(start->processId);
        std::lock_guard lock(mutex_);
        processes_.erase(start->processId);
        if (process) {
            processes_.emplace(start->processId, Started{start->parentProcessId, std::move(*process)});
        }
    } else if (const auto* end = std::get_if<Api::ProcessDeleteNotification>(&notification)) {
        std::lock_guard lock(mutex_);
        processes_.erase(end->processId);
    }
}

std::vector<Api::ProcessCreateNotification> RunningProcesses::Running()
{
    std::lock_guard lock(mutex_);
    std::vector<Api::ProcessCreateNotification> running;
    for (auto entry = processes_.begin(); entry != processes_.end();) {
        if (!entry->second.process.IsRunning()) {
            entry = processes_.erase(entry);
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
        std::lock_guard lock(mutex_);
        if (processes_.contains(processId)) {
            return std::nullopt;
        }
    }
    auto process = OpenProcessById(processId);
    if (!process || !process->IsRunning()) {
        return std::nullopt;
    }
    const std::uint64_t parentId = ParentProcessIdOf(*process);
    std::lock_guard lock(mutex_);
    if (!processes_.emplace(processId, Started{parentId, std::move(*process)}).second) {
        return std::nullopt;  // another thread met it meanwhile
    }
    return Api::ProcessCreateNotification{processId, parentId};
}

}  // namespace Morvane::Platform::DriverSim
