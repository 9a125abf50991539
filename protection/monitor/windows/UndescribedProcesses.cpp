/*
 * Holds process ids still to be asked about, each with its count of asks, under one mutex; an id
 * leaves when its asks run out, it is forgotten or newer ids crowd it out.
 */
#include "protection/monitor/windows/UndescribedProcesses.h"

#include <algorithm>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

void UndescribedProcesses::Add(std::uint64_t processId)
{
    std::lock_guard lock(mutex_);
    // An id already held starts again at zero asks and keeps its place in the order.
    if (!asked_.insert_or_assign(processId, 0).second) {
        return;
    }
    order_.push_back(processId);
    // The front may be an id already gone, whose erase frees nothing, hence a loop.
    while (asked_.size() > MaxProcesses && !order_.empty()) {
        asked_.erase(order_.front());
        order_.pop_front();
    }
    // Ids forgotten meanwhile stay in the order until they reach its front: keep it bounded too.
    if (order_.size() > 2 * MaxProcesses) {
        std::erase_if(order_, [this](std::uint64_t id) { return !asked_.contains(id); });
    }
}

int UndescribedProcesses::TakeAsk(std::uint64_t processId)
{
    std::lock_guard lock(mutex_);
    const auto found = asked_.find(processId);
    if (found == asked_.end()) {
        return 0;
    }
    const int ask = ++found->second;
    // The last ask is still handed out: were MaxAsks 3, calls would return 1, 2, 3, then 0.
    if (ask >= MaxAsks) {
        asked_.erase(found);
    }
    return ask;
}

void UndescribedProcesses::Forget(std::uint64_t processId)
{
    std::lock_guard lock(mutex_);
    asked_.erase(processId);
}

bool UndescribedProcesses::Contains(std::uint64_t processId) const
{
    std::lock_guard lock(mutex_);
    return asked_.contains(processId);
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
