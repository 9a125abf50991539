/*
 * Turns the raw bytes of a reply packet into a DriverReply. ReadReply picks the payload struct
 * from the notification type, ReadAs checks the size and the header against that struct before it
 * looks at the payload, and ReadFields copies the fields the struct has. A type that
 * VisitPacketType does not know is read as the plain PacketReply.
 */
#include "kernel/win/vardeno/sim/ReplyReader.h"

#include "contracts/vardeno/PacketKinds.h"

#include <type_traits>

namespace Morvane::Platform::DriverSim {

namespace Api = Morvane::Kernel::Vardeno::Driver::Api;

namespace {

template <class Reply>
DriverReply ReadFields(const Reply& reply)
{
    DriverReply fields;
    fields.status = reply.Status.Get();
    // Tested at compile time for each Reply: a struct without the member still compiles, and the
    // field keeps its 0.
    if constexpr (requires { reply.GrantedAccess; }) {
        fields.grantedAccess = reply.GrantedAccess.Get();
    }
    if constexpr (requires { reply.Decision; }) {
        fields.decision = reply.Decision.Get();
    }
    if constexpr (requires { reply.Anomalous; }) {
        fields.anomalous = reply.Anomalous.Get();
    }
    return fields;
}

template <class Reply>
std::optional<DriverReply> ReadAs(std::span<const std::byte> bytes)
{
    // The exact size is checked first because header and payload are read in place through casts:
    // a shorter span would be read past its end.
    if (bytes.size() != Api::kPacketHeaderSize + sizeof(Reply)) {
        return std::nullopt;
    }
    const auto& header = *reinterpret_cast<const Api::PacketHeader*>(bytes.data());
    if (header.Magic.Get() != Api::kPacketMagic || header.Type.Get() != Api::kReplyPacketType ||
        header.DataSize.Get() != sizeof(Reply)) {
        return std::nullopt;
    }
    return ReadFields(*reinterpret_cast<const Reply*>(bytes.data() + Api::kPacketHeaderSize));
}

}  // namespace

std::optional<DriverReply> ReadReply(std::uint32_t notificationType, std::span<const std::byte> reply)
{
    std::optional<DriverReply> fields;
    const bool known = Api::VisitPacketType(notificationType, [&](auto tag) {
        fields = ReadAs<typename Api::PacketTraits<decltype(tag)::value>::Reply>(reply);
    });
    if (!known) {
        fields = ReadAs<Api::PacketReply>(reply);
    }
    return fields;
}

std::uint32_t ReplySpaceOf(std::uint32_t notificationType) noexcept
{
    return Api::kPacketHeaderSize + Api::ReplyPayloadSizeOf(notificationType);
}

}  // namespace Morvane::Platform::DriverSim
