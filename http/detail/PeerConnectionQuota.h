#pragma once

// How many connections a server holds, of each peer user and of all together, and the bounds that
// keep local users from taking every descriptor of the server's process: a user that holds the
// per-user bound gets no further connection until one of its own ends; the users with a bound hold
// together at most the total less the room kept for the others (the per-user bound, or half the
// total when that is less); and once the server holds the total, nobody gets one until a
// connection ends. The users named unbounded (root and the server's own user, whose clients are
// the system's own) are never refused for their own number and keep that room however many other
// users connect, but their connections count towards the total and are refused at it, so the
// process keeps the rest of its descriptors whoever connects.
//
//   PeerConnectionQuota quota(256, 61440, {0, ::geteuid()});
//   auto taken = quota.Take(TcpPeerUser(socket));
//   if (const auto* refusal = std::get_if<PeerConnectionQuota::Refusal>(&taken)) {
//       /* close the connection: its user holds 256 already, users with a bound hold 61184
//          together, or the server holds 61440 */
//   }
//   // keep the Slot as long as the connection: destroying it gives the place back
//
// A connection whose user cannot be learned (its other end closed or gone already) counts for one
// "unknown" user, with the same bound. Any thread; a slot may be destroyed on any thread and may
// outlive the quota it came from.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <variant>

namespace Morvane::Dravik::Http::Detail {

class PeerConnectionQuota {
    struct Counts;

public:
    using PeerUser = std::optional<std::uint32_t>;

    // One connection's place in the total and, for a bounded user, in its user's count. An empty
    // slot (default) holds nothing.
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
        Slot(std::shared_ptr<Counts> counts, PeerUser user, bool userCounted)
            : counts_(std::move(counts)), user_(user), userCounted_(userCounted)
        {
        }
        void Release() noexcept;

        std::shared_ptr<Counts> counts_;
        PeerUser user_;
        bool userCounted_ = false;
    };

    // Why Take gave no slot.
    enum class Refusal {
        UserHoldsItsBound,  // the peer user holds PerUser() connections
        UsersHoldTheirShare,  // the users with a bound hold BoundedShare() connections together
        AllHeld,              // the server holds Total() connections
    };

    PeerConnectionQuota(std::uint32_t perUser, std::uint32_t total, std::set<std::uint32_t> unbounded);

    // A slot for one more connection of the user, or why there is none.
    std::variant<Slot, Refusal> Take(const PeerUser& user);
    // The connections the user holds now (0 for a user without bound).
    std::uint32_t Held(const PeerUser& user) const;
    // The connections of all users held now.
    std::uint32_t HeldByAll() const;
    std::uint32_t PerUser() const { return perUser_; }
    std::uint32_t Total() const { return total_; }
    std::uint32_t BoundedShare() const { return boundedShare_; }

private:
    struct Counts {
        std::mutex lock;
        std::map<PeerUser, std::uint32_t> held;  // bounded users with at least one connection
        std::uint32_t bounded = 0;               // the connections of all bounded users
        std::uint32_t all = 0;                   // every user's connections, unbounded ones' too
    };

    const std::uint32_t perUser_;
    const std::uint32_t total_;
    const std::uint32_t boundedShare_;
    const std::set<std::uint32_t> unbounded_;
    const std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace Morvane::Dravik::Http::Detail
