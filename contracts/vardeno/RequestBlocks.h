#pragma once

// The product requests of the driver's control device and the input block each carries. The
// blocks are packed (every field a byte array, see WireFields.h), so their layout is exactly the
// driver's: the library fills them and the driver stand-in reads them with the same types.
//
//   Request::AddFileMask block;
//   block.SessionId = SessionIdBytes(id);
//   if (!block.Mask.SetText(mask)) return 87;          // a text must leave room for its NUL
//   client.SendRequest(RequestCode::AddFileMask, sizeof(block), &block, 0, nullptr, nullptr);

#include "contracts/vardeno/WireFields.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Morvane::Kernel::Vardeno::Dll {

enum class RequestCode : std::uint32_t {
    CreateSession = 1,
    StartSession = 2,
    StopSession = 3,
    DeleteSession = 4,
    AddFileMask = 5,
    RemoveFileMask = 6,
    GetProcessInformation = 7,
    SetProcessTrustStatus = 8,
    RestoreFilesModifiedByProcess = 9,
    GetModifiedFilesByProcess = 10,
    GetNumberOfModifiedFilesByProcess = 11,
    SelfDefenseAddFileItem = 12,
    SelfDefenseAddRegistryItem = 13,
    SelfDefenseAddProcessItem = 14,
    SelfDefenseRemoveFileItem = 15,
    SelfDefenseRemoveRegistryItem = 16,
    SelfDefenseRemoveProcessItem = 17,
    SetFeaturesEnabled = 18,
    SetImageFileTrustStatus = 19,
    CleanupSnapshotsByProcess = 20,
    GetNumberOfProcessInjectedThreads = 21,
    GetProcessInjectedThreads = 22,
    GetSessionInformation = 23,
    SetStackTraceMode = 24,
    GetNetworkConnectionInformation = 25,
    SetConnectionTrustStatus = 26,
    GetModifiedFilesByConnection = 27,
    GetNumberOfModifiedFilesByConnection = 28,
};

inline constexpr std::uint32_t kFirstRequestCode = 1;
inline constexpr std::uint32_t kLastRequestCode = 28;

// Field sizes in UTF-16 units; a text must be shorter than its field.
inline constexpr std::size_t kMaskUnits = 32768;
inline constexpr std::size_t kRegistryValueMaskUnits = 260;
inline constexpr std::size_t kSessionTextUnits = 512;

// The 16 bytes of a session id, in the Windows layout of a GUID.
using SessionIdField = std::array<std::uint8_t, 16>;

namespace Request {

using MaskField = Wire::Utf16Field<kMaskUnits>;

// 1
struct CreateSession {
    SessionIdField SessionId{};
    Wire::Utf16Field<kSessionTextUnits> StorageVolume;
    Wire::Utf16Field<kSessionTextUnits> RecoveredFilesFolder;
    Wire::U64 StorageSize;  // MB
    Wire::U32 MaxFiles;
    Wire::U32 MaxFileSize;  // MB
};
static_assert(sizeof(CreateSession) == 2080);
static_assert(offsetof(CreateSession, StorageVolume) == 16 && offsetof(CreateSession, RecoveredFilesFolder) == 1040);
static_assert(offsetof(CreateSession, StorageSize) == 2064 && offsetof(CreateSession, MaxFiles) == 2072);
static_assert(offsetof(CreateSession, MaxFileSize) == 2076);

// 2
struct StartSession {
    SessionIdField SessionId{};
    Wire::U64 ConnectionId;
    Wire::U32 Features;  // the client's byte, zero-extended
};
static_assert(sizeof(StartSession) == 28 && offsetof(StartSession, Features) == 24);

// 3, 4
struct SessionOnly {
    SessionIdField SessionId{};
};
static_assert(sizeof(SessionOnly) == 16);

// 5
struct AddFileMask {
    SessionIdField SessionId{};
    MaskField Mask;
    Wire::U64 RangeStart;
    Wire::U32 RangeSize;
    Wire::U32 MaskType;
};
static_assert(sizeof(AddFileMask) == 65568);
static_assert(offsetof(AddFileMask, RangeStart) == 65552 && offsetof(AddFileMask, RangeSize) == 65560);
static_assert(offsetof(AddFileMask, MaskType) == 65564);

// 6
struct RemoveFileMask {
    SessionIdField SessionId{};
    MaskField Mask;
    Wire::U32 MaskType;
};
static_assert(sizeof(RemoveFileMask) == 65556 && offsetof(RemoveFileMask, MaskType) == 65552);

// 7 (a process id) and 25 (a connection id)
struct IdOnly {
    Wire::U64 Id;
};
static_assert(sizeof(IdOnly) == 8);

// 8 (a process id) and 26 (a connection id)
struct TrustStatus {
    Wire::U64 Id;
    Wire::U32 Status;
};
static_assert(sizeof(TrustStatus) == 12 && offsetof(TrustStatus, Status) == 8);

// 9, 11, 20, 21, 28 (a process or connection id) and 17 (a process "handle": the pid)
struct SessionAndId {
    SessionIdField SessionId{};
    Wire::U64 Id;
};
static_assert(sizeof(SessionAndId) == 24 && offsetof(SessionAndId, Id) == 16);

// 10, 27
struct ModifiedFiles {
    SessionIdField SessionId{};
    Wire::U64 Id;
    Wire::U32 First;
    Wire::U32 Count;
};
static_assert(sizeof(ModifiedFiles) == 32 && offsetof(ModifiedFiles, First) == 24);

// 12
struct SelfDefenseAddFileItem {
    SessionIdField SessionId{};
    MaskField Mask;
    Wire::U32 DesiredAccess;
    Wire::U32 SoftwareCategory;
    Wire::U32 SoftwareId;
};
static_assert(sizeof(SelfDefenseAddFileItem) == 65564);
static_assert(offsetof(SelfDefenseAddFileItem, DesiredAccess) == 65552);
static_assert(offsetof(SelfDefenseAddFileItem, SoftwareId) == 65560);

// 13
struct SelfDefenseAddRegistryItem {
    SessionIdField SessionId{};
    MaskField KeyMask;  // kernel form
    Wire::Utf16Field<kRegistryValueMaskUnits> ValueMask;
    Wire::U32 DesiredAccess;
    Wire::U32 SoftwareCategory;
    Wire::U32 SoftwareId;
};
static_assert(sizeof(SelfDefenseAddRegistryItem) == 66084);
static_assert(offsetof(SelfDefenseAddRegistryItem, ValueMask) == 65552);
static_assert(offsetof(SelfDefenseAddRegistryItem, DesiredAccess) == 66072);
static_assert(offsetof(SelfDefenseAddRegistryItem, SoftwareId) == 66080);

// 14
struct SelfDefenseAddProcessItem {
    SessionIdField SessionId{};
    Wire::U64 Process;  // the process "handle": its pid
    Wire::U32 ProcessDesiredAccess;
    Wire::U32 ThreadsDesiredAccess;
    Wire::U32 SoftwareCategory;
    Wire::U32 SoftwareId;
};
static_assert(sizeof(SelfDefenseAddProcessItem) == 40);
static_assert(offsetof(SelfDefenseAddProcessItem, ProcessDesiredAccess) == 24);
static_assert(offsetof(SelfDefenseAddProcessItem, SoftwareId) == 36);

// 15, 16 (a key mask in kernel form)
struct SelfDefenseRemoveMask {
    SessionIdField SessionId{};
    MaskField Mask;
};
static_assert(sizeof(SelfDefenseRemoveMask) == 65552);

// 18
struct SetFeaturesEnabled {
    SessionIdField SessionId{};
    Wire::U32 FeatureMask;
    Wire::U8 Enable;  // 1 enable, 0 disable
};
static_assert(sizeof(SetFeaturesEnabled) == 21 && offsetof(SetFeaturesEnabled, Enable) == 20);

// 19
struct SetImageFileTrustStatus {
    MaskField ImagePath;
    Wire::U32 Status;
};
static_assert(sizeof(SetImageFileTrustStatus) == 65540 && offsetof(SetImageFileTrustStatus, Status) == 65536);

// 22
struct ProcessInjectedThreads {
    SessionIdField SessionId{};
    Wire::U64 ProcessId;
    Wire::U32 Count;
    Wire::U32 Operation;
};
static_assert(sizeof(ProcessInjectedThreads) == 32 && offsetof(ProcessInjectedThreads, Operation) == 28);

// 23
struct SessionInformation {
    SessionIdField SessionId{};
    Wire::U32 InformationClass;
};
static_assert(sizeof(SessionInformation) == 20);

// 24
struct SetStackTraceMode {
    SessionIdField SessionId{};
    Wire::U8 Mode;
};
static_assert(sizeof(SetStackTraceMode) == 17);

}  // namespace Request

// The text of a field of a received record, or nothing when the field holds no terminator.
template <std::size_t Units>
std::optional<std::u16string> TerminatedText(const Wire::Utf16Field<Units>& field)
{
    for (std::size_t i = 0; i < Units; ++i) {
        if (field.Unit(i) == u'\0') {
            return field.Text();
        }
    }
    return std::nullopt;
}

// The operations request 22 announces.
enum class InjectedThreadOperation : std::uint32_t {
    Suspend = 0,
    Terminate = 1,
    Resume = 2,
};

// The information classes of request 23; only the basic one exists.
inline constexpr std::uint32_t kBasicSessionInformation = 0;
inline constexpr std::uint32_t kSessionInformationSize = 28;

}  // namespace Morvane::Kernel::Vardeno::Dll
