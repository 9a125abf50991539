#pragma once

// Internal: the messages of one connection that wait for their replies, by message id.

#include "platform/filter_port/PendingReply.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>

namespace Morvane::Platform::FilterPort::Detail {

class ReplyWaiters;

struct ReplySlot {
    std::uint64_t messageId = 0;
    std::shared_ptr<ReplyWaiters> waiters;  // null for a slot complete from the start
    bool complete = false;                  // guarded by the waiters' lock
    PortReply reply;
};

class ReplyWaiters : public std::enable_shared_from_this<ReplyWaiters> {
public:
    // A slot already complete with the outcome.
    static std::shared_ptr<ReplySlot> Completed(std::uint64_t messageId, ReplyOutcome outcome);

    // A slot waiting for the reply to the message; complete with Closed when the connection has
    // ended.
    std::shared_ptr<ReplySlot> Add(std::uint64_t messageId);
    // Completes a waiting slot with the outcome (a failed send).
    void Fail(std::uint64_t messageId, ReplyOutcome outcome);
    // Hands a reply to its waiting slot; false when none waits for that id.
    bool Complete(std::uint64_t messageId, std::uint32_t status, std::span<const std::byte> data);
    // Ends the connection: every waiting slot completes with Closed, and later ones at once.
    void CloseAll();

    PortReply Wait(ReplySlot& slot, std::chrono::nanoseconds timeout);
    bool IsComplete(const ReplySlot& slot);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::uint64_t, std::shared_ptr<ReplySlot>> waiting_;
    bool closed_ = false;
};

}  // namespace Morvane::Platform::FilterPort::Detail
