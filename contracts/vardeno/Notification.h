/*
 * Represents driver events as plain values that can be compared, stored and dispatched by type.
 * Both directions of transfer walk a struct's Map with a visitor, so a member that Map doesn't
 * list reaches neither packets nor decoded values. Texts are owned strings, while data ranges and
 * the raw stack-trace record are spans into memory owned elsewhere, which must outlive the
 * notification. A struct's position in the Notification variant is its packet type number minus
 * one, and the lookups at the end rest on that order. StackTraceInfoNotification has no Map, so
 * generic code has to handle it separately.
 */
#pragma once

// Notifications as values: one struct per notification type with the fields of its payload.
// The decoder of this library fills them from received packets; the driver stand-in encodes
// packets from them. Each struct's Map lists its fields with their names, pairing each with the
// payload field it travels in, so that both directions follow one list.

#include "contracts/vardeno/PacketKinds.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace Morvane::Kernel::Vardeno::Driver::Api {

// The largest number of bytes a change or past range carries.
inline constexpr std::uint32_t kDataAreaSize = static_cast<std::uint32_t>(DataArea::kSize);

// A range of a file: where it lies, how long it is, and the bytes the packet carries.
// Decoded ranges never have a size above 4096 and their data holds exactly size bytes.
struct DataRange {
    std::uint64_t offset = 0;
    // Repeats data.size() in decoded ranges. Code that builds a range by hand has to keep the two
    // in step, because equality looks at both.
    std::uint32_t size = 0;
    // Doesn't own the bytes: the buffer has to stay alive and unchanged while the range is in use,
    // and a copied notification still points to the same buffer.
    std::span<const std::byte> data;

    // Written by hand because std::span has no operator==; without this, the defaulted equality of
    // the structs that hold a DataRange would be deleted. Bytes are compared, not addresses: two
    // ranges with offset 8, size 4 and the same four bytes are equal even when they lie in
    // different buffers.
    friend bool operator==(const DataRange& a, const DataRange& b)
    {
        // The cheap integer checks come first. The four-iterator form of std::equal also takes the
        // lengths into account, so spans of unequal length give false without a read past the
        // shorter one, and two empty spans are equal.
        return a.offset == b.offset && a.size == b.size &&
               std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end());
    }
};

// Map(payload, notification, visitor) calls, for each field in layout order,
//   visitor(name, payloadField, notificationField)           for texts and integers
//   visitor.Range(name, offsetField, sizeField, dataArea, range)  for a data range
// with payload and notification const or not as the direction needs.

struct FileWriteNotification {
    std::u16string volumeName;
    std::u16string path;
    // Travels as a pair with id. Mapped file changes, which come from a local process, carry a
    // processId in place of this pair.
    std::uint32_t modifier = 0;
    std::uint64_t id = 0;
    DataRange change;
    DataRange pastRange;
    // A number rather than a bool, so the width matches the one-byte payload field and the values
    // 1 and 2 stay distinct under equality.
    std::uint8_t paging = 0;
    std::uint32_t operationFlags = 0;

    // Covers the members in declaration order, including texts and range bytes. A new member joins
    // the comparison by itself, but Map has to be extended by hand.
    bool operator==(const FileWriteNotification&) const = default;
    // The visitor is a forwarding reference so that a temporary can be passed, but it is used as
    // an lvalue in each call. One visitor object therefore sees the whole field list and can keep
    // state from one field to the next.
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        // The name is a plain string, so a wrong one still compiles; a misspelt member fails to
        // compile once Map is instantiated for the pair.
        v("VolumeName", p.VolumeName, n.volumeName);
        v("Path", p.Path, n.path);
        v("Modifier", p.Modifier, n.modifier);
        v("Id", p.Id, n.id);
        // The three payload fields go in together because the size tells how much of the fixed
        // data area counts: with a size of 10, ten bytes belong to the range and the other 4086 do
        // not.
        v.Range("Change", p.ChangeOffset, p.ChangeSize, p.ChangeData, n.change);
        // In the payload this data area lies before its offset and size, unlike that of the
        // change. Arguments are passed by role, so the visitor needs no knowledge of that
        // difference.
        v.Range("PastRange", p.PastRangeOffset, p.PastRangeSize, p.PastRangeData, n.pastRange);
        v("Paging", p.Paging, n.paging);
        v("OperationFlags", p.OperationFlags, n.operationFlags);
    }
};

// Both ids are 64 bits wide, whereas the process and thread access notifications hold their target
// ids in 32 bits.
struct ProcessCreateNotification {
    std::uint64_t processId = 0;
    std::uint64_t parentProcessId = 0;

    bool operator==(const ProcessCreateNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("ProcessId", p.ProcessId, n.processId);
        v("ParentProcessId", p.ParentProcessId, n.parentProcessId);
    }
};

struct ProcessDeleteNotification {
    std::uint64_t processId = 0;

    bool operator==(const ProcessDeleteNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("ProcessId", p.ProcessId, n.processId);
    }
};

struct ProcessAccessNotification {
    std::uint64_t processId = 0;
    // Narrower than processId because the payload field is a U32; changing the width here alone
    // would pair fields of different sizes in Map.
    std::uint32_t targetProcessId = 0;
    std::uint32_t desiredAccess = 0;

    bool operator==(const ProcessAccessNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("ProcessId", p.ProcessId, n.processId);
        v("TargetProcessId", p.TargetProcessId, n.targetProcessId);
        v("DesiredAccess", p.DesiredAccess, n.desiredAccess);
    }
};

// Has the shape of ProcessAccessNotification with a thread as target. Their payloads are equally
// long, so the packet type, not the length, has to tell them apart.
struct ThreadAccessNotification {
    std::uint64_t processId = 0;
    std::uint32_t targetThreadId = 0;
    std::uint32_t desiredAccess = 0;

    bool operator==(const ThreadAccessNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("ProcessId", p.ProcessId, n.processId);
        v("TargetThreadId", p.TargetThreadId, n.targetThreadId);
        v("DesiredAccess", p.DesiredAccess, n.desiredAccess);
    }
};

struct FileAccessNotification {
    std::u16string volumeName;
    std::u16string path;
    // A single process id instead of the modifier and id pair, which is why this struct can't
    // reuse the Map of FileOpenNotification.
    std::uint64_t processId = 0;
    std::uint32_t desiredAccess = 0;
    std::uint32_t disposition = 0;

    bool operator==(const FileAccessNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("VolumeName", p.VolumeName, n.volumeName);
        v("Path", p.Path, n.path);
        v("ProcessId", p.ProcessId, n.processId);
        v("DesiredAccess", p.DesiredAccess, n.desiredAccess);
        v("Disposition", p.Disposition, n.disposition);
    }
};

// Common base of two alternatives and not an alternative itself. The derived structs inherit the
// static Map; N is then deduced as the derived struct, and the base members are found in it by
// name.
struct RegistryKeyCreateOpenNotification {
    std::u16string keyPath;
    std::uint64_t processId = 0;
    std::uint32_t desiredAccess = 0;

    bool operator==(const RegistryKeyCreateOpenNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("KeyPath", p.KeyPath, n.keyPath);
        v("ProcessId", p.ProcessId, n.processId);
        v("DesiredAccess", p.DesiredAccess, n.desiredAccess);
    }
};
// Adds no fields but is a type of its own, so that the variant can tell creation (type 7) from
// opening (type 8). The defaulted equality compares the base part.
struct RegistryKeyCreateNotification : RegistryKeyCreateOpenNotification {
    bool operator==(const RegistryKeyCreateNotification&) const = default;
};
struct RegistryKeyOpenNotification : RegistryKeyCreateOpenNotification {
    bool operator==(const RegistryKeyOpenNotification&) const = default;
};

// Carries no access mask, unlike creation and opening, so its payload is four bytes shorter.
struct RegistryKeyDeleteNotification {
    std::u16string keyPath;
    std::uint64_t processId = 0;

    bool operator==(const RegistryKeyDeleteNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("KeyPath", p.KeyPath, n.keyPath);
        v("ProcessId", p.ProcessId, n.processId);
    }
};

struct RegistryKeyRenameNotification {
    std::u16string keyPath;
    // The string has no limit of its own, but the payload field has 260 units including the NUL,
    // so at most 259 can travel; keyPath has room for 32767.
    std::u16string newName;
    std::uint64_t processId = 0;

    bool operator==(const RegistryKeyRenameNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("KeyPath", p.KeyPath, n.keyPath);
        v("NewName", p.NewName, n.newName);
        v("ProcessId", p.ProcessId, n.processId);
    }
};

// FileRead and FileCreate.
struct FileOpenNotification {
    std::u16string volumeName;
    std::u16string path;
    std::uint32_t modifier = 0;
    std::uint64_t id = 0;
    std::uint32_t operationFlags = 0;

    bool operator==(const FileOpenNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("VolumeName", p.VolumeName, n.volumeName);
        v("Path", p.Path, n.path);
        v("Modifier", p.Modifier, n.modifier);
        v("Id", p.Id, n.id);
        v("OperationFlags", p.OperationFlags, n.operationFlags);
    }
};
// Type 11, while FileCreateNotification with the same fields is type 25. Equal contents in the two
// structs still make unequal Notification values, because the variant compares the index first.
struct FileReadNotification : FileOpenNotification {
    bool operator==(const FileReadNotification&) const = default;
};
struct FileCreateNotification : FileOpenNotification {
    bool operator==(const FileCreateNotification&) const = default;
};

struct FileRestoreNotification {
    std::u16string volumeName;
    std::u16string path;
    // Restored file and original each have a volume of their own, so the two may differ; rename
    // and replace carry one volume for both paths.
    std::u16string restoredVolumeName;
    std::u16string restoredPath;
    std::uint64_t processId = 0;
    // Zero stands for success, so a default-constructed notification reads as a successful
    // restoration until this is filled in.
    std::uint32_t result = 0;

    bool operator==(const FileRestoreNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("VolumeName", p.VolumeName, n.volumeName);
        v("Path", p.Path, n.path);
        v("RestoredVolumeName", p.RestoredVolumeName, n.restoredVolumeName);
        v("RestoredPath", p.RestoredPath, n.restoredPath);
        v("ProcessId", p.ProcessId, n.processId);
        v("Result", p.Result, n.result);
    }
};

struct FileRenameNotification {
    std::u16string volumeName;
    std::u16string oldPath;
    // Lies on volumeName just as oldPath does; a move to another volume can't be expressed in this
    // struct.
    std::u16string newPath;
    std::uint32_t modifier = 0;
    std::uint64_t id = 0;
    std::uint32_t operationFlags = 0;

    bool operator==(const FileRenameNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("VolumeName", p.VolumeName, n.volumeName);
        v("OldPath", p.OldPath, n.oldPath);
        v("NewPath", p.NewPath, n.newPath);
        v("Modifier", p.Modifier, n.modifier);
        v("Id", p.Id, n.id);
        v("OperationFlags", p.OperationFlags, n.operationFlags);
    }
};

struct FileDeleteNotification {
    std::u16string volumeName;
    std::u16string path;
    std::uint32_t modifier = 0;
    std::uint64_t id = 0;
    // The payload has room for 4096 bytes of earlier content, so a longer file is represented only
    // in part.
    DataRange pastRange;
    std::uint32_t deleteType = 0;
    // Test for non-zero rather than for 1: the payload defines the flag that way, and the byte is
    // kept here as a number.
    std::uint8_t fullRead = 0;
    std::uint32_t operationFlags = 0;

    bool operator==(const FileDeleteNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("VolumeName", p.VolumeName, n.volumeName);
        v("Path", p.Path, n.path);
        v("Modifier", p.Modifier, n.modifier);
        v("Id", p.Id, n.id);
        v.Range("PastRange", p.PastRangeOffset, p.PastRangeSize, p.PastRangeData, n.pastRange);
        v("DeleteType", p.DeleteType, n.deleteType);
        v("FullRead", p.FullRead, n.fullRead);
        v("OperationFlags", p.OperationFlags, n.operationFlags);
    }
};

struct FileOverwriteNotification {
    std::u16string volumeName;
    std::u16string path;
    std::uint32_t modifier = 0;
    std::uint64_t id = 0;
    // Followed directly by the flags: an overwrite has neither the deleteType nor the fullRead of
    // a deletion, and its payload is five bytes shorter.
    DataRange pastRange;
    std::uint32_t operationFlags = 0;

    bool operator==(const FileOverwriteNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("VolumeName", p.VolumeName, n.volumeName);
        v("Path", p.Path, n.path);
        v("Modifier", p.Modifier, n.modifier);
        v("Id", p.Id, n.id);
        v.Range("PastRange", p.PastRangeOffset, p.PastRangeSize, p.PastRangeData, n.pastRange);
        v("OperationFlags", p.OperationFlags, n.operationFlags);
    }
};

// PhysicalDiskAccess and PhysicalDiskScsiAccess.
struct DiskWriteNotification {
    std::u16string driveName;
    std::uint64_t processId = 0;
    // The unit depends on the derived struct: for PhysicalDiskScsiAccessNotification this is a
    // sector. Code that works through this base has to know which kind it holds before it uses the
    // value as a position.
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t operationFlags = 0;

    bool operator==(const DiskWriteNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("DriveName", p.DriveName, n.driveName);
        v("ProcessId", p.ProcessId, n.processId);
        v("Offset", p.Offset, n.offset);
        v("Size", p.Size, n.size);
        v("OperationFlags", p.OperationFlags, n.operationFlags);
    }
};
// Type 16, with the SCSI kind next at 17. Keeping them as separate types preserves the difference
// in the unit of offset.
struct PhysicalDiskAccessNotification : DiskWriteNotification {
    bool operator==(const PhysicalDiskAccessNotification&) const = default;
};
struct PhysicalDiskScsiAccessNotification : DiskWriteNotification {
    bool operator==(const PhysicalDiskScsiAccessNotification&) const = default;
};

struct RegistryKeySetValueNotification {
    std::u16string keyPath;
    std::u16string valueName;
    std::uint64_t processId = 0;
    std::uint32_t valueType = 0;
    // Describes data that the packet leaves out. No member holds that many bytes, so this must not
    // serve as the length of a read from the notification.
    std::uint32_t dataSize = 0;

    bool operator==(const RegistryKeySetValueNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("KeyPath", p.KeyPath, n.keyPath);
        v("ValueName", p.ValueName, n.valueName);
        v("ProcessId", p.ProcessId, n.processId);
        v("ValueType", p.ValueType, n.valueType);
        v("DataSize", p.DataSize, n.dataSize);
    }
};

struct RegistryKeyDeleteValueNotification {
    std::u16string keyPath;
    std::u16string valueName;
    std::uint64_t processId = 0;

    bool operator==(const RegistryKeyDeleteValueNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("KeyPath", p.KeyPath, n.keyPath);
        v("ValueName", p.ValueName, n.valueName);
        v("ProcessId", p.ProcessId, n.processId);
    }
};

struct MappedFileChangeNotification {
    std::u16string volumeName;
    std::u16string path;
    // Takes the place of modifier and id in FileWriteNotification; there is no paging member
    // either, so the two structs need separate Maps although their ranges are handled alike.
    std::uint64_t processId = 0;
    DataRange change;
    DataRange pastRange;
    std::uint32_t operationFlags = 0;

    bool operator==(const MappedFileChangeNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("VolumeName", p.VolumeName, n.volumeName);
        v("Path", p.Path, n.path);
        v("ProcessId", p.ProcessId, n.processId);
        v.Range("Change", p.ChangeOffset, p.ChangeSize, p.ChangeData, n.change);
        v.Range("PastRange", p.PastRangeOffset, p.PastRangeSize, p.PastRangeData, n.pastRange);
        v("OperationFlags", p.OperationFlags, n.operationFlags);
    }
};

// One frame of a stack trace: the module's image path, in 8-bit characters or UTF-16 bytes.
struct StackFrame {
    // Decides how name is read: the five characters "a.dll" take 5 bytes when this is true and 10
    // as UTF-16.
    bool narrow = false;
    // An owned copy of the raw bytes, which stays valid without the packet. Since no conversion
    // takes place, the same text in the two widths compares unequal.
    std::vector<std::byte> name;

    bool operator==(const StackFrame&) const = default;
};

// A stack-trace record. Decoded records have every frame inside the record; `record` then spans
// the whole record (Size bytes) as it arrived. The encoder derives Size and FrameCount from the
// frames, so two records are equal when they describe the same trace.
struct StackTraceInfoNotification {
    // Like frameCount, derived from the frames on encoding, so a trace built by hand can leave
    // both at 0.
    std::uint32_t size = 0;
    std::uint16_t version = 0;
    std::uint16_t frameCount = 0;
    std::uint32_t threadId = 0;
    std::uint32_t processId = 0;
    std::uint16_t architecture = 0;
    std::uint16_t operation = 0;
    std::uint16_t anomaly = 0;
    // Order matters for equality: the same frames in a different sequence are a different trace.
    std::vector<StackFrame> frames;
    // A view into the received bytes, unlike frames. It must not be used after that buffer is
    // gone, and it is empty unless something sets it.
    std::span<const std::byte> record;

    friend bool operator==(const StackTraceInfoNotification& a, const StackTraceInfoNotification& b)
    {
        // Leaves out size, frameCount and record, so a trace built by hand with size 0 equals its
        // decoded counterpart, whose size and record are filled.
        return a.version == b.version && a.threadId == b.threadId && a.processId == b.processId &&
               a.architecture == b.architecture && a.operation == b.operation &&
               a.anomaly == b.anomaly && a.frames == b.frames;
    }
};

struct FileTruncateNotification {
    std::u16string volumeName;
    std::u16string path;
    std::uint32_t modifier = 0;
    std::uint64_t id = 0;
    std::uint64_t newSize = 0;
    // The default 0 is neither kind, so code that builds a truncation has to set this.
    std::uint32_t truncateType = 0;  // 1 end of file, 2 allocation size
    DataRange pastRange;
    std::uint32_t operationFlags = 0;

    bool operator==(const FileTruncateNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("VolumeName", p.VolumeName, n.volumeName);
        v("Path", p.Path, n.path);
        v("Modifier", p.Modifier, n.modifier);
        v("Id", p.Id, n.id);
        v("NewSize", p.NewSize, n.newSize);
        v("TruncateType", p.TruncateType, n.truncateType);
        v.Range("PastRange", p.PastRangeOffset, p.PastRangeSize, p.PastRangeData, n.pastRange);
        v("OperationFlags", p.OperationFlags, n.operationFlags);
    }
};

// Both paths lie on volumeName. The Map order follows the payload, where fullRead stands between
// the past range and the flags.
struct FileReplaceNotification {
    std::u16string volumeName;
    std::u16string sourcePath;
    std::u16string destinationPath;
    std::uint32_t modifier = 0;
    std::uint64_t id = 0;
    DataRange pastRange;
    std::uint8_t fullRead = 0;
    std::uint32_t operationFlags = 0;

    bool operator==(const FileReplaceNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("VolumeName", p.VolumeName, n.volumeName);
        v("SourcePath", p.SourcePath, n.sourcePath);
        v("DestinationPath", p.DestinationPath, n.destinationPath);
        v("Modifier", p.Modifier, n.modifier);
        v("Id", p.Id, n.id);
        v.Range("PastRange", p.PastRangeOffset, p.PastRangeSize, p.PastRangeData, n.pastRange);
        v("FullRead", p.FullRead, n.fullRead);
        v("OperationFlags", p.OperationFlags, n.operationFlags);
    }
};

// Has the same field types and payload size as DiskWriteNotification, but the text is called
// VolumeName rather than DriveName, and Map finds fields by name, so it needs its own.
struct DirectVolumeWriteNotification {
    std::u16string volumeName;
    std::uint64_t processId = 0;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t operationFlags = 0;

    bool operator==(const DirectVolumeWriteNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("VolumeName", p.VolumeName, n.volumeName);
        v("ProcessId", p.ProcessId, n.processId);
        v("Offset", p.Offset, n.offset);
        v("Size", p.Size, n.size);
        v("OperationFlags", p.OperationFlags, n.operationFlags);
    }
};

// Both process ids are 64 bits wide here, including the target's, which ProcessAccessNotification
// holds in 32.
struct RemoteThreadCreateNotification {
    std::uint64_t sourceProcessId = 0;
    std::uint64_t targetProcessId = 0;
    std::uint32_t threadId = 0;
    std::uint32_t flags = 0;

    bool operator==(const RemoteThreadCreateNotification&) const = default;
    template <class P, class N, class V>
    static void Map(P& p, N& n, V&& v)
    {
        v("SourceProcessId", p.SourceProcessId, n.sourceProcessId);
        v("TargetProcessId", p.TargetProcessId, n.targetProcessId);
        v("ThreadId", p.ThreadId, n.threadId);
        v("Flags", p.Flags, n.flags);
    }
};

// Alternative i holds the notification of type i + 1.
using Notification = std::variant<
    FileWriteNotification, ProcessCreateNotification, ProcessDeleteNotification,
    ProcessAccessNotification, ThreadAccessNotification, FileAccessNotification,
    RegistryKeyCreateNotification, RegistryKeyOpenNotification, RegistryKeyDeleteNotification,
    RegistryKeyRenameNotification, FileReadNotification, FileRestoreNotification,
    FileRenameNotification, FileDeleteNotification, FileOverwriteNotification,
    PhysicalDiskAccessNotification, PhysicalDiskScsiAccessNotification,
    RegistryKeySetValueNotification, RegistryKeyDeleteValueNotification,
    MappedFileChangeNotification, StackTraceInfoNotification, FileTruncateNotification,
    FileReplaceNotification, DirectVolumeWriteNotification, FileCreateNotification,
    RemoteThreadCreateNotification>;
// Stops the build when a packet type is added without an alternative, or the reverse. It checks
// the count, not the order: swapping two alternatives still compiles and exchanges their type
// numbers.
static_assert(std::variant_size_v<Notification> == kLastPacketType);

// Type 1 gives index 0, FileWriteNotification, and type 26 gives index 25,
// RemoteThreadCreateNotification. A value of 0 wraps to the largest size_t and, like a value above
// 26, fails to compile.
template <PacketType Type>
using NotificationOf = std::variant_alternative_t<static_cast<std::size_t>(Type) - 1, Notification>;

namespace Detail {
// Declared without a definition, so a second argument that is not a std::variant fails to compile.
template <class T, class Variant>
struct AlternativeIndex;
template <class T, class... Alternatives>
struct AlternativeIndex<T, std::variant<Alternatives...>> {
    static constexpr std::size_t Find()
    {
        // One entry per alternative in variant order. For ProcessCreateNotification the second
        // entry is the true one, so Find returns 1 and the type number becomes 2.
        constexpr bool matches[] = {std::is_same_v<T, Alternatives>...};
        for (std::size_t i = 0; i < sizeof...(Alternatives); ++i) {
            if (matches[i]) {
                return i;
            }
        }
        // Not found: the result is the number of alternatives, 26, which is no valid index. A
        // shared base such as FileOpenNotification ends up here, and kPacketTypeOf then yields 27,
        // one above the last type.
        return sizeof...(Alternatives);
    }
    static constexpr std::size_t value = Find();
};
}  // namespace Detail

// The type number of a notification struct.
template <class N>
inline constexpr PacketType kPacketTypeOf =
    static_cast<PacketType>(Detail::AlternativeIndex<N, Notification>::value + 1);

// The run-time counterpart of kPacketTypeOf. For a variant left valueless by an exception, index()
// is variant_npos, the largest size_t, so adding 1 wraps to 0, a number that belongs to no
// alternative.
constexpr PacketType TypeOf(const Notification& notification) noexcept
{
    return static_cast<PacketType>(notification.index() + 1);
}

}  // namespace Morvane::Kernel::Vardeno::Driver::Api
