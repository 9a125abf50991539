#pragma once

// The header that starts every notification packet the driver sends on a session's port and
// every reply packet this library answers with, and the notification types.

#include "contracts/vardeno/WireFields.h"

#include <cstddef>
#include <cstdint>

namespace Morvane::Kernel::Vardeno::Driver::Api {

// "VdPm": the characters V, d, P, m as a big-endian character constant (stored 6D 50 64 56).
inline constexpr std::uint32_t kPacketMagic = 0x5664506D;

struct PacketHeader {
    Wire::U32 Magic;
    Wire::U32 Type;
    Wire::U32 DataSize;  // payload bytes that follow the header
};
static_assert(sizeof(PacketHeader) == 12);
static_assert(offsetof(PacketHeader, Type) == 4 && offsetof(PacketHeader, DataSize) == 8);

inline constexpr std::uint32_t kPacketHeaderSize = sizeof(PacketHeader);

enum class PacketType : std::uint32_t {
    FileWrite = 1,
    ProcessCreate = 2,
    ProcessDelete = 3,
    ProcessAccess = 4,
    ThreadAccess = 5,
    FileAccess = 6,
    RegistryKeyCreate = 7,
    RegistryKeyOpen = 8,
    RegistryKeyDelete = 9,
    RegistryKeyRename = 10,
    FileRead = 11,
    FileRestore = 12,
    FileRename = 13,
    FileDelete = 14,
    FileOverwrite = 15,
    PhysicalDiskAccess = 16,
    PhysicalDiskScsiAccess = 17,
    RegistryKeySetValue = 18,
    RegistryKeyDeleteValue = 19,
    MappedFileChange = 20,
    StackTraceInfo = 21,
    FileTruncate = 22,
    FileReplace = 23,
    DirectVolumeWrite = 24,
    FileCreate = 25,
    RemoteThreadCreate = 26,
};

inline constexpr std::uint32_t kFirstPacketType = 1;
inline constexpr std::uint32_t kLastPacketType = 26;

// Replies carry type 0 in their header.
inline constexpr std::uint32_t kReplyPacketType = 0;

// The modifier of file notifications: who did the operation.
inline constexpr std::uint32_t kModifierLocalProcess = 0;
inline constexpr std::uint32_t kModifierNetworkConnection = 1;

}  // namespace Morvane::Kernel::Vardeno::Driver::Api
