#pragma once

// A notification the stand-in has sent on the communication port, and what came of it.

#include "kernel/win/vardeno/sim/ReplyReader.h"
#include "platform/filter_port/PendingReply.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Morvane::Platform::DriverSim {

enum class NotificationOutcome {
    Replied,         // a well-formed reply of the notification's reply type arrived
    MalformedReply,  // a reply arrived that is not the notification's reply
    Sent,            // the message offered no reply space, so no reply was awaited
    TimedOut,        // no reply within the time-out
    PortClosed,      // the connection ended first (or the message could not be sent)
    NotConnected,    // no such connection
    Invalid,         // not sent: the message is too large for the port
};

struct NotificationResult {
    NotificationOutcome outcome = NotificationOutcome::NotConnected;
    std::uint64_t messageId = 0;
    std::vector<std::byte> replyBytes;  // the reply as it arrived (without the port's reply header)
    std::optional<DriverReply> reply;   // its fields, when it is well formed
    // What the driver acts on: the fields of a well-formed reply with status 0; otherwise the
    // defaults: decision 1 (allow), granted access = the desired access, not anomalous, with the
    // reply's status when there was one.
    DriverReply answer;
};

class PendingNotification {
public:
    PendingNotification(FilterPort::PendingReply pending, std::uint32_t type, std::uint32_t desiredAccess,
                        std::chrono::nanoseconds timeout);

    std::uint64_t MessageId() const { return pending_.MessageId(); }

    // Waits for the reply, the end of the connection or the time-out given when it was sent.
    NotificationResult Wait();

private:
    FilterPort::PendingReply pending_;
    std::uint32_t type_;
    std::uint32_t desiredAccess_;
    std::chrono::nanoseconds timeout_;
};

}  // namespace Morvane::Platform::DriverSim
