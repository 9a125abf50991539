#include "kernel/win/vardeno/sim/NoticeQueue.h"

#include <variant>

namespace Morvane::Platform::DriverSim {

namespace Api = Kernel::Vardeno::Driver::Api;

std::vector<std::uint64_t> ProcessesNamedBy(const Api::Notification& notification)
{
    return std::visit(
        [](const auto& about) {
            std::vector<std::uint64_t> processes;
            if constexpr (requires { about.modifier; }) {
                if (about.modifier == 0) {  // the actor is a process, not a remote connection
                    processes.push_back(about.id);
                }
            } else if constexpr (requires { about.sourceProcessId; }) {
                processes = {about.sourceProcessId, about.targetProcessId};
            } else if constexpr (requires { about.processId; }) {
                processes.push_back(about.processId);
            }
            return processes;
        },
        notification);
}

std::set<std::uint64_t> NoticeQueue::NamedProcesses() const
{
    std::set<std::uint64_t> processes;
    for (const QueuedNotice& notice : notices_) {
        for (const std::uint64_t processId : ProcessesNamedBy(notice.notification)) {
            processes.insert(processId);
        }
    }
    return processes;
}

bool NoticeQueue::Add(QueuedNotice notice)
{
    std::size_t bytes = sizeof(QueuedNotice);
    for (const auto& buffer : notice.buffers) {
        bytes += buffer ? buffer->size() : 0;
    }
    if (notices_.size() >= maxNotices_ || bytes_ + bytes > maxBytes_) {
        ++dropped_;
        return false;
    }
    bytes_ += bytes;
    notices_.push_back(std::move(notice));
    return true;
}

std::set<std::uint64_t> NoticeQueue::QueuedProcessStarts() const
{
    std::set<std::uint64_t> starts;
    for (const QueuedNotice& notice : notices_) {
        if (const auto* start = std::get_if<Api::ProcessCreateNotification>(&notice.notification)) {
            starts.insert(start->processId);
        }
    }
    return starts;
}

void NoticeQueue::Clear()
{
    notices_.clear();
    bytes_ = 0;
    dropped_ = 0;
}

}  // namespace Morvane::Platform::DriverSim
