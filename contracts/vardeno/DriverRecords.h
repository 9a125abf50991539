#pragma once

// What the driver writes into the output buffers of its product requests: the process record
// (request 7), the connection record (request 25), the list of modified files (requests 10 and
// 27), the injected threads (request 22) and the basic session information (request 23). Packed
// like the request blocks; the library reads them, the driver stand-in writes them.

#include "contracts/vardeno/RequestBlocks.h"
#include "contracts/vardeno/WireFields.h"

#include <cstddef>
#include <cstdint>

namespace Morvane::Kernel::Vardeno::Dll::Record {

// Request 7. The texts lie in the text area, not terminated, at byte offsets from its start with
// byte lengths; the volume name starts the area.
struct ProcessInformation {
    Wire::U16 ImagePathOffset;
    Wire::U16 ImagePathLength;
    Wire::U16 VolumeNameOffset;  // not read: always 0
    Wire::U16 VolumeNameLength;
    Wire::U16 SecondTextOffset;
    Wire::U16 SecondTextLength;
    Wire::ByteArea<20> ImageHash;
    Wire::U64 Size;
    Wire::U64 ProcessId;
    Wire::U64 Value1;
    Wire::U32 Value2;
    Wire::U32 Value3;
    Wire::U32 Value4;
    Wire::U32 Value5;
    Wire::ByteArea<196608> TextArea;
};
static_assert(sizeof(ProcessInformation) == 196680);
static_assert(offsetof(ProcessInformation, ImageHash) == 12 && offsetof(ProcessInformation, Size) == 32);
static_assert(offsetof(ProcessInformation, ProcessId) == 40 && offsetof(ProcessInformation, Value1) == 48);
static_assert(offsetof(ProcessInformation, Value2) == 56 && offsetof(ProcessInformation, Value5) == 68);
static_assert(offsetof(ProcessInformation, TextArea) == 72);

// Request 25; the client's record has the same layout.
struct NetworkConnectionInformation {
    Wire::Utf16Field<172> UserSid;
    Wire::Utf16Field<65> Address;
    Wire::U16 Port;
    Wire::U16 AddressFamily;  // 2 IPv4, 23 IPv6
    Wire::U64 ConnectionId;
    Wire::U32 Value1;
    Wire::U32 Value2;
};
static_assert(sizeof(NetworkConnectionInformation) == 494);
static_assert(offsetof(NetworkConnectionInformation, Address) == 344);
static_assert(offsetof(NetworkConnectionInformation, Port) == 474);
static_assert(offsetof(NetworkConnectionInformation, ConnectionId) == 478);
static_assert(offsetof(NetworkConnectionInformation, Value2) == 490);

// Requests 10 and 27: a u32 count, then one entry per file.
struct ModifiedFile {
    Request::MaskField Path;  // on its volume
    Wire::Utf16Field<512> VolumeName;
};
static_assert(sizeof(ModifiedFile) == 66560);

inline constexpr std::uint32_t kCountSize = 4;

// Request 22: a u32 count, then the thread ids.
inline constexpr std::uint32_t kThreadIdSize = 4;

// Request 23, class 0: the stand-in's basic information on a session.
struct BasicSessionInformation {
    Wire::U32 State;  // SessionState
    Wire::U32 Features;
    Wire::U64 ConnectionId;  // 0 while not started
    Wire::U32 FileMaskCount;
    Wire::U32 ModifiedFileCount;
    Wire::U32 SnapshotCount;
};
static_assert(sizeof(BasicSessionInformation) == kSessionInformationSize);

enum class SessionState : std::uint32_t {
    Created = 0,
    Started = 1,
    Stopped = 2,
};

}  // namespace Morvane::Kernel::Vardeno::Dll::Record
