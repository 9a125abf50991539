#pragma once

// Reads a received port message body: checks its packet header and decodes the payload of its
// type into a Notification.

#include "contracts/vardeno/Notification.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace Morvane::Kernel::Vardeno::Driver::Api {

enum class PacketError : std::uint8_t {
    None,
    NoPayload,          // the body is empty
    SizeTooLarge,       // 12 + dataSize is larger than the body (or the body is shorter than 12)
    BadMagic,           // the header's magic is not VdPm
    UnknownType,        // a type outside 1 to 26: answered with status 1
    InvalidStackTrace,  // a stack-trace record that does not fit its packet: answered with 87
};

// "No payload in message", "Packet size too large", "Packet header magic invalid", ...
std::string_view PacketErrorMessage(PacketError error) noexcept;

// True for the errors after which a message is dropped without a reply.
constexpr bool IsHeaderError(PacketError error) noexcept
{
    return error == PacketError::NoPayload || error == PacketError::SizeTooLarge ||
           error == PacketError::BadMagic;
}

// The header checks, in order: an empty body; 12 + dataSize beyond the body; the magic. A body
// longer than 12 + dataSize passes; the extra bytes are ignored.
PacketError CheckPacketHeader(std::span<const std::byte> body) noexcept;

// A decoded packet. Texts and byte spans of the notification point into the body it was decoded
// from, or into the packet's own copy when the body was shorter than its type's fixed layout
// (the missing bytes then read as zero). Moving keeps them valid; the body must outlive it.
class DecodedPacket {
public:
    DecodedPacket() = default;
    DecodedPacket(DecodedPacket&&) noexcept = default;
    DecodedPacket& operator=(DecodedPacket&&) noexcept = default;
    DecodedPacket(const DecodedPacket&) = delete;
    DecodedPacket& operator=(const DecodedPacket&) = delete;

    PacketError error = PacketError::None;
    std::uint32_t type = 0;
    std::uint32_t dataSize = 0;
    std::optional<Notification> notification;  // present when error is None

private:
    friend DecodedPacket DecodePacket(std::span<const std::byte> body);
    std::vector<std::byte> storage_;
};

// Checks the header and decodes the payload at the fixed layout of its type whatever dataSize
// says. Texts end at their first NUL or at the end of their field; range sizes above 4096 are
// cut to 4096; a stack-trace record must lie within the packet (Size at least 42 and at most
// dataSize, or exactly 42) and every frame it declares must lie within the record.
DecodedPacket DecodePacket(std::span<const std::byte> body);

}  // namespace Morvane::Kernel::Vardeno::Driver::Api
