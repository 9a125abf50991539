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
                return std::nullopt;
            }
        },
        notification);
}

std::set<std::uint64_t> NoticeQueue::NamedProcesses() const
{
    std::set<std::uint64_t> processes;
    for (const auto& [position, queued] : entries_) {
        for (const std::uint64_t processId : ProcessesNamedBy(queued.notice.notification)) {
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
    const bool lifecycle = std::holds_alternative<Api::ProcessCreateNotification>(notice.notification) ||
                           std::holds_alternative<Api::ProcessDeleteNotification>(notice.notification);
    const Owner owner = NoticeOwnerOf(notice.notification);
    OwnerState& state = owners_[owner];
    const bool mayGo = !lifecycle && state.arrived >= firstNoticesKept_;
    if (!lifecycle) {
        ++state.arrived;
    }

    const Position position = next_++;
    entries_.emplace(position, Queued{std::move(notice), bytes});
    bytes_ += bytes;
    if (mayGo) {
        state.mayGo.push_back(position);
        Rank(owner, state.mayGo.size() - 1, state.mayGo.size());
    }
    while (OverBound() && DropFromLargestOwner()) {
    }
    // Nothing else could go: a notice that is always kept may take the queue past its bound, up
    // to its ceiling.
    if (OverCeiling() && entries_.contains(position)) {
        Remove(position);
        ++drops_.total;
        ++drops_.byOwner[owner];
    }
    return entries_.contains(position);
}

bool NoticeQueue::DropFromLargestOwner()
{
    if (ranking_.empty()) {
        return false;
    }
    const Owner owner = ranking_.rbegin()->second;
    OwnerState& state = owners_[owner];
    const Position position = state.mayGo.front();
    state.mayGo.pop_front();
    Rank(owner, state.mayGo.size() + 1, state.mayGo.size());
    Remove(position);
    ++drops_.total;
    ++drops_.byOwner[owner];
    return true;
}

void NoticeQueue::Remove(Position position)
{
    const auto found = entries_.find(position);
    bytes_ -= found->second.bytes;
    entries_.erase(found);
}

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
    const auto found = after ? entries_.upper_bound(*after) : entries_.begin();
    if (found == entries_.end()) {
        return std::nullopt;
    }
    return Entry{found->first, &found->second.notice};
}

std::set<std::uint64_t> NoticeQueue::QueuedProcessStarts() const
{
    std::set<std::uint64_t> starts;
    for (const auto& [position, queued] : entries_) {
        if (const auto* start = std::get_if<Api::ProcessCreateNotification>(&queued.notice.notification)) {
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
    bytes_ = 0;
    drops_ = {};
}

}  // namespace Morvane::Platform::DriverSim
