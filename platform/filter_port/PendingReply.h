#pragma once

// A message sent on a communication port and the reply it waits for.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Morvane::Platform::FilterPort {

enum class ReplyOutcome {
    Replied,       // the reply arrived: status and data are the client's
    Sent,          // the message asked for no reply
    TimedOut,      // no reply within the wait; a later reply is not matched any more
    Closed,        // the connection ended before the reply (or the message could not be sent)
    NotConnected,  // no such connection
    Invalid,       // the message was not sent: too large
};

struct PortReply {
    ReplyOutcome outcome = ReplyOutcome::NotConnected;
    std::uint32_t status = 0;      // the ReplyHeader's status
    std::vector<std::byte> data;   // the bytes after the ReplyHeader
};

namespace Detail {
struct ReplySlot;
}

class PendingReply {
public:
    explicit PendingReply(std::shared_ptr<Detail::ReplySlot> slot);
    // A message that is done before it waits (not sent, or sent without reply space).
    static PendingReply Completed(ReplyOutcome outcome, std::uint64_t messageId = 0);

    std::uint64_t MessageId() const;

    // Waits for the outcome at most the time-out; the result stays, so waiting again returns
    // the same.
    PortReply Wait(std::chrono::nanoseconds timeout);
    // The outcome when there is one already.
    bool IsComplete() const;

private:
    std::shared_ptr<Detail::ReplySlot> slot_;
};

}  // namespace Morvane::Platform::FilterPort
