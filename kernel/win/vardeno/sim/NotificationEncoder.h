#pragma once

// Builds notification packets as the driver sends them: the packet header followed by the
// payload of the notification's type at its fixed layout.

#include "contracts/vardeno/Notification.h"

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace Morvane::Platform::DriverSim {

namespace Api = Morvane::Kernel::Vardeno::Driver::Api;

// Thrown when a notification cannot be put in a packet: a text as long as its field or longer
// (its terminator would not fit), or a stack frame name longer than 65535 bytes.
class EncodeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The whole packet: header {VdPm, type, dataSize} and payload. dataSize is the type's fixed
// payload size; for a stack trace it is the record's size, which is derived from its frames
// (at least 42 bytes), as is its frame count. Range sizes are written as given (they may exceed
// 4096), with at most 4096 bytes of their data.
std::vector<std::byte> EncodeNotification(const Api::Notification& notification);
// The same packet written into `packet` (its whole content replaced), whose storage is reused:
// a sender that keeps one buffer costs no fresh memory per notification (most are 75 KB).
void EncodeNotification(const Api::Notification& notification, std::vector<std::byte>& packet);

}  // namespace Morvane::Platform::DriverSim
