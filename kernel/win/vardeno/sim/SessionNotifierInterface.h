#pragma once

// How the minifilter reaches the library sessions it serves: a started session is bound to
// the communication-port connection its client named in the start request, and notifications
// about it go there and wait for the client's reply.

#include "contracts/vardeno/Notification.h"
#include "kernel/win/vardeno/sim/PortConnection.h"
#include "kernel/win/vardeno/sim/ReplyReader.h"

#include <cstdint>
#include <functional>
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

    // Waits for the reply of a notification sent with NotifyAsync: what Notify would have answered.
    using ReplyWait = std::function<std::optional<DriverReply>()>;
    // Sends the notification and returns before its reply, so that the sender can go on with its
    // work while the client handles it; notifications to one connection arrive in the order they
    // were sent. Every returned wait is to be called. By default the reply is waited for at once.
    virtual ReplyWait NotifyAsync(const ConnectionKey& connection,
                                  const Kernel::Vardeno::Driver::Api::Notification& notification)
    {
        return [reply = Notify(connection, notification)] { return reply; };
    }

protected:
    ~SessionNotifierInterface() = default;
};

}  // namespace Morvane::Platform::DriverSim
