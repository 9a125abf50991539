#pragma once

#include <chrono>
#include <cstdint>

namespace Morvane::Dravik::Http {

// What a server session accepts from one connection. A request body above bodyLimit is
// answered 413 and the connection closed; header fields above headerLimit fail the read; a
// connection that does not deliver a whole request within idleTimeout of its accept or of the
// previous response is closed without a response.
struct ServerLimits {
    std::uint64_t bodyLimit = 8ull * 1024 * 1024;
    std::uint32_t headerLimit = 8192;
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
};

}  // namespace Morvane::Dravik::Http
