#pragma once

// Internal: the messages of one connection that wait for their replies, by message id, and the
// reading of those replies from the connection's socket.
//
// Nobody reads the socket on the waiters' behalf: a thread that waits for a reply reads the
// socket itself while nobody else does (it holds the reading turn). A reply to its own message
// ends its wait without a hand-over to another thread; a reply to another message goes to that
// message's waiter, and a waiter whose reply has come passes the turn on to one that still
// waits. The connection's serving thread only watches for the end of the connection, reads the
// replies nobody waits for now and then, and reads what is left once the connection has ended.

#include "platform/filter_port/PendingReply.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace Morvane::Platform::FilterPort::Detail {

class ReplyWaiters;

struct ReplySlot {
    std::uint64_t messageId = 0;
    std::shared_ptr<ReplyWaiters> waiters;  // null for a slot complete from the start
    bool complete = false;                  // guarded by the waiters' lock
    PortReply reply;
    std::condition_variable changed;  // completion, or the reading turn offered to its waiter
};

class ReplyWaiters : public std::enable_shared_from_this<ReplyWaiters> {
public:
    // The receive time-out the socket needs: a reader with a long wait wakes this often to look
    // at its deadline.
    static constexpr int kReceiveWakeSeconds = 1;

    // Replies are read from the socket (which stays open as long as the connection's serving
    // thread runs, and so until ReadToEnd has returned); those matching no waiting message are
    // counted in unmatched.
    ReplyWaiters(int socket, std::shared_ptr<std::atomic<std::uint64_t>> unmatched);

    // A slot already complete with the outcome.
    static std::shared_ptr<ReplySlot> Completed(std::uint64_t messageId, ReplyOutcome outcome);

    // A slot waiting for the reply to the message; complete with Closed when the connection has
    // ended.
    std::shared_ptr<ReplySlot> Add(std::uint64_t messageId);
    // Completes a waiting slot with the outcome (a failed send).
    void Fail(std::uint64_t messageId, ReplyOutcome outcome);

    // Waits for the slot's outcome at most the time-out, reading the socket while nobody else
    // does.
    PortReply Wait(ReplySlot& slot, std::chrono::nanoseconds timeout);
    // Whether the slot has its outcome, after reading the replies already there when nobody
    // else reads.
    bool IsComplete(ReplySlot& slot);

    // For the serving thread: reads the replies already there when nobody else reads.
    void ReadWaitingReplies();
    // For the serving thread once the connection has ended: reads the replies left (when the
    // turn comes) until the end of the stream, then ends the connection: every waiting slot
    // completes with Closed, and later ones at once. No read follows.
    void ReadToEnd();
    // Ends the connection without reading (one that was never admitted), or once more after
    // ReadToEnd.
    void CloseAll();

private:
    using Clock = std::chrono::steady_clock;
    enum class Reading { Record, Nothing, End };

    // Holding the lock, which it lets go while it reads: one record, waiting for it at most
    // until the deadline (not at all when it has passed); it is handed to its slot.
    Reading ReadOne(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
    Reading ReceiveOne(Clock::time_point deadline, std::size_t& size);
    void Deliver(std::size_t size);
    void ReadWaitingLocked(std::unique_lock<std::mutex>& lock);
    void CloseLocked();
    // Offers the free turn to the first of those waiting for it.
    void PassTurnOn();
    // Waits on changed until notified or the deadline, offered the turn meanwhile; false at
    // the deadline.
    bool WaitForTurnOrChange(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                             Clock::time_point deadline);

    const int socket_;
    const std::shared_ptr<std::atomic<std::uint64_t>> unmatched_;
    std::vector<std::byte> record_;  // used by the turn's holder only

    std::mutex lock_;
    std::map<std::uint64_t, std::shared_ptr<ReplySlot>> waiting_;
    std::vector<std::condition_variable*> wantTurn_;  // waiting for a reply while another reads
    bool reading_ = false;                            // somebody holds the turn
    bool closed_ = false;
};

}  // namespace Morvane::Platform::FilterPort::Detail
