/*
 * Sends the session engine's notifications through the communication port and shows each result to
 * an optional observer. Notify reduces the port's detailed result to a reply or nothing, so the
 * observer is the one place where the reason for a missing reply can be seen.
 */
#include "platform/driver_sim/PortSessionNotifier.h"

namespace Morvane::Platform::DriverSim {

namespace {

ConnectionKey KeyOf(const ConnectionKey& connection)
{
    return ConnectionKey{connection.processId, connection.connectionId};
}

}  // namespace

// The views refer to string literals, so they stay valid for the life of the program.
std::string_view OutcomeText(NotificationOutcome outcome)
{
    switch (outcome) {
    case NotificationOutcome::Replied:
        return "replied";
    case NotificationOutcome::MalformedReply:
        return "malformed reply";
    case NotificationOutcome::Sent:
        return "sent without awaiting a reply";
    case NotificationOutcome::TimedOut:
        return "no reply in time";
    case NotificationOutcome::PortClosed:
        return "port closed";
    case NotificationOutcome::NotConnected:
        return "not connected";
    case NotificationOutcome::Invalid:
        return "too large to send";
    }
    return "unknown outcome";
}

PortSessionNotifier::PortSessionNotifier(CommunicationPort& port, Observer observer)
    : port_(port), observer_(std::move(observer))
{
}

bool PortSessionNotifier::IsConnected(const ConnectionKey& connection) const
{
    return port_.FindConnection(KeyOf(connection)).has_value();
}

std::optional<DriverReply> PortSessionNotifier::Notify(const ConnectionKey& connection,
                                                       const Kernel::Vardeno::Driver::Api::Notification& notification)
{
    const NotificationResult result = port_.Send(KeyOf(connection), notification);
    // Called before the outcome is judged, so timeouts and closed ports are observed as well.
    if (observer_) {
        observer_(connection, notification, result);
    }
    // Malformed replies, timeouts and sends without a reply look the same to the engine: no
    // answer.
    if (result.outcome != NotificationOutcome::Replied) {
        return std::nullopt;
    }
    return result.reply;
}

}  // namespace Morvane::Platform::DriverSim
