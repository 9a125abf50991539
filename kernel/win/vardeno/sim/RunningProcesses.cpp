#include "kernel/win/vardeno/sim/RunningProcesses.h"

#include <variant>

namespace Morvane::Platform::DriverSim {

namespace Api = Kernel::Vardeno::Driver::Api;

void RunningProcesses::Note(const Api::Notification& notification)
{
    if (const auto* start = std::get_if<Api::ProcessCreateNotification>(&notification)) {
        auto process = ProcessHandle::Open(static_cast<std::uint32_t>(start->processId));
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

}  // namespace Morvane::Platform::DriverSim
