#pragma once

// The notifications a kept session (SessionTable.h) would have sent while no client was
// connected, in the order they happened, for the client that takes the session over: a service
// killed and started again learns what happened while it was away, so it can find, end and undo
// an attacker that acted meanwhile.
//
//   NoticeQueue queue;
//   queue.Add(notification, {pastBytes, changeBytes});   // false when full: counted as dropped
//   for (std::size_t i = 0; i < queue.Size(); ++i) notifier.Notify(connection, queue.At(i).notification);
//   queue.Clear();   // every notice delivered
//
// Bounded by count and by the bytes its notices carry; once full, later notices are dropped
// and counted, the earlier (the process starts and the first changes) kept.
// Not thread-safe: the session table's lock guards it with its session.

#include "contracts/vardeno/Notification.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace Morvane::Platform::DriverSim {

inline constexpr std::size_t kMaxQueuedNotices = 10000;
inline constexpr std::size_t kMaxQueuedNoticeBytes = 64u << 20;

// A notification with the bytes its ranges point into, shared so that a copy stays valid.
struct QueuedNotice {
    Kernel::Vardeno::Driver::Api::Notification notification;
    std::vector<std::shared_ptr<const std::vector<std::byte>>> buffers;
};

// The processes a notification is about: its actor (a process, not a remote connection), and the
// source and target of a remote thread.
std::vector<std::uint64_t> ProcessesNamedBy(const Kernel::Vardeno::Driver::Api::Notification& notification);

class NoticeQueue {
public:
    explicit NoticeQueue(std::size_t maxNotices = kMaxQueuedNotices, std::size_t maxBytes = kMaxQueuedNoticeBytes)
        : maxNotices_(maxNotices), maxBytes_(maxBytes)
    {
    }

    // Keeps the notice; false when the queue is full, and the notice is counted as dropped.
    bool Add(QueuedNotice notice);

    bool Empty() const noexcept { return notices_.empty(); }
    std::size_t Size() const noexcept { return notices_.size(); }
    const QueuedNotice& At(std::size_t index) const { return notices_.at(index); }
    // Notices refused since the queue was last cleared.
    std::uint64_t Dropped() const noexcept { return dropped_; }
    // The processes whose start is queued: a takeover does not announce them a second time.
    std::set<std::uint64_t> QueuedProcessStarts() const;
    // Every process the queued notices are about.
    std::set<std::uint64_t> NamedProcesses() const;

    // Forgets every notice and the count of the dropped ones.
    void Clear();

private:
    std::size_t maxNotices_;
    std::size_t maxBytes_;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::vector<QueuedNotice> notices_;
};

}  // namespace Morvane::Platform::DriverSim
