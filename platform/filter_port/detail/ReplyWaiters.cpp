#include "platform/filter_port/detail/ReplyWaiters.h"

#include <algorithm>

namespace Morvane::Platform::FilterPort {

namespace Detail {

std::shared_ptr<ReplySlot> ReplyWaiters::Completed(std::uint64_t messageId, ReplyOutcome outcome)
{
    auto slot = std::make_shared<ReplySlot>();
    slot->messageId = messageId;
    slot->complete = true;
    slot->reply.outcome = outcome;
    return slot;
}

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
    {
        std::lock_guard lock(lock_);
        const auto found = waiting_.find(messageId);
        if (found == waiting_.end()) {
            return;
        }
        found->second->complete = true;
        found->second->reply.outcome = outcome;
        waiting_.erase(found);
    }
    changed_.notify_all();
}

bool ReplyWaiters::Complete(std::uint64_t messageId, std::uint32_t status, std::span<const std::byte> data)
{
    {
        std::lock_guard lock(lock_);
        const auto found = waiting_.find(messageId);
        if (found == waiting_.end()) {
            return false;
        }
        ReplySlot& slot = *found->second;
        slot.complete = true;
        slot.reply.outcome = ReplyOutcome::Replied;
        slot.reply.status = status;
        slot.reply.data.assign(data.begin(), data.end());
        waiting_.erase(found);
    }
    changed_.notify_all();
    return true;
}

void ReplyWaiters::CloseAll()
{
    {
        std::lock_guard lock(lock_);
        closed_ = true;
        for (auto& [id, slot] : waiting_) {
            slot->complete = true;
            slot->reply.outcome = ReplyOutcome::Closed;
        }
        waiting_.clear();
    }
    changed_.notify_all();
}

PortReply ReplyWaiters::Wait(ReplySlot& slot, std::chrono::nanoseconds timeout)
{
    // A wait without practical end must not overflow the clock.
    timeout = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365));
    std::unique_lock lock(lock_);
    if (!changed_.wait_for(lock, timeout, [&slot] { return slot.complete; })) {
        waiting_.erase(slot.messageId);
        slot.complete = true;
        slot.reply.outcome = ReplyOutcome::TimedOut;
    }
    return slot.reply;
}

bool ReplyWaiters::IsComplete(const ReplySlot& slot)
{
    std::lock_guard lock(lock_);
    return slot.complete;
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
