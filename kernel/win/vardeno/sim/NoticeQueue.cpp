#include "kernel/win/vardeno/sim/NoticeQueue.h"

#include <variant>

namespace Morvane::Platform::DriverSim {

namespace Api = Kernel::Vardeno::Driver::Api;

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
