/*
 * Turns the outcome of a notification into one line of report text. DescribeAnswers joins the
 * summary, the queue notes and the deliveries, and calls DescribeDelivery for each delivery. That
 * function picks the reply fields to print by packet type, and DecisionText puts the decision
 * number into words. Each part brings its own leading separator, so the result can be appended to
 * a sentence and is empty when there is nothing to tell.
 */
#include "kernel/win/vardeno/sim/scenario/SessionAnswers.h"

#include "contracts/vardeno/PacketKinds.h"

#include "platform/text/TextConversion.h"

#include <cstdio>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

using Api::PacketType;

std::string DecisionText(PacketType type, std::uint32_t decision)
{
    // File access has a third value: decision 2 reads "restricted" here, but "disallowed" for a
    // registry key, where only 1 allows.
    if (type == PacketType::FileAccess) {
        return decision == 0 ? "disallowed" : decision == 2 ? "restricted" : "allowed";
    }
    return decision == 1 ? "allowed" : "disallowed";
}

}  // namespace

std::string Hex(std::uint64_t value)
{
    // The longest result is "0x", 16 digits and the terminating NUL, 19 characters in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string DescribeDelivery(const Delivery& delivery)
{
    std::string text = "session " + delivery.session + ": " + delivery.notification + " -> ";
    // Without a reply there is no status or decision to print, so the outcome text takes their
    // place.
    if (!delivery.reply) {
        return text + delivery.outcome;
    }
    const DriverReply& reply = *delivery.reply;
    text += "status " + std::to_string(reply.status);
    const PacketType type = delivery.type;
    switch (type) {
    case PacketType::ProcessAccess:
    case PacketType::ThreadAccess:
        text += ", granted " + Hex(reply.grantedAccess);
        break;
    case PacketType::FileAccess:
        text += ", decision " + std::to_string(reply.decision) + " (" + DecisionText(type, reply.decision) +
                "), granted " + Hex(reply.grantedAccess);
        break;
    case PacketType::RegistryKeyCreate:
    case PacketType::RegistryKeyOpen:
    case PacketType::RegistryKeyDelete:
    case PacketType::RegistryKeyRename:
    case PacketType::RegistryKeySetValue:
    case PacketType::RegistryKeyDeleteValue:
    case PacketType::PhysicalDiskAccess:
    case PacketType::PhysicalDiskScsiAccess:
    case PacketType::DirectVolumeWrite:
        text += ", decision " + std::to_string(reply.decision) + " (" + DecisionText(type, reply.decision) + ")";
        break;
    case PacketType::StackTraceInfo:
        text += ", anomalous " + std::to_string(reply.anomalous);
        break;
    // Other kinds show the status alone.
    default:
        break;
    }
    return text;
}

std::string DescribeAnswers(const DriverOutcome& outcome, std::string_view nobody)
{
    std::string text;
    if (!outcome.summary.empty()) {
        text += "; " + outcome.summary;
    }
    // A notice dropped by a full queue still has an entry in queued, so it too keeps the nobody
    // text out.
    if (outcome.deliveries.empty() && outcome.queued.empty() && !nobody.empty()) {
        text += "; ";
        text += nobody;
    }
    for (const QueuedFor& queued : outcome.queued) {
        const std::string session = Text::WideToUtf8(SessionIdText(queued.session));
        text += queued.kept ? "; queued for session " + session + ", which waits for its client"
                            : "; dropped by the full queue of session " + session;
    }
    for (const Delivery& delivery : outcome.deliveries) {
        text += "; " + DescribeDelivery(delivery);
    }
    return text;
}

}  // namespace Morvane::Platform::DriverSim::Scenario
