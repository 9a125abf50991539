/*
 * Sends a session's notifications through the port and hands back the reply. Notify and
 * NotifyAsync both end in Outcome, so the observer sees the result the same way whether or not the
 * caller waited later.
 */
#include "kernel/win/vardeno/sim/PortNotifier.h"

#include <memory>

namespace Morvane::Platform::DriverSim {

bool PortNotifier::IsConnected(const ConnectionKey& connection) const
{
    return port_.FindConnection(connection).has_value();
}

std::optional<DriverReply> PortNotifier::Notify(const ConnectionKey& connection,
                                                const Kernel::Vardeno::Driver::Api::Notification& notification)
{
    return Outcome(connection, notification, port_.Send(connection, notification));
}

SessionNotifierInterface::ReplyWait PortNotifier::NotifyAsync(const ConnectionKey& connection,
                                                              const Kernel::Vardeno::Driver::Api::Notification& notification)
{
    auto pending = std::make_shared<PendingNotification>(port_.SendAsync(connection, notification));
    // The connection and notification are captured by value because the caller's may be gone when
    // the wait runs; the notifier is captured by pointer and must outlive it.
    return [this, connection, notification, pending] { return Outcome(connection, notification, pending->Wait()); };
}

std::optional<DriverReply> PortNotifier::Outcome(const ConnectionKey& connection,
                                                 const Kernel::Vardeno::Driver::Api::Notification& notification,
                                                 const NotificationResult& result) const
{
    if (observer_) {
        observer_(connection, notification, result);
    }
    if (result.outcome != NotificationOutcome::Replied) {
        return std::nullopt;
    }
    // This is the reply as it arrived, also with a status other than 0; the defaults in
    // result.answer are not applied here.
    return result.reply;
}

}  // namespace Morvane::Platform::DriverSim
