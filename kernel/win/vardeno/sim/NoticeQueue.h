#pragma once

// The notices of a session for its client, in the order they happened: those it was told within
// the last kToldAgainWindow (its history), then those it has not been told yet (its queue). A kept
// session (SessionTable.h) queues what it would have told its client while none was connected,
// and the client that takes it over is told both, history first: a service killed and started
// again learns what happened while it was away, and judges again what it had been told shortly
// before it died (its behaviour heuristics look back as far), so it can find, end and undo an
// attacker whose changes straddle its death.
//
//   NoticeQueue notices;
//   notices.AddTold(notice, now);             // told to the client at once: kept as history
//   ... the client goes away ...
//   notices.KeepForNextClient(now);           // history of the window and queue: all to be told
//   notices.Add({notification, {pastBytes, changeBytes}});   // false when dropped: counted, with its owner
//   while (const auto next = notices.NextUntold()) {
//       notifier.Notify(connection, next->notice->notification);
//       notices.MarkTold(next->position, now);
//   }
//   const NoticeDrops dropped = notices.TakeDrops();   // what the client should have been told and was not
//
// Bounded by count and by the bytes its notices carry, history and queue together, and fair among
// the processes the notices are about: a process that floods it pushes out its own earlier
// notices, never another's. Each notice has an owner (the acting process, or the remote
// connection; the source of a remote thread; nobody for a notice about no process). Always kept:
// process starts and ends, and the first kFirstQueuedNoticesKept notices of each owner. When a
// notice takes the store past its bound, the oldest notice that may go of the owner with the most
// such notices is dropped: a process that floods it keeps its first notices and its latest, so
// the changes it makes after a flood of its own are still told. Notices that are always kept may
// take it past its bound when nothing else can go, up to twice the bound; beyond that every
// notice is dropped. Add costs O(log n) in the number of notices and owners.
// A dropped notice the client had not been told is counted at once (Drops); a dropped one of the
// history is counted when the client goes away, if it was told within the window before that.
// Not thread-safe: the session table's lock guards it with its session.

#include "contracts/vardeno/Notification.h"
#include "kernel/win/vardeno/sim/SessionRecords.h"

#include <chrono>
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
// How long a notice told to a client stays to be told again to the next client, should this one
// go away: as far back as the service's behaviour heuristics look (their 30 s window), so that a
// service started again counts the changes it was told before it died too.
inline constexpr std::chrono::seconds kToldAgainWindow{30};

// A notification with the bytes its ranges point into, shared so that a copy stays valid.
struct QueuedNotice {
    Kernel::Vardeno::Driver::Api::Notification notification;
    std::vector<std::shared_ptr<const std::vector<std::byte>>> buffers;
};

// The processes a notification is about, by their ids: its actor (a process, not a remote
// connection), and the source and target of a remote thread. A stack trace names its process by
// the pid (its field has 32 bits) and is about no process here.
std::vector<std::uint64_t> ProcessesNamedBy(const Kernel::Vardeno::Driver::Api::Notification& notification);

// Who a queued notice counts against: its acting process or remote connection, the source of a
// remote thread; nothing for a notice about no process.
std::optional<Actor> NoticeOwnerOf(const Kernel::Vardeno::Driver::Api::Notification& notification);

class NoticeQueue {
public:
    using Clock = std::chrono::steady_clock;
    using Position = std::uint64_t;
    // A notice and its place in the store; valid until the store is next changed.
    struct Entry {
        Position position = 0;
        const QueuedNotice* notice = nullptr;
    };

    explicit NoticeQueue(std::size_t maxNotices = kMaxQueuedNotices, std::size_t maxBytes = kMaxQueuedNoticeBytes,
                         std::size_t firstNoticesKept = kFirstQueuedNoticesKept,
                         Clock::duration toldAgainWindow = kToldAgainWindow)
        : maxNotices_(maxNotices), maxBytes_(maxBytes), firstNoticesKept_(firstNoticesKept), window_(toldAgainWindow)
    {
    }

    // Queues the notice for the client, pushing out an earlier one when the store is full (of the
    // owner with the most that may go); false when this notice itself was dropped (the store is
    // full of notices that are always kept).
    bool Add(QueuedNotice notice);
    // Keeps a notice the client is told at once (nothing is queued for it) in its history, and
    // forgets the history older than the window; false when it was dropped from the history.
    bool AddTold(QueuedNotice notice, Clock::time_point now);
    // The client was told the queued notice at the position (and every one before it); a notice
    // dropped meanwhile is passed over. The history older than the window is forgotten.
    void MarkTold(Position position, Clock::time_point now);
    // The client went away: the history of the window before now stays, ahead of the queue, and
    // all of it is to be told to the next client; what the history dropped of that window is
    // counted with the drops.
    void KeepForNextClient(Clock::time_point now);

    bool Empty() const noexcept { return entries_.empty(); }
    // Notices kept, told and not.
    std::size_t Size() const noexcept { return entries_.size(); }
    // Notices the client has not been told yet.
    std::size_t Untold() const noexcept { return entries_.size() - told_; }
    bool HasUntold() const noexcept { return Untold() > 0; }
    // The first notice the client has not been told; nothing when it had every one.
    std::optional<Entry> NextUntold() const;
    // The notice added after `after` (from the start for nothing), told or not, in the order they
    // were added; nothing at the end.
    std::optional<Entry> Next(std::optional<Position> after) const;
    // Notices dropped that the client has not been told, since the drops were last taken.
    std::uint64_t Dropped() const noexcept { return drops_.total; }
    const NoticeDrops& Drops() const noexcept { return drops_; }
    // The drops counted so far; counting starts again from nothing.
    NoticeDrops TakeDrops();
    // The processes whose start the client is still to be told: a takeover does not announce
    // them a second time.
    std::set<std::uint64_t> QueuedProcessStarts() const;
    // Every process the notices still to be told are about.
    std::set<std::uint64_t> NamedProcesses() const;
    // Forgets every notice, what each owner had and the count of the dropped ones.
    void Clear();

private:
    using Owner = std::optional<Actor>;
    struct Queued {
        QueuedNotice notice;
        std::size_t bytes = 0;
        Owner owner;
        Clock::time_point told{};  // when the client was told it, for the history
    };
    struct OwnerState {
        std::size_t arrived = 0;            // its notices added, process starts and ends aside
        std::size_t held = 0;               // its notices in the store
        std::deque<Position> mayGo;         // its notices that may be dropped, oldest first
    };

    bool Keep(QueuedNotice notice, std::optional<Clock::time_point> told);
    bool IsTold(Position position) const noexcept { return position < untoldFrom_; }
    bool OverBound() const noexcept { return entries_.size() > maxNotices_ || bytes_ > maxBytes_; }
    bool OverCeiling() const noexcept { return entries_.size() > 2 * maxNotices_ || bytes_ > 2 * maxBytes_; }
    // Drops the oldest notice that may go of the owner with the most of them; false when none may.
    bool DropFromLargestOwner();
    // Counts a notice dropped: at once when it was untold, with the history's drops otherwise.
    void CountDrop(Position position);
    void Remove(Position position);
    void Rank(const Owner& owner, std::size_t before, std::size_t after);
    // Forgets the history told before the window that ends at now, with its drops.
    void ForgetBefore(Clock::time_point now);

    std::size_t maxNotices_;
    std::size_t maxBytes_;
    std::size_t firstNoticesKept_;
    Clock::duration window_;
    std::size_t bytes_ = 0;
    std::size_t told_ = 0;       // notices before untoldFrom_
    Position next_ = 0;
    Position untoldFrom_ = 0;    // the notices before it were told
    NoticeDrops drops_;
    // What the history dropped, by the second in which the client had been told the notices.
    using Second = std::chrono::time_point<Clock, std::chrono::seconds>;
    std::map<Second, NoticeDrops> historyDrops_;
    std::map<Position, Queued> entries_;
    std::map<Owner, OwnerState> owners_;
    // (notices that may go, owner) of every owner with any: the last is the one to drop from.
    std::set<std::pair<std::size_t, Owner>> ranking_;
};

}  // namespace Morvane::Platform::DriverSim
