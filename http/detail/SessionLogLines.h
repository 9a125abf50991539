#pragma once

// The lines of the server and its sessions that a client can cause at will (a request refused,
// a connection reset before its answer, a connection left idle, descriptors used up by
// connections): each kind is written at most once a minute, with the count of those left out
// (RateLimitedLine.h), whatever number of connections repeats it. One set serves every session
// of a server; any thread may use it.

#include "common/logging/RateLimitedLine.h"
#include "common/time/ClockInterface.h"

namespace Morvane::Dravik::Http::Detail {

struct SessionLogLines {
    explicit SessionLogLines(const Common::ClockInterface& clock)
        : accept(clock), crowded(clock), shared(clock), full(clock), refused(clock), read(clock), write(clock), shutdown(clock),
          idle(clock), unread(clock)
    {
    }

    Logging::RateLimitedLine accept;
    // Connections closed at accept because their user holds the bound of connections.
    Logging::RateLimitedLine crowded;
    // Connections closed at accept because the users with a bound hold their share of the total.
    Logging::RateLimitedLine shared;
    // Connections closed at accept because the server holds its bound of all users' connections.
    Logging::RateLimitedLine full;
    // Requests answered 400 or 413 for their framing or size.
    Logging::RateLimitedLine refused;
    Logging::RateLimitedLine read;
    Logging::RateLimitedLine write;
    Logging::RateLimitedLine shutdown;
    Logging::RateLimitedLine idle;
    // Connections closed because their peer did not take a response in within the write timeout.
    Logging::RateLimitedLine unread;
};

}  // namespace Morvane::Dravik::Http::Detail
