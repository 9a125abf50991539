/*
 * Waits for the port's answer to one sent notification and turns it into what the driver acts on.
 * Wait starts from the defaults and lets a well-formed reply replace them, so an answer is there
 * whatever the port reports.
 */
#include "kernel/win/vardeno/sim/PendingNotification.h"

#include "contracts/vardeno/PacketReplies.h"

namespace Morvane::Platform::DriverSim {

namespace {

NotificationOutcome OutcomeOf(FilterPort::ReplyOutcome outcome)
{
    switch (outcome) {
    case FilterPort::ReplyOutcome::Replied:
        return NotificationOutcome::Replied;
    case FilterPort::ReplyOutcome::Sent:
        return NotificationOutcome::Sent;
    case FilterPort::ReplyOutcome::TimedOut:
        return NotificationOutcome::TimedOut;
    case FilterPort::ReplyOutcome::Closed:
        return NotificationOutcome::PortClosed;
    case FilterPort::ReplyOutcome::NotConnected:
        return NotificationOutcome::NotConnected;
    case FilterPort::ReplyOutcome::Invalid:
        return NotificationOutcome::Invalid;
    }
    // Reached with a value that no case names; it counts as an ended connection.
    return NotificationOutcome::PortClosed;
}

}  // namespace

PendingNotification::PendingNotification(FilterPort::PendingReply pending, std::uint32_t type,
                                         std::uint32_t desiredAccess, std::chrono::nanoseconds timeout)
    : pending_(std::move(pending)), type_(type), desiredAccess_(desiredAccess), timeout_(timeout)
{
}

NotificationResult PendingNotification::Wait()
{
    FilterPort::PortReply portReply = pending_.Wait(timeout_);
    NotificationResult result;
    result.messageId = pending_.MessageId();
    result.outcome = OutcomeOf(portReply.outcome);
    // Set before the reply is looked at, so a time-out, a closed port or a malformed reply leaves
    // the operation allowed with the access it asked for.
    result.answer.decision = Kernel::Vardeno::Driver::Api::kDecisionAllow;
    result.answer.grantedAccess = desiredAccess_;
    if (portReply.outcome == FilterPort::ReplyOutcome::Replied) {
        result.replyBytes = std::move(portReply.data);
        result.reply = ReadReply(type_, result.replyBytes);
        if (result.reply && result.reply->status == 0) {
            result.answer = *result.reply;
        } else if (result.reply) {
            // Only the status is taken over: a reply with status 5 and another decision still
            // gives allow and the desired access, with status 5.
            result.answer.status = result.reply->status;
        } else {
            // The raw bytes stay in replyBytes, so a caller can still see what arrived.
            result.outcome = NotificationOutcome::MalformedReply;
        }
    }
    return result;
}

}  // namespace Morvane::Platform::DriverSim
