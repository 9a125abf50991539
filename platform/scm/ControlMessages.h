#pragma once

// The messages between the service manager (the `sc` tool) and a service's dispatcher. Each is
// one datagram of a SOCK_SEQPACKET socket: a 32-bit magic, a 32-bit kind, then the kind's fields,
// all 32-bit little-endian numbers; texts are UTF-8 with a 32-bit length in front.
//
// The start channel (a socket pair that `sc start` hands to the new process):
//   dispatcher -> manager  Hello (process id)
//   manager -> dispatcher  Start (service name, start arguments)
//   dispatcher -> manager  Status, each time the service reports one, while the channel is open
// The control endpoint of a running service (a socket under run/):
//   manager -> dispatcher  ControlRequest (control code)
//   dispatcher -> manager  ControlReply (result code, the status after the control)

#include "platform/scm/ServiceTypes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Morvane::Platform::Scm {

enum class MessageKind : std::uint32_t {
    Hello = 1,
    Start = 2,
    Status = 3,
    ControlRequest = 4,
    ControlReply = 5,
};

struct ControlMessage {
    MessageKind kind = MessageKind::Hello;
    std::uint32_t processId = 0;          // Hello
    std::string serviceName;              // Start
    std::vector<std::string> arguments;   // Start
    ServiceStatus status;                 // Status, ControlReply
    std::uint32_t control = 0;            // ControlRequest
    std::uint32_t result = 0;             // ControlReply: 0 or a Win32 error code
};

// The largest datagram either side sends or accepts.
inline constexpr std::size_t MaxControlMessageSize = 64 * 1024;

std::vector<std::uint8_t> EncodeControlMessage(const ControlMessage& message);

// The message, or nothing when the bytes are not a well-formed message (wrong magic, unknown
// kind, a field cut short, a text longer than the datagram, bytes left over, a status whose state
// is not a service state).
std::optional<ControlMessage> DecodeControlMessage(std::span<const std::uint8_t> bytes);

}  // namespace Morvane::Platform::Scm
