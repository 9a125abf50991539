/*
 * Stores notices under rising positions, with one boundary position between those already told and
 * those still waiting, so making history untold again moves the boundary and not the notices.
 * Additions go through Keep, which charges a notice to its owner, stores it and then evicts while
 * the store is over its bound. Eviction and expiry both end in Remove. The byte, told and
 * per-owner tallies and the ranking of owners must change in step with the entries, and a position
 * leaves its owner's deque and the ranking before Remove, which may erase that owner's state.
 */
#include "kernel/win/vardeno/sim/NoticeQueue.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace Morvane::Platform::DriverSim {

namespace Api = Kernel::Vardeno::Driver::Api;

// The branch is chosen at compile time by the fields a notification type has, and the first match
// wins: a type with a modifier is not looked at for its processId.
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
                // When source and target are the same process, say 7, the list is {7, 7};
                // NamedProcesses folds the two in its set.
                processes = {about.sourceProcessId, about.targetProcessId};
            } else if constexpr (requires { about.processId; }) {
                // A stack trace's 32-bit field carries the system-wide id, the pid.
                if constexpr (std::is_same_v<decltype(about.processId), std::uint64_t>) {
                    processes.push_back(about.processId);
                }
            }
            return processes;
        },
        notification);
}

std::optional<Actor> NoticeOwnerOf(const Api::Notification& notification)
{
    return std::visit(
        [](const auto& about) -> std::optional<Actor> {
            if constexpr (requires { about.modifier; }) {
                return about.modifier == 0 ? Actor::Process(about.id) : Actor::Connection(about.id);
            } else if constexpr (requires { about.sourceProcessId; }) {
                return Actor::Process(about.sourceProcessId);
            } else if constexpr (requires { about.processId; }) {
                return Actor::Process(about.processId);
            } else {
                // Notices without an owner share the empty key in owners_, so they are ranked and
                // evicted together, like those of one owner.
                return std::nullopt;
            }
        },
        notification);
}

std::set<std::uint64_t> NoticeQueue::NamedProcesses() const
{
    std::set<std::uint64_t> processes;
    for (auto entry = entries_.lower_bound(untoldFrom_); entry != entries_.end(); ++entry) {
        for (const std::uint64_t processId : ProcessesNamedBy(entry->second.notice.notification)) {
            processes.insert(processId);
        }
    }
    return processes;
}

bool NoticeQueue::Add(QueuedNotice notice)
{
    return Keep(std::move(notice), std::nullopt);
}

bool NoticeQueue::AddTold(QueuedNotice notice, Clock::time_point now)
{
    // The history is the front of the store: a notice told at once while others wait is queued.
    if (HasUntold()) {
        return Add(std::move(notice));
    }
    // Expired history goes first, so that it takes no room that would make Keep drop a notice
    // still within the window.
    ForgetBefore(now);
    return Keep(std::move(notice), now);
}

// Returns whether the new notice is still stored after eviction. Eviction may pick the new notice
// itself, when its owner ranks highest and has no older one that may go.
bool NoticeQueue::Keep(QueuedNotice notice, std::optional<Clock::time_point> told)
{
    // A buffer shared by several notices is charged to each of them, and a null one adds nothing:
    // buffers of 4096 and 512 bytes add 4608 to the fixed size.
    std::size_t bytes = sizeof(QueuedNotice);
    for (const auto& buffer : notice.buffers) {
        bytes += buffer ? buffer->size() : 0;
    }
    const bool lifecycle = std::holds_alternative<Api::ProcessCreateNotification>(notice.notification) ||
                           std::holds_alternative<Api::ProcessDeleteNotification>(notice.notification);
    const Owner owner = NoticeOwnerOf(notice.notification);
    OwnerState& state = owners_[owner];
    // The count is taken before this notice is added: with 64 kept, the 64th sees 63 and stays for
    // good, the 65th sees 64 and may go.
    const bool mayGo = !lifecycle && state.arrived >= firstNoticesKept_;
    if (!lifecycle) {
        ++state.arrived;
    }
    ++state.held;

    const Position position = next_++;
    entries_.emplace(position, Queued{std::move(notice), bytes, owner, told.value_or(Clock::time_point{})});
    bytes_ += bytes;
    if (told) {
        // AddTold gets here only when nothing is untold, so moving the boundary past this position
        // marks no waiting notice as told.
        untoldFrom_ = next_;
        ++told_;
    }
    if (mayGo) {
        state.mayGo.push_back(position);
        Rank(owner, state.mayGo.size() - 1, state.mayGo.size());
    }
    // One large notice can push out several small ones, so this repeats until the bound holds or
    // no owner has a notice that may go.
    while (OverBound() && DropFromLargestOwner()) {
    }
    // Nothing else could go: a notice that is always kept may take the store past its bound, up
    // to its ceiling.
    if (OverCeiling() && entries_.contains(position)) {
        // The loop above ran out of candidates, so this notice is in no mayGo deque and can be
        // removed directly. With a bound of 10000 small notices, 20000 can stay and the next is
        // dropped.
        CountDrop(position);
        Remove(position);
    }
    return entries_.contains(position);
}

void NoticeQueue::MarkTold(Position position, Clock::time_point now)
{
    // Going on would move the boundary back and turn told notices untold while told_ still counted
    // them.
    if (position < untoldFrom_) {
        return;
    }
    for (auto entry = entries_.lower_bound(untoldFrom_); entry != entries_.end() && entry->first <= position; ++entry) {
        entry->second.told = now;
        ++told_;
    }
    untoldFrom_ = position + 1;
    ForgetBefore(now);
}

void NoticeQueue::KeepForNextClient(Clock::time_point now)
{
    // Expiry needs the old boundary, so it runs before the reset below; the drops that remain are
    // then those of the window.
    ForgetBefore(now);
    for (const auto& [second, drops] : historyDrops_) {
        drops_.Merge(drops);
    }
    historyDrops_.clear();
    // No position is below zero, so every stored notice becomes untold. told_ must follow, because
    // Untold subtracts it from the size.
    untoldFrom_ = 0;
    told_ = 0;
}

void NoticeQueue::ForgetBefore(Clock::time_point now)
{
    // The walk stops at the first notice that is untold or recent enough, which relies on callers
    // passing times that do not go back. With a 30 s window and now at 100 s, a notice told at 70
    // s stays and one told at 69 s goes.
    const Clock::time_point start = now - window_;
    while (!entries_.empty() && IsTold(entries_.begin()->first) && entries_.begin()->second.told < start) {
        const Position position = entries_.begin()->first;
        OwnerState& state = owners_[entries_.begin()->second.owner];
        // The oldest notice of all is the oldest of its owner's that may go, if it may.
        if (!state.mayGo.empty() && state.mayGo.front() == position) {
            state.mayGo.pop_front();
            Rank(entries_.begin()->second.owner, state.mayGo.size() + 1, state.mayGo.size());
        }
        Remove(position);
    }
    // A drop counts in the window when the second it was told in does.
    const Second first = std::chrono::time_point_cast<std::chrono::seconds>(start);
    // Drops are grouped by whole seconds, so the second in which the window starts is kept whole:
    // for a start at 100.7 s, second 99 goes and second 100 stays.
    historyDrops_.erase(historyDrops_.begin(), historyDrops_.lower_bound(first));
}

bool NoticeQueue::DropFromLargestOwner()
{
    if (ranking_.empty()) {
        return false;
    }
    // Pairs compare by count first, so an owner with 5 outranks one with 3; equal counts are
    // settled by the order of the owners.
    const Owner owner = ranking_.rbegin()->second;
    OwnerState& state = owners_[owner];
    const Position position = state.mayGo.front();
    state.mayGo.pop_front();
    Rank(owner, state.mayGo.size() + 1, state.mayGo.size());
    // Counting reads the entry and the boundary, so it has to come before Remove.
    CountDrop(position);
    Remove(position);
    return true;
}

void NoticeQueue::CountDrop(Position position)
{
    const Queued& dropped = entries_.at(position);
    NoticeDrops& drops =
        IsTold(position) ? historyDrops_[std::chrono::time_point_cast<std::chrono::seconds>(dropped.told)] : drops_;
    ++drops.total;
    ++drops.byOwner[dropped.owner];
}

// The position must be stored, and must already be out of its owner's mayGo and the ranking, which
// are not touched here.
void NoticeQueue::Remove(Position position)
{
    const auto found = entries_.find(position);
    bytes_ -= found->second.bytes;
    if (IsTold(position)) {
        --told_;
    }
    // An owner with nothing left in the store starts afresh: its next notices are first ones.
    if (const auto owner = owners_.find(found->second.owner); owner != owners_.end() && --owner->second.held == 0) {
        owners_.erase(owner);
    }
    entries_.erase(found);
}

// The count is part of the key, so a change means erasing the old pair and inserting a new one.
// `before` must be the exact count last ranked, or a stale pair stays behind.
void NoticeQueue::Rank(const Owner& owner, std::size_t before, std::size_t after)
{
    if (before > 0) {
        ranking_.erase({before, owner});
    }
    if (after > 0) {
        ranking_.emplace(after, owner);
    }
}

std::optional<NoticeQueue::Entry> NoticeQueue::Next(std::optional<Position> after) const
{
    // The notice at `after` need not exist any more: the walk goes on with the next higher
    // position.
    const auto found = after ? entries_.upper_bound(*after) : entries_.begin();
    if (found == entries_.end()) {
        return std::nullopt;
    }
    return Entry{found->first, &found->second.notice};
}

std::optional<NoticeQueue::Entry> NoticeQueue::NextUntold() const
{
    const auto found = entries_.lower_bound(untoldFrom_);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    return Entry{found->first, &found->second.notice};
}

NoticeDrops NoticeQueue::TakeDrops()
{
    return std::exchange(drops_, NoticeDrops{});
}

std::set<std::uint64_t> NoticeQueue::QueuedProcessStarts() const
{
    std::set<std::uint64_t> starts;
    for (auto entry = entries_.lower_bound(untoldFrom_); entry != entries_.end(); ++entry) {
        if (const auto* start = std::get_if<Api::ProcessCreateNotification>(&entry->second.notice.notification)) {
            starts.insert(start->processId);
        }
    }
    return starts;
}

void NoticeQueue::Clear()
{
    entries_.clear();
    owners_.clear();
    ranking_.clear();
    historyDrops_.clear();
    bytes_ = 0;
    told_ = 0;
    // next_ runs on, so positions are not reused: MarkTold with a position from before the
    // clearing falls below the boundary and does nothing.
    untoldFrom_ = next_;
    drops_ = {};
}

}  // namespace Morvane::Platform::DriverSim
