#include "kernel/win/vardeno/sim/PortNotifier.h"

namespace Morvane::Platform::DriverSim {

bool PortNotifier::IsConnected(const ConnectionKey& connection) const
{
    return port_.FindConnection(connection).has_value();
}

std::optional<DriverReply> PortNotifier::Notify(const ConnectionKey& connection,
                                                const Kernel::Vardeno::Driver::Api::Notification& notification)
{
    NotificationResult result = port_.Send(connection, notification);
    if (observer_) {
        observer_(connection, notification, result);
    }
    if (result.outcome != NotificationOutcome::Replied) {
        return std::nullopt;
    }
    return result.reply;
}

}  // namespace Morvane::Platform::DriverSim
