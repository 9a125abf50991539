#pragma once

// What each notification type carries and how it is answered: the payload type the library
// reads it as, the reply it answers with, and the fixed sizes of both.

#include "contracts/vardeno/NotificationPayloads.h"
#include "contracts/vardeno/PacketHeader.h"
#include "contracts/vardeno/PacketReplies.h"
#include "contracts/vardeno/StackTraceInfo.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Morvane::Kernel::Vardeno::Driver::Api {

template <PacketType Type>
struct PacketTraits;

#define VARDENO_PACKET_KIND(kind, payload, reply)                  \
    template <>                                                     \
    struct PacketTraits<PacketType::kind> {                         \
        using Payload = payload;                                    \
        using Reply = reply;                                        \
        static constexpr std::string_view kName = #kind;            \
    };

VARDENO_PACKET_KIND(FileWrite, PacketFileWrite, PacketReply)
VARDENO_PACKET_KIND(ProcessCreate, PacketProcessCreate, PacketReply)
VARDENO_PACKET_KIND(ProcessDelete, PacketProcessDelete, PacketReply)
VARDENO_PACKET_KIND(ProcessAccess, PacketProcessAccess, PacketAccessReply)
VARDENO_PACKET_KIND(ThreadAccess, PacketThreadAccess, PacketAccessReply)
VARDENO_PACKET_KIND(FileAccess, PacketFileAccess, PacketFileAccessReply)
VARDENO_PACKET_KIND(RegistryKeyCreate, PacketRegistryKeyCreateOpen, PacketRegistryAccessReply)
VARDENO_PACKET_KIND(RegistryKeyOpen, PacketRegistryKeyCreateOpen, PacketRegistryAccessReply)
VARDENO_PACKET_KIND(RegistryKeyDelete, PacketRegistryKeyDelete, PacketRegistryAccessReply)
VARDENO_PACKET_KIND(RegistryKeyRename, PacketRegistryKeyRename, PacketRegistryAccessReply)
VARDENO_PACKET_KIND(FileRead, PacketFileRead, PacketReply)
VARDENO_PACKET_KIND(FileRestore, PacketFileRestoration, PacketReply)
VARDENO_PACKET_KIND(FileRename, PacketFileRename, PacketReply)
VARDENO_PACKET_KIND(FileDelete, PacketFileDelete, PacketReply)
VARDENO_PACKET_KIND(FileOverwrite, PacketFileOverwrite, PacketReply)
VARDENO_PACKET_KIND(PhysicalDiskAccess, PacketPhysicalDiskWrite, PacketPhysicalDiskWriteReply)
VARDENO_PACKET_KIND(PhysicalDiskScsiAccess, PacketPhysicalDiskScsiWrite, PacketPhysicalDiskScsiWriteReply)
VARDENO_PACKET_KIND(RegistryKeySetValue, PacketRegistryKeySetValue, PacketRegistryAccessReply)
VARDENO_PACKET_KIND(RegistryKeyDeleteValue, PacketRegistryKeyDeleteValue, PacketRegistryAccessReply)
VARDENO_PACKET_KIND(MappedFileChange, PacketMappedFileChange, PacketReply)
VARDENO_PACKET_KIND(StackTraceInfo, Dll::Api::StackTraceInfo, PacketStackTraceInfoReply)
VARDENO_PACKET_KIND(FileTruncate, PacketFileTruncate, PacketReply)
VARDENO_PACKET_KIND(FileReplace, PacketFileReplace, PacketReply)
VARDENO_PACKET_KIND(DirectVolumeWrite, PacketDirectVolumeWrite, PacketPhysicalDiskWriteReply)
VARDENO_PACKET_KIND(FileCreate, PacketFileCreate, PacketReply)
VARDENO_PACKET_KIND(RemoteThreadCreate, PacketRemoteThreadCreate, PacketReply)

#undef VARDENO_PACKET_KIND

// A type known at compile time, handed to the visitors below.
template <PacketType Type>
using PacketTypeTag = std::integral_constant<PacketType, Type>;

namespace Detail {
template <class Visitor, std::uint32_t... Index>
constexpr bool VisitPacketTypeImpl(std::uint32_t type, Visitor&& visitor,
                                   std::integer_sequence<std::uint32_t, Index...>)
{
    return ((type == Index + 1
                 ? (visitor(PacketTypeTag<static_cast<PacketType>(Index + 1)>{}), true)
                 : false) ||
            ...);
}
}  // namespace Detail

// Calls visitor(PacketTypeTag<T>{}) for the type T equal to the number; false for a number
// outside 1 to 26.
template <class Visitor>
constexpr bool VisitPacketType(std::uint32_t type, Visitor&& visitor)
{
    return Detail::VisitPacketTypeImpl(type, std::forward<Visitor>(visitor),
                                       std::make_integer_sequence<std::uint32_t, kLastPacketType>{});
}

// One row of the kind table.
struct PacketKind {
    PacketType type;
    std::string_view name;
    std::uint32_t payloadSize;       // for StackTraceInfo the fixed part of the variable record
    std::uint32_t replyPayloadSize;  // 4, 8 or 12
};

// The row of a type, or nothing for a number outside 1 to 26.
constexpr std::optional<PacketKind> FindPacketKind(std::uint32_t type) noexcept
{
    std::optional<PacketKind> kind;
    VisitPacketType(type, [&kind](auto tag) {
        using Traits = PacketTraits<decltype(tag)::value>;
        kind = PacketKind{decltype(tag)::value, Traits::kName,
                          static_cast<std::uint32_t>(sizeof(typename Traits::Payload)),
                          static_cast<std::uint32_t>(sizeof(typename Traits::Reply))};
    });
    return kind;
}

// The reply payload size for a packet of this type: a plain status reply (4) for a number
// outside 1 to 26.
constexpr std::uint32_t ReplyPayloadSizeOf(std::uint32_t type) noexcept
{
    const auto kind = FindPacketKind(type);
    return kind ? kind->replyPayloadSize : static_cast<std::uint32_t>(sizeof(PacketReply));
}

}  // namespace Morvane::Kernel::Vardeno::Driver::Api
