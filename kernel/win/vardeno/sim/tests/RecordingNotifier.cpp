/*
 * Records what the engine sends to a connection and decides the reply in its place. Notify first
 * runs the hold-back function, then stores a copy of the notification that owns its range bytes,
 * and last looks up the connection and asks the reply function. One mutex guards the connections,
 * both functions and the list, but it is never held while either function runs, so these may call
 * back into the notifier.
 */
#include "RecordingNotifier.h"

#include <variant>

namespace Morvane::Platform::DriverSim::Testing {

namespace Api = Kernel::Vardeno::Driver::Api;

namespace {

// Copies the bytes the range points to into the store and points the range at the copy, so the
// record stays readable after the sender's buffer is gone.
void Own(Api::DataRange& range, std::vector<std::vector<std::byte>>& store)
{
    store.emplace_back(range.data.begin(), range.data.end());
    range.data = store.back();
}

std::uint32_t DesiredAccessOf(const Api::Notification& notification)
{
    return std::visit(
        [](const auto& n) -> std::uint32_t {
            if constexpr (requires { n.desiredAccess; }) {
                return n.desiredAccess;
            } else {
                // A notification type without a desiredAccess field is granted 0 in the default
                // reply.
                return 0;
            }
        },
        notification);
}

}  // namespace

void RecordingNotifier::Admit(const ConnectionKey& connection)
{
    std::lock_guard lock(mutex_);
    connections_.insert(connection);
}

void RecordingNotifier::Disconnect(const ConnectionKey& connection)
{
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
}

void RecordingNotifier::SetReply(ReplyFunction reply)
{
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

void RecordingNotifier::SetHoldBack(std::function<void(const Api::Notification&)> holdBack)
{
    std::lock_guard lock(mutex_);
    holdBack_ = std::move(holdBack);
}

bool RecordingNotifier::IsConnected(const ConnectionKey& connection) const
{
    std::lock_guard lock(mutex_);
    return connections_.contains(connection);
}

std::optional<DriverReply> RecordingNotifier::Notify(const ConnectionKey& connection,
                                                     const Api::Notification& notification)
{
    std::function<void(const Api::Notification&)> holdBack;
    {
        std::lock_guard lock(mutex_);
        holdBack = holdBack_;
    }
    if (holdBack) {
        holdBack(notification);
    }
    auto owned = std::make_shared<SentNotification>(SentNotification{connection, notification, {}});
    SentNotification& sent = *owned;
    // At most two ranges are stored, the change and the past range, so one allocation holds both.
    sent.rangeBytes.reserve(2);
    std::visit(
        [&](auto& n) {
            if constexpr (requires { n.change; }) {
                Own(n.change, sent.rangeBytes);
            }
            if constexpr (requires { n.pastRange; }) {
                Own(n.pastRange, sent.rangeBytes);
            }
        },
        sent.notification);
    ReplyFunction reply;
    {
        std::lock_guard lock(mutex_);
        // The notification is kept before the connection is looked up, so one sent to a connection
        // that was never admitted or has ended is still recorded, though it gets no reply.
        sent_.push_back(std::move(owned));
        if (!connections_.contains(connection)) {
            return std::nullopt;
        }
        reply = reply_;
    }
    // Without the lock: a reply function may end the connection (Disconnect).
    if (reply) {
        return reply(notification);
    }
    return DriverReply{0, DesiredAccessOf(notification), 1, 0};
}

std::vector<std::shared_ptr<const SentNotification>> RecordingNotifier::Sent() const
{
    std::lock_guard lock(mutex_);
    return sent_;
}

void RecordingNotifier::Clear()
{
    std::lock_guard lock(mutex_);
    sent_.clear();
}

}  // namespace Morvane::Platform::DriverSim::Testing
