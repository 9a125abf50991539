/*
 * Describes packet payloads as structs whose member order is the wire order, without padding. The
 * Map functions of the notification structs reach these members by name, so a renamed field has to
 * be renamed there too. Texts and data areas occupy their full capacity whatever they contain,
 * which gives each payload a fixed size. The static_asserts pin sizes and offsets, so a changed
 * field type, capacity or order stops the build instead of shifting the fields behind it. Packet
 * types with a common layout derive from one base and add no members.
 */
#pragma once

// Payload layouts of the notification packets, one struct per payload type. Offsets count from
// the start of the payload, which is byte 12 of the packet. Texts are UTF-16 in fixed arrays,
// NUL-terminated inside the array.

#include "contracts/vardeno/WireFields.h"

#include <cstddef>

namespace Morvane::Kernel::Vardeno::Driver::Api {

// The NT device name of a volume, or "\Device\Mup" for files on network shares.
using VolumeNameField = Wire::Utf16Field<512>;
// A file path on its volume, or a registry key in the kernel's form.
using PathField = Wire::Utf16Field<32768>;
// A registry value name or a new key name.
using NameField = Wire::Utf16Field<260>;
// The bytes of a changed range or of the previous content of a range.
using DataArea = Wire::ByteArea<4096>;

struct PacketFileWrite {
    VolumeNameField VolumeName;
    PathField Path;
    // With Id, replaced by a plain ProcessId in the layouts for mapped changes, access, registry
    // and disk events.
    Wire::U32 Modifier;
    Wire::U64 Id;
    Wire::U64 ChangeOffset;
    Wire::U32 ChangeSize;
    // Takes 4096 bytes even for a short change; the first ChangeSize bytes are the ones that
    // count.
    DataArea ChangeData;
    // Follows the other data area directly, so here the offset and size come after the bytes they
    // describe.
    DataArea PastRangeData;
    Wire::U64 PastRangeOffset;
    Wire::U32 PastRangeSize;
    // This single byte puts OperationFlags at the odd offset 74789, so the flags can't be read
    // through an ordinary aligned integer pointer.
    Wire::U8 Paging;
    Wire::U32 OperationFlags;
};
// Adds up as 66572 bytes up to Id, 8 + 4 + 4096 for the change, 4096 + 8 + 4 for the past range
// and 1 + 4 at the end. The odd total also shows that the struct has alignment 1; native integers
// would bring padding.
static_assert(sizeof(PacketFileWrite) == 74793);
// 512 UTF-16 units of two bytes each. Counted from the start of the packet, the path begins at 12
// + 1024 = 1036.
static_assert(offsetof(PacketFileWrite, Path) == 1024);
// 1024 bytes of volume name plus 32768 units of two bytes. The layouts that start with one volume
// and one path continue at this offset.
static_assert(offsetof(PacketFileWrite, Modifier) == 66560);
static_assert(offsetof(PacketFileWrite, Id) == 66564);
static_assert(offsetof(PacketFileWrite, ChangeOffset) == 66572);
static_assert(offsetof(PacketFileWrite, ChangeSize) == 66580);
static_assert(offsetof(PacketFileWrite, ChangeData) == 66584);
static_assert(offsetof(PacketFileWrite, PastRangeData) == 70680);
static_assert(offsetof(PacketFileWrite, PastRangeOffset) == 74776);
static_assert(offsetof(PacketFileWrite, PastRangeSize) == 74784);
static_assert(offsetof(PacketFileWrite, Paging) == 74788);
static_assert(offsetof(PacketFileWrite, OperationFlags) == 74789);

// Always a local process: no modifier.
struct PacketMappedFileChange {
    VolumeNameField VolumeName;
    PathField Path;
    // Eight bytes where PacketFileWrite has twelve for Modifier and Id, so the following fields
    // lie four bytes earlier than there.
    Wire::U64 ProcessId;
    Wire::U64 ChangeOffset;
    Wire::U32 ChangeSize;
    DataArea ChangeData;
    DataArea PastRangeData;
    Wire::U64 PastRangeOffset;
    Wire::U32 PastRangeSize;
    Wire::U32 OperationFlags;
};
// Five bytes less than PacketFileWrite: four for the missing Modifier and one for Paging.
static_assert(sizeof(PacketMappedFileChange) == 74788);
static_assert(offsetof(PacketMappedFileChange, ProcessId) == 66560);
static_assert(offsetof(PacketMappedFileChange, ChangeOffset) == 66568);
static_assert(offsetof(PacketMappedFileChange, ChangeSize) == 66576);
static_assert(offsetof(PacketMappedFileChange, ChangeData) == 66580);
static_assert(offsetof(PacketMappedFileChange, PastRangeData) == 70676);
static_assert(offsetof(PacketMappedFileChange, PastRangeOffset) == 74772);
static_assert(offsetof(PacketMappedFileChange, PastRangeSize) == 74780);
static_assert(offsetof(PacketMappedFileChange, OperationFlags) == 74784);

// FileRead and FileCreate share this layout.
struct PacketFileOpen {
    VolumeNameField VolumeName;
    PathField Path;
    Wire::U32 Modifier;
    Wire::U64 Id;
    Wire::U32 OperationFlags;
};
static_assert(sizeof(PacketFileOpen) == 66576);
static_assert(offsetof(PacketFileOpen, Modifier) == 66560);
static_assert(offsetof(PacketFileOpen, Id) == 66564);
static_assert(offsetof(PacketFileOpen, OperationFlags) == 66572);

// Empty derived structs give each packet type its own payload type while the members stay at the
// base's offsets.
struct PacketFileRead : PacketFileOpen {};
struct PacketFileCreate : PacketFileOpen {};
// Fails if a member is added to either derived struct, which would break the shared layout.
static_assert(sizeof(PacketFileRead) == 66576 && sizeof(PacketFileCreate) == 66576);

struct PacketFileOverwrite {
    VolumeNameField VolumeName;
    PathField Path;
    Wire::U32 Modifier;
    Wire::U64 Id;
    // Begins right after Id, at 66572, where PacketFileOpen has its OperationFlags.
    DataArea PastRangeData;
    Wire::U64 PastRangeOffset;
    Wire::U32 PastRangeSize;
    Wire::U32 OperationFlags;
};
static_assert(sizeof(PacketFileOverwrite) == 70684);
static_assert(offsetof(PacketFileOverwrite, Modifier) == 66560);
static_assert(offsetof(PacketFileOverwrite, Id) == 66564);
static_assert(offsetof(PacketFileOverwrite, PastRangeData) == 66572);
static_assert(offsetof(PacketFileOverwrite, PastRangeOffset) == 70668);
static_assert(offsetof(PacketFileOverwrite, PastRangeSize) == 70676);
static_assert(offsetof(PacketFileOverwrite, OperationFlags) == 70680);

struct PacketFileDelete {
    VolumeNameField VolumeName;
    PathField Path;
    Wire::U32 Modifier;
    Wire::U64 Id;
    DataArea PastRangeData;
    Wire::U64 PastRangeOffset;
    Wire::U32 PastRangeSize;
    // Up to here the layout equals PacketFileOverwrite, which has OperationFlags at this same
    // offset, 70680. Reading one payload as the other would take the delete type for flags.
    Wire::U32 DeleteType;
    Wire::U8 FullRead;  // non-zero when the process had read the whole file before deleting it
    Wire::U32 OperationFlags;
};
static_assert(sizeof(PacketFileDelete) == 70689);
static_assert(offsetof(PacketFileDelete, PastRangeData) == 66572);
static_assert(offsetof(PacketFileDelete, PastRangeOffset) == 70668);
static_assert(offsetof(PacketFileDelete, PastRangeSize) == 70676);
static_assert(offsetof(PacketFileDelete, DeleteType) == 70680);
static_assert(offsetof(PacketFileDelete, FullRead) == 70684);
static_assert(offsetof(PacketFileDelete, OperationFlags) == 70685);

// TruncateType: 1 end of file, 2 allocation size.
struct PacketFileTruncate {
    VolumeNameField VolumeName;
    PathField Path;
    Wire::U32 Modifier;
    Wire::U64 Id;
    // NewSize and TruncateType stand before the data area and push it 12 bytes back, from 66572 in
    // PacketFileOverwrite to 66584.
    Wire::U64 NewSize;
    Wire::U32 TruncateType;
    DataArea PastRangeData;
    Wire::U64 PastRangeOffset;
    Wire::U32 PastRangeSize;
    Wire::U32 OperationFlags;
};
static_assert(sizeof(PacketFileTruncate) == 70696);
static_assert(offsetof(PacketFileTruncate, NewSize) == 66572);
static_assert(offsetof(PacketFileTruncate, TruncateType) == 66580);
static_assert(offsetof(PacketFileTruncate, PastRangeData) == 66584);
static_assert(offsetof(PacketFileTruncate, PastRangeOffset) == 70680);
static_assert(offsetof(PacketFileTruncate, PastRangeSize) == 70688);
static_assert(offsetof(PacketFileTruncate, OperationFlags) == 70692);

// One volume for both paths.
struct PacketFileRename {
    VolumeNameField VolumeName;
    PathField OldPath;
    PathField NewPath;
    Wire::U32 Modifier;
    Wire::U64 Id;
    Wire::U32 OperationFlags;
};
static_assert(sizeof(PacketFileRename) == 132112);
static_assert(offsetof(PacketFileRename, OldPath) == 1024);
// The second path takes another 65536 bytes, so Modifier, Id and OperationFlags lie that much
// later than in PacketFileOpen: 66560 becomes 132096 for Modifier.
static_assert(offsetof(PacketFileRename, NewPath) == 66560);
static_assert(offsetof(PacketFileRename, Modifier) == 132096);
static_assert(offsetof(PacketFileRename, Id) == 132100);
static_assert(offsetof(PacketFileRename, OperationFlags) == 132108);

// One volume for both paths; the destination is the existing file that is replaced.
struct PacketFileReplace {
    VolumeNameField VolumeName;
    PathField SourcePath;
    PathField DestinationPath;
    Wire::U32 Modifier;
    Wire::U64 Id;
    // The layout matches PacketFileRename up to this point, offset 132108, where a rename has its
    // flags.
    DataArea PastRangeData;
    Wire::U64 PastRangeOffset;
    Wire::U32 PastRangeSize;
    Wire::U8 FullRead;
    Wire::U32 OperationFlags;
};
static_assert(sizeof(PacketFileReplace) == 136221);
static_assert(offsetof(PacketFileReplace, SourcePath) == 1024);
static_assert(offsetof(PacketFileReplace, DestinationPath) == 66560);
static_assert(offsetof(PacketFileReplace, Modifier) == 132096);
static_assert(offsetof(PacketFileReplace, Id) == 132100);
static_assert(offsetof(PacketFileReplace, PastRangeData) == 132108);
static_assert(offsetof(PacketFileReplace, PastRangeOffset) == 136204);
static_assert(offsetof(PacketFileReplace, PastRangeSize) == 136212);
static_assert(offsetof(PacketFileReplace, FullRead) == 136216);
// Another odd offset, caused by the one-byte FullRead before it.
static_assert(offsetof(PacketFileReplace, OperationFlags) == 136217);

// The result of a restoration the driver carried out; Result 0 is success.
struct PacketFileRestoration {
    VolumeNameField VolumeName;
    PathField Path;
    VolumeNameField RestoredVolumeName;
    PathField RestoredPath;
    Wire::U64 ProcessId;
    Wire::U32 Result;
};
// Two volume and path pairs of 66560 bytes each give 133120, then 12 bytes for ProcessId and
// Result.
static_assert(sizeof(PacketFileRestoration) == 133132);
static_assert(offsetof(PacketFileRestoration, RestoredVolumeName) == 66560);
static_assert(offsetof(PacketFileRestoration, RestoredPath) == 67584);
static_assert(offsetof(PacketFileRestoration, ProcessId) == 133120);
static_assert(offsetof(PacketFileRestoration, Result) == 133128);

struct PacketFileAccess {
    VolumeNameField VolumeName;
    PathField Path;
    Wire::U64 ProcessId;
    Wire::U32 DesiredAccess;
    Wire::U32 Disposition;
};
// The same size as PacketFileOpen, but from 66560 on the fields differ, so a length check can't
// tell the two apart.
static_assert(sizeof(PacketFileAccess) == 66576);
static_assert(offsetof(PacketFileAccess, ProcessId) == 66560);
static_assert(offsetof(PacketFileAccess, DesiredAccess) == 66568);
static_assert(offsetof(PacketFileAccess, Disposition) == 66572);

struct PacketProcessCreate {
    Wire::U64 ProcessId;
    Wire::U64 ParentProcessId;
};
static_assert(sizeof(PacketProcessCreate) == 16 && offsetof(PacketProcessCreate, ParentProcessId) == 8);

struct PacketProcessDelete {
    Wire::U64 ProcessId;
};
static_assert(sizeof(PacketProcessDelete) == 8);

struct PacketProcessAccess {
    Wire::U64 ProcessId;  // the process that opens
    Wire::U32 TargetProcessId;
    Wire::U32 DesiredAccess;
};
// As long as PacketProcessCreate and PacketThreadAccess; the packet type has to select the layout.
static_assert(sizeof(PacketProcessAccess) == 16);
static_assert(offsetof(PacketProcessAccess, TargetProcessId) == 8);
static_assert(offsetof(PacketProcessAccess, DesiredAccess) == 12);

struct PacketThreadAccess {
    Wire::U64 ProcessId;
    Wire::U32 TargetThreadId;
    Wire::U32 DesiredAccess;
};
static_assert(sizeof(PacketThreadAccess) == 16);
static_assert(offsetof(PacketThreadAccess, TargetThreadId) == 8);
static_assert(offsetof(PacketThreadAccess, DesiredAccess) == 12);

// RegistryKeyCreate and RegistryKeyOpen share this layout.
struct PacketRegistryKeyCreateOpen {
    // Registry layouts have no volume field, so the path starts at 0 and the next field follows at
    // 65536.
    PathField KeyPath;
    Wire::U64 ProcessId;
    Wire::U32 DesiredAccess;
};
static_assert(sizeof(PacketRegistryKeyCreateOpen) == 65548);
static_assert(offsetof(PacketRegistryKeyCreateOpen, ProcessId) == 65536);
static_assert(offsetof(PacketRegistryKeyCreateOpen, DesiredAccess) == 65544);

struct PacketRegistryKeyDelete {
    PathField KeyPath;
    Wire::U64 ProcessId;
};
static_assert(sizeof(PacketRegistryKeyDelete) == 65544);
static_assert(offsetof(PacketRegistryKeyDelete, ProcessId) == 65536);

struct PacketRegistryKeyRename {
    PathField KeyPath;
    // 260 units of two bytes, 520 in all, which moves ProcessId from 65536 to 66056.
    NameField NewName;
    Wire::U64 ProcessId;
};
static_assert(sizeof(PacketRegistryKeyRename) == 66064);
static_assert(offsetof(PacketRegistryKeyRename, NewName) == 65536);
static_assert(offsetof(PacketRegistryKeyRename, ProcessId) == 66056);

// The value's data itself is not carried, only its type and size.
struct PacketRegistryKeySetValue {
    PathField KeyPath;
    NameField ValueName;
    Wire::U64 ProcessId;
    Wire::U32 ValueType;
    // Describes the registry value, not this packet, so it may exceed the payload's own size and
    // must not be used to locate bytes in it.
    Wire::U32 DataSize;
};
static_assert(sizeof(PacketRegistryKeySetValue) == 66072);
static_assert(offsetof(PacketRegistryKeySetValue, ValueName) == 65536);
static_assert(offsetof(PacketRegistryKeySetValue, ProcessId) == 66056);
static_assert(offsetof(PacketRegistryKeySetValue, ValueType) == 66064);
static_assert(offsetof(PacketRegistryKeySetValue, DataSize) == 66068);

struct PacketRegistryKeyDeleteValue {
    PathField KeyPath;
    NameField ValueName;
    Wire::U64 ProcessId;
};
// Same size and offsets as PacketRegistryKeyRename; the two differ only in what the second text
// means.
static_assert(sizeof(PacketRegistryKeyDeleteValue) == 66064);
static_assert(offsetof(PacketRegistryKeyDeleteValue, ValueName) == 65536);
static_assert(offsetof(PacketRegistryKeyDeleteValue, ProcessId) == 66056);

// A write to a disk device; for the SCSI kind the offset is a sector.
struct PacketDiskWrite {
    // Uses the volume name field for its capacity of 512 units; what it holds is the name of a
    // drive.
    VolumeNameField DriveName;
    Wire::U64 ProcessId;
    Wire::U64 Offset;
    Wire::U32 Size;
    Wire::U32 OperationFlags;
};
static_assert(sizeof(PacketDiskWrite) == 1048);
static_assert(offsetof(PacketDiskWrite, ProcessId) == 1024);
static_assert(offsetof(PacketDiskWrite, Offset) == 1032);
static_assert(offsetof(PacketDiskWrite, Size) == 1040);
static_assert(offsetof(PacketDiskWrite, OperationFlags) == 1044);

// Two types for one layout, which keeps the disk and SCSI kinds apart where the unit of Offset
// differs.
struct PacketPhysicalDiskWrite : PacketDiskWrite {};
struct PacketPhysicalDiskScsiWrite : PacketDiskWrite {};
static_assert(sizeof(PacketPhysicalDiskWrite) == 1048 && sizeof(PacketPhysicalDiskScsiWrite) == 1048);

// Matches PacketDiskWrite byte for byte, but the first field has another name, so the Map of one
// doesn't compile with the payload of the other.
struct PacketDirectVolumeWrite {
    VolumeNameField VolumeName;
    Wire::U64 ProcessId;
    Wire::U64 Offset;
    Wire::U32 Size;
    Wire::U32 OperationFlags;
};
static_assert(sizeof(PacketDirectVolumeWrite) == 1048);
static_assert(offsetof(PacketDirectVolumeWrite, ProcessId) == 1024);
static_assert(offsetof(PacketDirectVolumeWrite, Offset) == 1032);
static_assert(offsetof(PacketDirectVolumeWrite, Size) == 1040);
static_assert(offsetof(PacketDirectVolumeWrite, OperationFlags) == 1044);

struct PacketRemoteThreadCreate {
    Wire::U64 SourceProcessId;  // the creating process
    Wire::U64 TargetProcessId;
    Wire::U32 ThreadId;
    Wire::U32 Flags;
};
// Two 64-bit ids and two 32-bit fields: 8 + 8 + 4 + 4.
static_assert(sizeof(PacketRemoteThreadCreate) == 24);
static_assert(offsetof(PacketRemoteThreadCreate, TargetProcessId) == 8);
static_assert(offsetof(PacketRemoteThreadCreate, ThreadId) == 16);
static_assert(offsetof(PacketRemoteThreadCreate, Flags) == 20);

}  // namespace Morvane::Kernel::Vardeno::Driver::Api
