#pragma once

// The bytes of file contents that the change notices waiting for "TervalisService" may hold in
// all. A notice takes its share on the driver's thread before it is queued and gives it back
// once its task has run or was dropped, so the queue cannot grow past the budget however fast a
// process writes.
//
//   auto budget = std::make_shared<EventContentBudget>(32 * 1024 * 1024, std::chrono::seconds(2));
//   auto share = budget->Take(previous.size() + changed.size());  // may wait for room
//   if (!share) { ... queue the notice without its contents ... }
//   executor.Post([share, ...] { ... });  // the share goes back with the task
//
// When the budget is full the notifying thread waits for room: the writer the driver holds
// until the reply is slowed to the pace of the analysis, and every change is still analysed
// with its contents. The wait is bounded (longestWait): a thread that waits longer gives up and
// its notice goes without its contents (counted and logged), so that no circle of waits between
// the reply path and the service thread can hold the driver's threads for good. A notice larger
// than the whole budget gets a share once nothing else is held. After Close nothing waits.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace Morvane::Dravik::Tervalis::Windows {

class EventContentBudget : public std::enable_shared_from_this<EventContentBudget> {
public:
    // Bytes held until destroyed; it keeps the budget alive, so a task may outlive its owner.
    class Share {
    public:
        Share(std::shared_ptr<EventContentBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
        ~Share() { budget_->Release(bytes_); }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        std::size_t Bytes() const noexcept { return bytes_; }

    private:
        std::shared_ptr<EventContentBudget> budget_;
        std::size_t bytes_;
    };

    EventContentBudget(std::size_t capacity, std::chrono::milliseconds longestWait);
    EventContentBudget(const EventContentBudget&) = delete;
    EventContentBudget& operator=(const EventContentBudget&) = delete;

    // A share of `bytes` (none asked for none), after waiting for room up to longestWait; null
    // when no room came in time or the budget is closed. Only for a budget owned by a shared_ptr.
    std::shared_ptr<Share> Take(std::size_t bytes);
    // Waiting threads give up at once and later takes do not wait.
    void Close();

    std::size_t Capacity() const noexcept { return capacity_; }
    std::size_t Held() const;
    // The largest sum held at once since construction.
    std::size_t PeakHeld() const;
    // How many takes got no share.
    std::uint64_t Refused() const;

private:
    void Release(std::size_t bytes);
    bool Fits(std::size_t bytes) const { return held_ == 0 || (held_ <= capacity_ && bytes <= capacity_ - held_); }

    const std::size_t capacity_;
    const std::chrono::milliseconds longestWait_;
    mutable std::mutex lock_;
    std::condition_variable released_;
    std::size_t held_ = 0;
    std::size_t peakHeld_ = 0;
    std::uint64_t refused_ = 0;
    bool closed_ = false;
};

}  // namespace Morvane::Dravik::Tervalis::Windows
