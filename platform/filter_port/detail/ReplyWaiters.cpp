/*
 * Matches the reply records of one connection's socket to the messages waiting for them, with the
 * waiting threads taking turns as reader. A message enters the map through Add, and its slot
 * leaves the map once a reply, a failed send, a time-out or the end of the connection has
 * completed it. The lock guards the map, the slots' outcomes and the turn, but is released during
 * the receive itself, when reading_ keeps other threads off the socket and record_. PendingReply
 * forwards to this, or answers straight from a slot that has no waiters.
 */
#include "platform/filter_port/detail/ReplyWaiters.h"

#include "platform/filter_port/PortRecords.h"
#include "platform/filter_port/detail/SeqPacketSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>

namespace Morvane::Platform::FilterPort {

namespace Detail {

namespace {

// A wait without practical end must not overflow the clock.
constexpr std::chrono::hours kLongestWait{24 * 365};

}  // namespace

ReplyWaiters::ReplyWaiters(int socket, std::shared_ptr<std::atomic<std::uint64_t>> unmatched)
    : socket_(socket), unmatched_(std::move(unmatched)), record_(kMaxReplySize + 1)
{
}

std::shared_ptr<ReplySlot> ReplyWaiters::Completed(std::uint64_t messageId, ReplyOutcome outcome)
{
    auto slot = std::make_shared<ReplySlot>();
    slot->messageId = messageId;
    slot->complete = true;
    slot->reply.outcome = outcome;
    return slot;
}

// The slot and this object hold each other until completion takes the slot out of the map. The id
// must be new, because an equal one would displace the earlier slot, and must be added before the
// message goes out, because a reply read earlier counts as unmatched.
std::shared_ptr<ReplySlot> ReplyWaiters::Add(std::uint64_t messageId)
{
    std::lock_guard lock(lock_);
    if (closed_) {
        return Completed(messageId, ReplyOutcome::Closed);
    }
    auto slot = std::make_shared<ReplySlot>();
    slot->messageId = messageId;
    slot->waiters = shared_from_this();
    waiting_[messageId] = slot;
    return slot;
}

void ReplyWaiters::Fail(std::uint64_t messageId, ReplyOutcome outcome)
{
    std::lock_guard lock(lock_);
    const auto found = waiting_.find(messageId);
    // A reply, a time-out or the end of the connection may have settled the message first; that
    // outcome stands.
    if (found == waiting_.end()) {
        return;
    }
    found->second->complete = true;
    found->second->reply.outcome = outcome;
    found->second->changed.notify_all();
    waiting_.erase(found);
}

PortReply ReplyWaiters::Wait(ReplySlot& slot, std::chrono::nanoseconds timeout)
{
    const auto deadline = Clock::now() + std::min<std::chrono::nanoseconds>(timeout, kLongestWait);
    std::unique_lock lock(lock_);
    while (!slot.complete) {
        bool inTime = true;
        if (!reading_ && !closed_) {
            // A record counts as progress even past the deadline, so replies already queued are
            // still looked through. With a time-out of 0 and the wanted reply third in the queue,
            // three reads find it; the wait ends once a read finds nothing.
            inTime = ReadOne(lock, deadline) != Reading::Nothing || Clock::now() < deadline;
        } else {
            inTime = WaitForTurnOrChange(lock, slot.changed, deadline);
        }
        if (!inTime && !slot.complete) {
            // Without its entry, a reply that comes later counts as unmatched and cannot change
            // the outcome already returned.
            waiting_.erase(slot.messageId);
            slot.complete = true;
            slot.reply.outcome = ReplyOutcome::TimedOut;
        }
    }
    // This thread may have held the turn, or been woken by an offer of it just as its own reply
    // came. Leaving without passing it on could let the other waiters sleep until their deadlines.
    PassTurnOn();
    return slot.reply;
}

bool ReplyWaiters::IsComplete(ReplySlot& slot)
{
    std::unique_lock lock(lock_);
    if (!slot.complete) {
        ReadWaitingLocked(lock);
    }
    return slot.complete;
}

void ReplyWaiters::ReadWaitingReplies()
{
    std::unique_lock lock(lock_);
    ReadWaitingLocked(lock);
}

void ReplyWaiters::ReadToEnd()
{
    std::unique_lock lock(lock_);
    // The serving thread has no slot, so it queues for the turn with a condition variable of its
    // own.
    std::condition_variable turn;
    while (!closed_) {
        if (!reading_) {
            ReadOne(lock, Clock::now() + kLongestWait);
        } else {
            WaitForTurnOrChange(lock, turn, Clock::now() + kLongestWait);
        }
    }
}

void ReplyWaiters::CloseAll()
{
    std::lock_guard lock(lock_);
    CloseLocked();
    // A reader in progress fills record_ without the lock, so the buffer must stay while the turn
    // is taken.
    if (!reading_) {
        std::vector<std::byte>().swap(record_);  // the slots may outlive the connection by far
    }
}

ReplyWaiters::Reading ReplyWaiters::ReadOne(std::unique_lock<std::mutex>& lock, Clock::time_point deadline)
{
    // Set before the lock is released, so that no second thread can start a read on the same
    // buffer.
    reading_ = true;
    lock.unlock();
    std::size_t size = 0;
    const Reading reading = ReceiveOne(deadline, size);
    lock.lock();
    reading_ = false;
    if (reading == Reading::Record) {
        Deliver(size);
    } else if (reading == Reading::End) {
        CloseLocked();
    }
    return reading;
}

ReplyWaiters::Reading ReplyWaiters::ReceiveOne(Clock::time_point deadline, std::size_t& size)
{
    int flags = 0;
    const auto remaining = deadline - Clock::now();
    // A long wait is a blocking receive, which the socket's receive time-out ends now and then;
    // a short one waits for the record first.
    if (remaining < std::chrono::seconds(kReceiveWakeSeconds)) {
        // With 250 ms left, the poll waits 0 s and 250000000 ns. With nothing left it is skipped,
        // and the receive takes just what is already there.
        if (remaining > std::chrono::nanoseconds::zero()) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
            const timespec wait{static_cast<time_t>(seconds.count()),
                                static_cast<long>(std::chrono::nanoseconds(remaining - seconds).count())};
            pollfd ready{socket_, POLLIN, 0};
            // A signal also ends the poll early; the caller compares the clock with its deadline
            // and reads again if time remains.
            if (::ppoll(&ready, 1, &wait, nullptr) <= 0) {
                return Reading::Nothing;
            }
        }
        flags = MSG_DONTWAIT;
    }
    int error = 0;
    const ssize_t received = ReceiveRecord(socket_, record_, error, flags);
    if (received > 0) {
        size = static_cast<std::size_t>(received);
        return Reading::Record;
    }
    // A receive time-out or an empty socket is no end; a result of 0 or another error closes the
    // connection for its waiters.
    return received < 0 && (error == EAGAIN || error == EWOULDBLOCK) ? Reading::Nothing : Reading::End;
}

void ReplyWaiters::Deliver(std::size_t size)
{
    // The size is the record's full length, which can exceed the buffer, so this check must come
    // before any use of the bytes.
    if (size < kReplyHeaderSize || size > kMaxReplySize) {
        ++*unmatched_;
        return;
    }
    ReplyHeader header;
    std::memcpy(&header, record_.data(), sizeof(header));
    const auto found = waiting_.find(header.messageId);
    if (found == waiting_.end()) {
        ++*unmatched_;
        return;
    }
    ReplySlot& slot = *found->second;
    slot.complete = true;
    slot.reply.outcome = ReplyOutcome::Replied;
    slot.reply.status = header.status;
    slot.reply.data.assign(record_.begin() + kReplyHeaderSize, record_.begin() + static_cast<std::ptrdiff_t>(size));
    slot.changed.notify_all();
    waiting_.erase(found);
}

void ReplyWaiters::ReadWaitingLocked(std::unique_lock<std::mutex>& lock)
{
    if (reading_ || closed_) {
        return;
    }
    // A deadline already passed: only what is there is read.
    while (ReadOne(lock, Clock::time_point{}) == Reading::Record) {
    }
    // Threads that queued during these reads would otherwise not learn that the turn is free.
    PassTurnOn();
}

void ReplyWaiters::CloseLocked()
{
    closed_ = true;
    for (auto& [id, slot] : waiting_) {
        slot->complete = true;
        slot->reply.outcome = ReplyOutcome::Closed;
        slot->changed.notify_all();
    }
    waiting_.clear();
    // Those queued for the turn may wait on a variable that belongs to no slot, as ReadToEnd does,
    // so waking the slots is not enough.
    for (std::condition_variable* waiter : wantTurn_) {
        waiter->notify_all();
    }
}

void ReplyWaiters::PassTurnOn()
{
    // The waiter stays in the list until it wakes and removes itself, so a repeated offer goes to
    // the same one.
    if (!reading_ && !wantTurn_.empty()) {
        wantTurn_.front()->notify_all();
    }
}

bool ReplyWaiters::WaitForTurnOrChange(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                                       Clock::time_point deadline)
{
    wantTurn_.push_back(&changed);
    const std::cv_status status = changed.wait_until(lock, deadline);
    // Two threads waiting on one slot queue the same pointer twice; each removes one entry, and it
    // doesn't matter which.
    wantTurn_.erase(std::find(wantTurn_.begin(), wantTurn_.end(), &changed));
    return status == std::cv_status::no_timeout || Clock::now() < deadline;
}

}  // namespace Detail

PendingReply::PendingReply(std::shared_ptr<Detail::ReplySlot> slot) : slot_(std::move(slot)) {}

PendingReply PendingReply::Completed(ReplyOutcome outcome, std::uint64_t messageId)
{
    return PendingReply(Detail::ReplyWaiters::Completed(messageId, outcome));
}

std::uint64_t PendingReply::MessageId() const
{
    return slot_->messageId;
}

PortReply PendingReply::Wait(std::chrono::nanoseconds timeout)
{
    // Such a slot was complete when it was made and does not change, so it is read without a lock.
    if (!slot_->waiters) {
        return slot_->reply;
    }
    return slot_->waiters->Wait(*slot_, timeout);
}

bool PendingReply::IsComplete() const
{
    return !slot_->waiters || slot_->waiters->IsComplete(*slot_);
}

}  // namespace Morvane::Platform::FilterPort
