/*
 * Keeps a pacer and a queue per peer user, created at that user's first check. Run finds the entry
 * and queues the check there, bound to the entry's pacer.
 */
#include "protocol/server/PasswordCheckQueues.h"

#include <utility>

namespace Morvane::Dravik::Tervalis::Http {

PasswordCheckQueues::Peer::Peer(const Common::ClockInterface& clock)
    : pacer(clock), queue([this] { return pacer.NextWait(); })
{
}

PasswordCheckQueues::PasswordCheckQueues(const Common::ClockInterface& clock) : clock_(clock) {}

PasswordCheckQueues::~PasswordCheckQueues() = default;

PasswordCheckQueues::Peer& PasswordCheckQueues::Find(const PeerUser& peer)
{
    std::lock_guard guard(lock_);
    auto& entry = peers_[peer];
    if (!entry) {
        entry = std::make_unique<Peer>(clock_);
    }
    // The reference outlives the lock because entries are not erased before destruction and sit
    // behind their own pointers.
    return *entry;
}

void PasswordCheckQueues::Run(const PeerUser& peer, std::function<void(PasswordCheckPacer&)> check,
                              std::function<bool()> gone)
{
    Peer& entry = Find(peer);
    // Called with lock_ released, since the check may run right here and would otherwise hold up
    // other users.
    entry.queue.Run([&entry, check = std::move(check)] { check(entry.pacer); }, std::move(gone));
}

std::size_t PasswordCheckQueues::Waiting(const PeerUser& peer) const
{
    std::lock_guard guard(lock_);
    // Uses find rather than operator[], so asking adds no entry.
    const auto found = peers_.find(peer);
    return found == peers_.end() ? 0 : found->second->queue.Waiting();
}

}  // namespace Morvane::Dravik::Tervalis::Http
