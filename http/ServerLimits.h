#pragma once

#include <chrono>
#include <cstdint>

namespace Morvane::Dravik::Http {

// What a server session accepts from one connection. A request body above bodyLimit is
// answered 413 and the connection closed (a route's check may lower the bound for its requests:
// ServerSessionInterface::LimitBody); the extensions of a chunked body's chunks count against the
// same bound as its data. Header fields above headerLimit fail the read. The connection's read
// buffer holds at most readBufferLimit bytes read and not yet parsed (at least headerLimit and a
// little more): a chunk's size line with its extensions, or a request's trailer fields, that do
// not fit in it are answered 413 and the connection closed, so that no framing makes the session
// hold more than its bounds, whatever the route. A request whose header holds more than
// headerFields fields, or whose chunked body ends with more than trailerFields trailer fields, is
// answered 431 and the connection closed: each field parsed is an allocation of its own (some 80
// bytes for a line "a:"), so their number, not only their bytes, bounds what a header makes the
// session hold. A
// connection that does not deliver a whole request within idleTimeout of its accept or of the
// previous response is closed without a response, and one whose response is not taken in whole
// within writeTimeout of its start (a peer that sends requests and never reads the answers, which
// would keep them in kernel memory) is closed with the response unfinished. Each accepted
// connection's kernel send buffer is set to sendBuffer bytes (the kernel doubles it for its own
// book-keeping), so that such a peer holds little kernel memory before its write waits.
//
// Connections are bounded so that no number of local users takes the descriptors the rest of the
// process needs. A peer user (the local user that owns the other end, from the kernel's socket
// table) that holds connectionsPerPeerUser connections already has any further one closed at
// accept, unanswered, until one of its own ends; the users with that bound hold together at most
// `connections` less the room kept for root and the server process's own user (one user's bound,
// or half of `connections` when that is less), and further ones are closed the same way. Root's
// and the server's own user's connections are never refused for their number, but count towards
// `connections` and are refused once the server holds it.
struct ServerLimits {
    static constexpr std::uint32_t DefaultConnectionsPerPeerUser = 256;
    // 240 users at their bound: what a process whose descriptor limit is 65,536 can hold while
    // keeping 4,096 descriptors for its other work.
    static constexpr std::uint32_t DefaultConnections = 240 * DefaultConnectionsPerPeerUser;

    std::uint64_t bodyLimit = 8ull * 1024 * 1024;
    std::uint32_t headerLimit = 8192;
    std::uint32_t headerFields = 100;
    std::uint32_t trailerFields = 16;
    std::uint32_t readBufferLimit = 16 * 1024;
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);
    std::uint32_t sendBuffer = 64 * 1024;
    std::uint32_t connectionsPerPeerUser = DefaultConnectionsPerPeerUser;
    std::uint32_t connections = DefaultConnections;
};

}  // namespace Morvane::Dravik::Http
