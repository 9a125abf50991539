#pragma once

// The uninstall-password checks of each local user, paced apart: every peer user (the user of
// the process that connected; one shared entry for connections whose user cannot be told) has a
// pacer (PasswordCheckPacer.h) and a queue (PacedTaskQueue.h) of its own, so that one user's
// wrong guesses never delay another user's check. A queued check whose client has gone is
// dropped when it is next, without being made, counted or waited for.
//
//   PasswordCheckQueues checks(clock);
//   checks.Run(session->PeerUser(),
//              [](PasswordCheckPacer& pacer) { ... pacer.Record(matched); ... },
//              [session] { return session->PeerGone(); });
//
// Any thread may call. Each user's queue has a thread of its own, started with the user's first
// check (local users are few); the destructor drops what is queued and joins them.

#include "protocol/server/PacedTaskQueue.h"
#include "protocol/server/PasswordCheckPacer.h"

#include "common/time/ClockInterface.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace Morvane::Dravik::Tervalis::Http {

class PasswordCheckQueues {
public:
    using PeerUser = std::optional<std::uint32_t>;

    explicit PasswordCheckQueues(const Common::ClockInterface& clock);
    ~PasswordCheckQueues();
    PasswordCheckQueues(const PasswordCheckQueues&) = delete;
    PasswordCheckQueues& operator=(const PasswordCheckQueues&) = delete;

    // Runs the check at once on the caller's thread, or in its turn on the user's queue.
    void Run(const PeerUser& peer, std::function<void(PasswordCheckPacer&)> check, std::function<bool()> gone);
    // Checks of the user queued and not yet started.
    std::size_t Waiting(const PeerUser& peer) const;

private:
    struct Peer {
        explicit Peer(const Common::ClockInterface& clock);
        PasswordCheckPacer pacer;
        // Destroyed first: its thread refers to the pacer.
        PacedTaskQueue queue;
    };

    Peer& Find(const PeerUser& peer);

    const Common::ClockInterface& clock_;
    mutable std::mutex lock_;
    std::map<PeerUser, std::unique_ptr<Peer>> peers_;
};

}  // namespace Morvane::Dravik::Tervalis::Http
