#pragma once

// How the minifilter reaches the library sessions it serves: a started session is bound to
// the communication-port connection its client named in the start request, and notifications
// about it go there and wait for the client's reply.

#include "contracts/vardeno/Notification.h"
#include "kernel/win/vardeno/sim/PortConnection.h"
#include "kernel/win/vardeno/sim/ReplyReader.h"

#include <cstdint>
#include <optional>

namespace Morvane::Platform::DriverSim {

class SessionNotifierInterface {
public:
    // Whether the port has admitted this connection and it still lives.
    virtual bool IsConnected(const ConnectionKey& connection) const = 0;

    // Sends the notification and waits for its reply: the reply's fields, or nothing when no
    // well-formed reply came (the connection ended, the wait timed out, a malformed reply).
    virtual std::optional<DriverReply> Notify(const ConnectionKey& connection,
                                              const Kernel::Vardeno::Driver::Api::Notification& notification) = 0;

protected:
    ~SessionNotifierInterface() = default;
};

}  // namespace Morvane::Platform::DriverSim
