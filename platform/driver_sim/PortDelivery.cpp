/*
 * Turns what came of a notification on the port into the words and fields a scenario reports.
 */
#include "platform/driver_sim/PortDelivery.h"

namespace Morvane::Platform::DriverSim {

std::string OutcomeText(NotificationOutcome outcome)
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
    // Reached by a value that none of the cases names.
    return "unknown outcome";
}

Scenario::Delivery ToDelivery(std::string session, const NotificationResult& result)
{
    Scenario::Delivery delivery;
    delivery.session = std::move(session);
    // The outcome is kept as text, while reply and answer are copied whatever the outcome was, so
    // a reader must look at the outcome first.
    delivery.outcome = OutcomeText(result.outcome);
    delivery.reply = result.reply;
    delivery.answer = result.answer;
    return delivery;
}

}  // namespace Morvane::Platform::DriverSim
