/*
 * Pairs a map for lookup by id with a queue that gives the order of arrival; a queue record counts
 * only while the map holds the same time for its id.
 */
#include "detection/RecentProcessEnds.h"

namespace Morvane::Dravik::Tervalis::Detection {

void RecentProcessEnds::Remember(std::uint64_t id, std::int64_t time)
{
    if (capacity_ == 0) {
        return;
    }
    ends_[id] = time;
    order_.emplace_back(id, time);
    // The order also holds entries of ends taken since: bounding it bounds both.
    while (order_.size() > capacity_) {
        const auto [oldId, oldTime] = order_.front();
        order_.pop_front();
        // After (42, 5) and then (42, 9), the record of 5 leaves without touching the end at 9.
        if (const auto found = ends_.find(oldId); found != ends_.end() && found->second == oldTime) {
            ends_.erase(found);
        }
    }
}

std::optional<std::int64_t> RecentProcessEnds::Take(std::uint64_t id)
{
    const auto found = ends_.find(id);
    if (found == ends_.end()) {
        return std::nullopt;
    }
    const std::int64_t time = found->second;
    ends_.erase(found);
    return time;
}

void RecentProcessEnds::ForgetEndedBefore(std::int64_t time)
{
    // The map goes first, since the queue is then filtered against it.
    std::erase_if(ends_, [time](const auto& entry) { return entry.second <= time; });
    std::erase_if(order_, [this](const auto& entry) {
        const auto found = ends_.find(entry.first);
        return found == ends_.end() || found->second != entry.second;
    });
}

}  // namespace Morvane::Dravik::Tervalis::Detection
