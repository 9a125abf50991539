#pragma once

#include <chrono>
#include <cstdint>

namespace Morvane::Dravik::Http {

// What a server session accepts from one connection. A request body above bodyLimit is
// answered 413 and the connection closed; header fields above headerLimit fail the read; a
// connection that does not deliver a whole request within idleTimeout of its accept or of the
// previous response is closed without a response. A peer user (the local user that owns the
// other end, from the kernel's socket table) that holds connectionsPerPeerUser connections
// already has any further one closed at accept, unanswered, until one of its own ends; root's and
// the server process's own user's connections are never refused for their number.
struct ServerLimits {
    static constexpr std::uint32_t DefaultConnectionsPerPeerUser = 256;

    std::uint64_t bodyLimit = 8ull * 1024 * 1024;
    std::uint32_t headerLimit = 8192;
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
    std::uint32_t connectionsPerPeerUser = DefaultConnectionsPerPeerUser;
};

}  // namespace Morvane::Dravik::Http
