#pragma once

// How many connections each peer user of a server holds, and the bound that keeps one local
// user from taking every descriptor of the server's process: a user that holds the bound gets no
// further connection until one of its own ends. The users named unbounded (root and the server's
// own user, whose clients are the system's own) are never refused and not counted.
//
//   PeerConnectionQuota quota(256, {0, ::geteuid()});
//   std::optional<PeerConnectionQuota::Slot> slot = quota.Take(TcpPeerUser(socket));
//   if (!slot) { /* close the connection: its user holds 256 already */ }
//   // keep *slot as long as the connection: destroying it gives the place back
//
// A connection whose user cannot be learned (its other end gone already) counts for one
// "unknown" user, with the same bound. Any thread; a slot may be destroyed on any thread and may
// outlive the quota it came from.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace Morvane::Dravik::Http::Detail {

class PeerConnectionQuota {
    struct Counts;

public:
    using PeerUser = std::optional<std::uint32_t>;

    // One connection's place in its user's count. An empty slot (default, or a user without
    // bound) holds nothing.
    class Slot {
    public:
        Slot() = default;
        ~Slot();
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

    private:
        friend class PeerConnectionQuota;
        Slot(std::shared_ptr<Counts> counts, PeerUser user) : counts_(std::move(counts)), user_(user) {}
        void Release() noexcept;

        std::shared_ptr<Counts> counts_;
        PeerUser user_;
    };

    PeerConnectionQuota(std::uint32_t perUser, std::set<std::uint32_t> unbounded);

    // A slot for one more connection of the user, or nothing when the user holds the bound.
    std::optional<Slot> Take(const PeerUser& user);
    // The connections the user holds now (0 for a user without bound).
    std::uint32_t Held(const PeerUser& user) const;
    std::uint32_t PerUser() const { return perUser_; }

private:
    struct Counts {
        std::mutex lock;
        std::map<PeerUser, std::uint32_t> held;  // users with at least one connection
    };

    const std::uint32_t perUser_;
    const std::set<std::uint32_t> unbounded_;
    const std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace Morvane::Dravik::Http::Detail
