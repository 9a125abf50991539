/*
 * Keeps a running total of held bytes under one mutex. Take adds to it, waiting on a condition
 * variable while the bytes do not fit, and the Share it returns subtracts them through Release
 * when destroyed. Close wakes the waiting threads, which then get null.
 */
#include "service/windows/EventContentBudget.h"

#include <algorithm>

namespace Morvane::Dravik::Tervalis::Windows {

EventContentBudget::EventContentBudget(std::size_t capacity, std::chrono::milliseconds longestWait)
    : capacity_(capacity), longestWait_(longestWait)
{
}

std::shared_ptr<EventContentBudget::Share> EventContentBudget::Take(std::size_t bytes)
{
    std::unique_lock lock(lock_);
    // Zero bytes skip the wait, so a full budget does not delay them.
    if (bytes != 0 && !Fits(bytes)) {
        const bool room = !closed_ && released_.wait_for(lock, longestWait_, [&] { return closed_ || Fits(bytes); });
        if (!room || closed_) {
            ++refused_;
            return nullptr;
        }
    }
    held_ += bytes;
    peakHeld_ = std::max(peakHeld_, held_);
    return std::make_shared<Share>(shared_from_this(), bytes);
}

void EventContentBudget::Release(std::size_t bytes)
{
    if (bytes == 0) {
        return;
    }
    {
        std::lock_guard lock(lock_);
        held_ -= bytes;
    }
    // Wakes all waiters, because they ask for different sizes and the room may suit only some.
    released_.notify_all();
}

void EventContentBudget::Close()
{
    {
        std::lock_guard lock(lock_);
        closed_ = true;
    }
    released_.notify_all();
}

std::size_t EventContentBudget::Held() const
{
    std::lock_guard lock(lock_);
    return held_;
}

std::size_t EventContentBudget::PeakHeld() const
{
    std::lock_guard lock(lock_);
    return peakHeld_;
}

std::uint64_t EventContentBudget::Refused() const
{
    std::lock_guard lock(lock_);
    return refused_;
}

}  // namespace Morvane::Dravik::Tervalis::Windows
