#pragma once

// Reads the reply packets the driver API library answers notifications with.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace Morvane::Platform::DriverSim {

// The fields of a reply; those its reply type does not carry stay 0.
struct DriverReply {
    std::uint32_t status = 0;
    std::uint32_t grantedAccess = 0;  // process, thread and file access replies
    std::uint32_t decision = 0;       // file access, registry and disk replies
    std::uint32_t anomalous = 0;      // stack-trace replies

    bool operator==(const DriverReply&) const = default;
};

// The reply to a notification of this type, or nothing when the bytes are not exactly that
// reply: the header {VdPm, type 0, the reply payload size} and the payload.
std::optional<DriverReply> ReadReply(std::uint32_t notificationType, std::span<const std::byte> reply);

// The reply space the driver offers for a notification of this type: 12 + the reply payload.
std::uint32_t ReplySpaceOf(std::uint32_t notificationType) noexcept;

}  // namespace Morvane::Platform::DriverSim
