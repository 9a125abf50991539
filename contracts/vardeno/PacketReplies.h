#pragma once

// Reply payloads. A reply is a packet header {magic, type 0, dataSize = payload size} followed by
// one of these; the driver offers exactly 12 + payload bytes of reply space.

#include "contracts/vardeno/WireFields.h"

#include <cstddef>
#include <cstdint>

namespace Morvane::Kernel::Vardeno::Driver::Api {

// Decision values of access replies.
inline constexpr std::uint32_t kDecisionDisallow = 0;
inline constexpr std::uint32_t kDecisionAllow = 1;
inline constexpr std::uint32_t kDecisionRestrict = 2;  // file access only: reduced to GrantedAccess

struct PacketReply {
    Wire::U32 Status;
};
static_assert(sizeof(PacketReply) == 4);

struct PacketAccessReply {
    Wire::U32 Status;
    Wire::U32 GrantedAccess;
};
static_assert(sizeof(PacketAccessReply) == 8 && offsetof(PacketAccessReply, GrantedAccess) == 4);

struct PacketFileAccessReply {
    Wire::U32 Status;
    Wire::U32 GrantedAccess;
    Wire::U32 Decision;
};
static_assert(sizeof(PacketFileAccessReply) == 12);
static_assert(offsetof(PacketFileAccessReply, GrantedAccess) == 4);
static_assert(offsetof(PacketFileAccessReply, Decision) == 8);

struct PacketDecisionReply {
    Wire::U32 Status;
    Wire::U32 Decision;
};
static_assert(sizeof(PacketDecisionReply) == 8 && offsetof(PacketDecisionReply, Decision) == 4);

struct PacketRegistryAccessReply : PacketDecisionReply {};
struct PacketPhysicalDiskWriteReply : PacketDecisionReply {};
struct PacketPhysicalDiskScsiWriteReply : PacketDecisionReply {};
static_assert(sizeof(PacketRegistryAccessReply) == 8);
static_assert(sizeof(PacketPhysicalDiskWriteReply) == 8 && sizeof(PacketPhysicalDiskScsiWriteReply) == 8);

struct PacketStackTraceInfoReply {
    Wire::U32 Status;
    Wire::U32 Anomalous;  // 1 or 0
};
static_assert(sizeof(PacketStackTraceInfoReply) == 8 && offsetof(PacketStackTraceInfoReply, Anomalous) == 4);

}  // namespace Morvane::Kernel::Vardeno::Driver::Api
