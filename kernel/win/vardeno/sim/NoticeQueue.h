#pragma once

// The notifications a kept session (SessionTable.h) would have sent while no client was
// connected, in the order they happened, for the client that takes the session over: a service
// killed and started again learns what happened while it was away, so it can find, end and undo
// an attacker that acted meanwhile.
//
//   NoticeQueue queue;
//   queue.Add({notification, {pastBytes, changeBytes}});   // false when dropped: counted, with its owner
//   for (auto next = queue.Next(std::nullopt); next; next = queue.Next(next->position)) {
//       notifier.Notify(connection, next->notice->notification);
//   }
//   queue.Clear();   // every notice delivered
//
// Bounded by count and by the bytes its notices carry, and fair among the processes the notices
// are about: a process that floods the queue pushes out its own later notices, never another's.
// Each notice has an owner (the acting process, or the remote connection; the source of a remote
// thread; nobody for a notice about no process). Always kept: process starts and ends, and the
// first kFirstQueuedNoticesKept notices of each owner. When a notice takes the queue past its
// bound, the oldest notice that may go of the owner with the most such notices is dropped: a
// process that floods the queue keeps its first notices and its latest, so the changes it makes
// after a flood of its own are still told. Notices that are always kept may take the queue
// past its bound when nothing else can go, up to twice the bound; beyond that every notice is
// dropped. Add costs O(log n) in the number of queued notices and owners.
// Not thread-safe: the session table's lock guards it with its session.

#include "contracts/vardeno/Notification.h"
#include "kernel/win/vardeno/sim/SessionRecords.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace Morvane::Platform::DriverSim {

inline constexpr std::size_t kMaxQueuedNotices = 10000;
inline constexpr std::size_t kMaxQueuedNoticeBytes = 64u << 20;
// So many of each owner's first notices stay, however full the queue: enough for the behaviour
// analysis to judge a process by its first dozens of changed files.
inline constexpr std::size_t kFirstQueuedNoticesKept = 64;

// A notification with the bytes its ranges point into, shared so that a copy stays valid.
struct QueuedNotice {
    Kernel::Vardeno::Driver::Api::Notification notification;
    std::vector<std::shared_ptr<const std::vector<std::byte>>> buffers;
};

// The processes a notification is about: its actor (a process, not a remote connection), and the
// source and target of a remote thread.
std::vector<std::uint64_t> ProcessesNamedBy(const Kernel::Vardeno::Driver::Api::Notification& notification);

// Who a queued notice counts against: its acting process or remote connection, the source of a
// remote thread; nothing for a notice about no process.
std::optional<Actor> NoticeOwnerOf(const Kernel::Vardeno::Driver::Api::Notification& notification);

class NoticeQueue {
public:
    using Position = std::uint64_t;
    // A queued notice and its place in the queue; valid until the queue is next changed.
    struct Entry {
        Position position = 0;
        const QueuedNotice* notice = nullptr;
    };

    explicit NoticeQueue(std::size_t maxNotices = kMaxQueuedNotices, std::size_t maxBytes = kMaxQueuedNoticeBytes,
                         std::size_t firstNoticesKept = kFirstQueuedNoticesKept)
        : maxNotices_(maxNotices), maxBytes_(maxBytes), firstNoticesKept_(firstNoticesKept)
    {
    }

    // Keeps the notice, pushing out an earlier one when the queue is full (of the owner with the
    // most that may go); false when this notice itself was dropped (the queue is full of notices
    // that are always kept).
    bool Add(QueuedNotice notice);

    bool Empty() const noexcept { return entries_.empty(); }
    std::size_t Size() const noexcept { return entries_.size(); }
    // The first notice queued after `after` (from the start for nothing), in the order they were
    // added; nothing at the end. Notices added later come after every earlier one.
    std::optional<Entry> Next(std::optional<Position> after) const;
    // Notices dropped since the queue was last cleared.
    std::uint64_t Dropped() const noexcept { return drops_.total; }
    const NoticeDrops& Drops() const noexcept { return drops_; }
    // The processes whose start is queued: a takeover does not announce them a second time.
    std::set<std::uint64_t> QueuedProcessStarts() const;
    // Every process the queued notices are about.
    std::set<std::uint64_t> NamedProcesses() const;

    // Forgets every notice, what each owner had queued and the count of the dropped ones.
    void Clear();

private:
    using Owner = std::optional<Actor>;
    struct Queued {
        QueuedNotice notice;
        std::size_t bytes = 0;
    };
    struct OwnerState {
        std::size_t arrived = 0;            // its notices added, process starts and ends aside
        std::deque<Position> mayGo;         // its queued notices that may be dropped, oldest first
    };

    bool OverBound() const noexcept { return entries_.size() > maxNotices_ || bytes_ > maxBytes_; }
    bool OverCeiling() const noexcept { return entries_.size() > 2 * maxNotices_ || bytes_ > 2 * maxBytes_; }
    // Drops the oldest notice that may go of the owner with the most of them; false when none may.
    bool DropFromLargestOwner();
    void Remove(Position position);
    void Rank(const Owner& owner, std::size_t before, std::size_t after);

    std::size_t maxNotices_;
    std::size_t maxBytes_;
    std::size_t firstNoticesKept_;
    std::size_t bytes_ = 0;
    Position next_ = 0;
    NoticeDrops drops_;
    std::map<Position, Queued> entries_;
    std::map<Owner, OwnerState> owners_;
    // (notices that may go, owner) of every owner with any: the last is the one to drop from.
    std::set<std::pair<std::size_t, Owner>> ranking_;
};

}  // namespace Morvane::Platform::DriverSim
