/*
 * Answers one driver packet by calling the client callback for its kind and building the matching
 * reply. The packet is decoded first; one that cannot be decoded gets an error status or no reply.
 * Otherwise a visitor translates kernel paths and registry keys, runs the callback on the calling
 * thread and turns what it left in its in/out arguments into the reply. Without a callback nothing
 * is refused: decisions start as allow and access masks as requested. A name that cannot be
 * translated ends in InternalError before the callback, except the restored path of a file
 * restore.
 */
#include "kernel/win/vardeno/dll/NotificationDispatch.h"

#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/vardeno/dll/CommonErrorTrace.h"
#include "kernel/win/vardeno/dll/DosPath.h"
#include "kernel/win/vardeno/dll/NotificationDecoder.h"
#include "kernel/win/vardeno/dll/RegistryPathConversion.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

#include <cwctype>
#include <string>
#include <unistd.h>

namespace Morvane::Kernel::Vardeno::Dll {

namespace {

using namespace Driver::Api;
namespace Win32 = Platform::Error;

using Reply = std::unique_ptr<PacketInterface>;

// Serves the trace lines and the registry key conversion; callbacks are given UTF-16 text.
std::wstring Wide(const std::u16string& text)
{
    return Platform::Text::Utf16ToWide(text);
}

// Every value but the local-process one reads as NetworkConnection here; the warning for an
// unknown modifier comes from Pick.
const wchar_t* ModifierName(std::uint32_t modifier)
{
    return modifier == kModifierLocalProcess ? L"LocalProcess" : L"NetworkConnection";
}

// Anything other than kDecisionAllow reads as Disallowed. This affects the trace only, since the
// reply carries the number itself.
const wchar_t* AllowedName(std::uint32_t decision)
{
    return decision == kDecisionAllow ? L"Allowed" : L"Disallowed";
}

// File access has a third outcome, Restricted. Unlike in AllowedName, an unlisted value reads as
// Allowed.
const wchar_t* FileAccessDecisionName(std::uint32_t decision)
{
    switch (decision) {
    case kDecisionDisallow:
        return L"Disallowed";
    case kDecisionRestrict:
        return L"Restricted";
    default:
        return L"Allowed";
    }
}

// The index comes from the packet, so it is checked against the table: with four names, index 3
// gives the last one and index 4 gives "Unknown (4)".
template <std::size_t N>
std::string NameOf(const std::array<std::string_view, N>& names, std::uint16_t index)
{
    return index < N ? std::string(names[index]) : "Unknown (" + std::to_string(index) + ")";
}

// The HRESULT that a failed DOS-name query attached to its error, or the error's code.
std::uint32_t ErrorNumberOf(const Common::Error& error)
{
    // Looks one step down the error chain. When there is no record there, or it is of another
    // kind, the outer error's own code is used.
    const Common::Error cause = error.Next();
    if (const Common::ErrorRecord* record = cause.Record();
        record != nullptr && record->code == Common::kErrorWindowsErrorRecord) {
        return static_cast<std::uint32_t>(record->operations->GetIntegerValue(record, "code"));
    }
    return error.Code();
}

// The client's form of a range: a change always points at its data area, a past range only when
// it has bytes.
VardenoDataRange ClientRange(const DataRange& range, bool always)
{
    VardenoDataRange client{};
    client.offset = range.offset;
    client.size = range.size;
    // The pointer is borrowed from the packet's bytes, so a callback that needs them after it
    // returns has to copy them. An empty change gives size 0 with a non-null pointer; an empty
    // past range gives size 0 with null.
    client.data = always || range.size != 0 ? reinterpret_cast<const std::uint8_t*>(range.data.data()) : nullptr;
    return client;
}

// Returns the concrete packet type so that the caller can still fill its payload; returning it as
// a Reply then hides the type.
template <class ReplyPayload>
std::unique_ptr<TypedPacket<ReplyPayload>> MakeReply()
{
    return std::make_unique<TypedPacket<ReplyPayload>>();
}

// ReplyPayload must have a Status field. Callers pass the payload type that belongs to the
// notification, so a failure has the same layout as a normal answer; fields other than Status stay
// as constructed.
template <class ReplyPayload>
Reply StatusReply(std::uint32_t status)
{
    auto reply = MakeReply<ReplyPayload>();
    reply->GetWritablePayload().Status.Set(status);
    return reply;
}

// Works on one UTF-16 unit at a time, so the length never changes and surrogate pairs are not
// combined. towupper follows the C locale of the process, which decides what happens to letters
// outside ASCII.
std::u16string UpperCaseUnits(std::u16string text)
{
    for (char16_t& unit : text) {
        unit = static_cast<char16_t>(std::towupper(static_cast<std::wint_t>(unit)));
    }
    return text;
}

// The client form of a kernel registry key; nothing when it has no known root.
std::optional<std::u16string> ClientKey(const std::u16string& keyPath)
{
    // The conversion rewrites its argument in place, so it works on a wide copy and the
    // notification keeps the kernel form.
    std::wstring key = Wide(keyPath);
    if (ConvertKernelRegistryPath(key) != Win32::Success) {
        return std::nullopt;
    }
    return Platform::Text::WideToUtf16(key);
}

// The visitor for one packet, with a call operator for each kind of notification. std::visit
// compiles only if every alternative is accepted, so a new notification type needs an operator
// here. Each one follows the same order: translate names, trace, call the callback if it is set,
// build the reply. The object owns neither the callbacks nor the payload, and both must outlive
// the visit.
class Dispatcher {
public:
    Dispatcher(const VardenoSessionParameters& callbacks, std::byte* payload)
        : callbacks_(callbacks), payload_(payload)
    {
    }

    // The slot of a file notification by its modifier: local process or network connection.
    template <class Callback>
    Callback Pick(const wchar_t* kind, std::uint32_t modifier, std::uint64_t id, Callback local, Callback connection)
    {
        // Either slot may itself be null. Callers test only the returned pointer, which covers
        // both an unset callback and an unknown modifier.
        if (modifier == kModifierLocalProcess) {
            return local;
        }
        if (modifier == kModifierNetworkConnection) {
            return connection;
        }
        // The caller still answers Success after this, because a file notification of this sort
        // only reports and carries no decision back.
        VARDENO_TRACE_W(L"[%s] unknown modifier %u, pid/cid 0x%I64x: no callback\n", kind, modifier, id);
        return nullptr;
    }

    // Resolves a path of a file notification, writing the kind's failure line when it fails.
    std::optional<std::u16string> Resolve(const char* failureLine, const std::u16string& volumeName,
                                          const std::u16string& path)
    {
        // The outcome is judged by status alone; the returned text is used only when status stayed
        // empty.
        Common::Error status;
        std::u16string resolved = ConvertToDosPath(volumeName, path, status);
        if (!status.IsEmpty()) {
            TraceCommonError(failureLine, status);
            return std::nullopt;
        }
        return resolved;
    }

    // Reports written data together with the past range. The reply says only that the notification
    // was handled: it is Success whether or not a callback ran, and nothing from the callback
    // flows into it.
    Reply operator()(const FileWriteNotification& n)
    {
        const auto path = Resolve("[FileWrite] Can't get volume dos name", n.volumeName, n.path);
        if (!path) {
            return StatusReply<PacketReply>(Win32::InternalError);
        }
        VARDENO_TRACE_V(L"[FileWrite] %s paging %d modifier %s, pid/cid 0x%I64x\n", Wide(*path), n.paging,
                        ModifierName(n.modifier), n.id);
        VARDENO_TRACE_V(L"[FileWrite] Change 0x%I64x size 0x%x, past range 0x%I64x 0x%x\n", n.change.offset,
                        n.change.size, n.pastRange.offset, n.pastRange.size);
        if (auto callback = Pick(L"FileWrite", n.modifier, n.id, callbacks_.onFileWrite, callbacks_.onConnectionFileWrite)) {
            // Both ranges are locals handed over by address, so the structures as well as the
            // bytes behind them are valid only during the call.
            const VardenoDataRange change = ClientRange(n.change, true);
            const VardenoDataRange pastRange = ClientRange(n.pastRange, false);
            callback(path->c_str(), n.id, &change, &pastRange, n.operationFlags);
        }
        VARDENO_TRACE_V(L"[FileWrite] %s result 0x%x\n", Wide(*path), Win32::Success);
        return StatusReply<PacketReply>(Win32::Success);
    }

    // Reads and creates carry the same arguments to the client, so both go through FileOpen and
    // differ in their slots and trace texts.
    Reply operator()(const FileReadNotification& n)
    {
        return FileOpen(n, L"FileRead", "[FileRead] Can't get volume dos name", callbacks_.onFileRead,
                        callbacks_.onConnectionFileRead);
    }

    // The kind text is more than a label here: FileOpen compares it with "FileCreate" to choose
    // the closing trace line.
    Reply operator()(const FileCreateNotification& n)
    {
        return FileOpen(n, L"FileCreate", "[FileCreate] Can't get volume dos name", callbacks_.onFileCreate,
                        callbacks_.onConnectionFileCreate);
    }

    // Same course as a write, but with only the past range to hand over. Its data is null when no
    // past bytes came with the packet.
    Reply operator()(const FileOverwriteNotification& n)
    {
        const auto path = Resolve("[FileOverwrite] Can't get volume dos name", n.volumeName, n.path);
        if (!path) {
            return StatusReply<PacketReply>(Win32::InternalError);
        }
        VARDENO_TRACE_V(L"[FileOverwrite] %s pid 0x%I64x\n", Wide(*path), n.id);
        VARDENO_TRACE_V(L"[FileOverwrite] Past range 0x%I64x 0x%x\n", n.pastRange.offset, n.pastRange.size);
        if (auto callback = Pick(L"FileOverwrite", n.modifier, n.id, callbacks_.onFileOverwrite,
                                 callbacks_.onConnectionFileOverwrite)) {
            const VardenoDataRange pastRange = ClientRange(n.pastRange, false);
            callback(path->c_str(), n.id, &pastRange, n.operationFlags);
        }
        VARDENO_TRACE_V(L"[FileOverwrite] %s result 0x%x\n", Wide(*path), Win32::Success);
        return StatusReply<PacketReply>(Win32::Success);
    }

    // deleteType and fullRead reach the callback as the driver sent them; no value is rejected or
    // mapped here.
    Reply operator()(const FileDeleteNotification& n)
    {
        const auto path = Resolve("[FileDelete] Can't get volume dos name", n.volumeName, n.path);
        if (!path) {
            return StatusReply<PacketReply>(Win32::InternalError);
        }
        VARDENO_TRACE_V(L"[FileDelete] %s DeleteType %d pid 0x%I64x FullRead %d \n", Wide(*path), n.deleteType, n.id,
                        n.fullRead);
        VARDENO_TRACE_V(L"[FileDelete] Past range 0x%I64x 0x%x\n", n.pastRange.offset, n.pastRange.size);
        if (auto callback = Pick(L"FileDelete", n.modifier, n.id, callbacks_.onFileDelete,
                                 callbacks_.onConnectionFileDelete)) {
            const VardenoDataRange pastRange = ClientRange(n.pastRange, false);
            callback(path->c_str(), n.id, &pastRange, n.deleteType, n.fullRead, n.operationFlags);
        }
        VARDENO_TRACE_V(L"[FileDelete] %s result 0x%x\n", Wide(*path), Win32::Success);
        return StatusReply<PacketReply>(Win32::Success);
    }

    // The new size goes in as a plain 64-bit value next to the past range. Neither it nor
    // truncateType is checked here.
    Reply operator()(const FileTruncateNotification& n)
    {
        const auto path = Resolve("[FileTruncate] Can't get volume dos name", n.volumeName, n.path);
        if (!path) {
            return StatusReply<PacketReply>(Win32::InternalError);
        }
        VARDENO_TRACE_V(L"[FileTruncate] path %s pid 0x%I64x size 0x%I64x type %u\n", Wide(*path), n.id, n.newSize,
                        n.truncateType);
        if (auto callback = Pick(L"FileTruncate", n.modifier, n.id, callbacks_.onFileTruncate,
                                 callbacks_.onConnectionFileTruncate)) {
            const VardenoDataRange pastRange = ClientRange(n.pastRange, false);
            callback(path->c_str(), n.id, n.newSize, n.truncateType, &pastRange, n.operationFlags);
        }
        return StatusReply<PacketReply>(Win32::Success);
    }

    // This kind is reported by process id alone and has a single slot, so Pick is not involved.
    // The trace line with the ranges is written only when a callback is set.
    Reply operator()(const MappedFileChangeNotification& n)
    {
        const auto path = Resolve("[MappedFileChange] Can't get volume dos name", n.volumeName, n.path);
        if (!path) {
            return StatusReply<PacketReply>(Win32::InternalError);
        }
        VARDENO_TRACE_V(L"[MappedFileChange] %s pid 0x%I64x\n", Wide(*path), n.processId);
        if (callbacks_.onMappedFileChange != nullptr) {
            VARDENO_TRACE_V(L"[MappedFileChange] Change 0x%I64x size 0x%x, past range 0x%I64x 0x%x\n",
                            n.change.offset, n.change.size, n.pastRange.offset, n.pastRange.size);
            const VardenoDataRange change = ClientRange(n.change, true);
            const VardenoDataRange pastRange = ClientRange(n.pastRange, false);
            callbacks_.onMappedFileChange(path->c_str(), n.processId, &change, &pastRange, n.operationFlags);
        }
        VARDENO_TRACE_V(L"[MappedFileChange] %s result 0x%x\n", Wide(*path), Win32::Success);
        return StatusReply<PacketReply>(Win32::Success);
    }

    // Both names are resolved against the one volume name in the packet. If either fails the
    // callback is skipped, so the client never sees half a rename.
    Reply operator()(const FileRenameNotification& n)
    {
        const auto oldPath = Resolve("[FileRename] failed to resolved old filename", n.volumeName, n.oldPath);
        if (!oldPath) {
            return StatusReply<PacketReply>(Win32::InternalError);
        }
        const auto newPath = Resolve("[FileRename] failed to resolve new filename", n.volumeName, n.newPath);
        if (!newPath) {
            return StatusReply<PacketReply>(Win32::InternalError);
        }
        if (auto callback = Pick(L"FileRename", n.modifier, n.id, callbacks_.onFileRename,
                                 callbacks_.onConnectionFileRename)) {
            // The new path comes first and the old one second, the reverse of the trace line
            // below. Renaming a.txt to b.txt passes b.txt, then a.txt.
            callback(newPath->c_str(), oldPath->c_str(), n.id, n.operationFlags);
        }
        VARDENO_TRACE_V(L"[FileRename] id 0x%I64x, \"%s\" -> \"%s\", result 0x%x\n", n.id, Wide(*oldPath),
                        Wide(*newPath), Win32::Success);
        return StatusReply<PacketReply>(Win32::Success);
    }

    // As with a rename, both names share one volume and both must resolve. The callback takes the
    // destination before the source, while the trace shows source, then destination.
    Reply operator()(const FileReplaceNotification& n)
    {
        const auto source = Resolve("[FileReplace] failed to resolve source filename", n.volumeName, n.sourcePath);
        if (!source) {
            return StatusReply<PacketReply>(Win32::InternalError);
        }
        const auto destination =
            Resolve("[FileReplace] failed to resolve destination filename", n.volumeName, n.destinationPath);
        if (!destination) {
            return StatusReply<PacketReply>(Win32::InternalError);
        }
        VARDENO_TRACE_V(L"[FileReplace] \"%s\" -> \"%s\", pid 0x%I64x, full read %d\n", Wide(*source),
                        Wide(*destination), n.id, n.fullRead);
        if (auto callback = Pick(L"FileReplace", n.modifier, n.id, callbacks_.onFileReplace,
                                 callbacks_.onConnectionFileReplace)) {
            const VardenoDataRange pastRange = ClientRange(n.pastRange, false);
            callback(destination->c_str(), source->c_str(), n.id, &pastRange, n.fullRead, n.operationFlags);
        }
        return StatusReply<PacketReply>(Win32::Success);
    }

    // Calls ConvertToDosPath directly rather than through Resolve, because it traces an error
    // number and treats its two paths differently: the first must resolve, the second need not.
    Reply operator()(const FileRestoreNotification& n)
    {
        Common::Error status;
        const std::u16string path = ConvertToDosPath(n.volumeName, n.path, status);
        if (!status.IsEmpty()) {
            VARDENO_TRACE_E("[FileRestore] failed to resolve dos name for modified filename, error 0x%x\n",
                            ErrorNumberOf(status));
            return StatusReply<PacketReply>(Win32::InternalError);
        }
        // The restored file has its own volume name, so it may lie on another volume. status is
        // still empty at this point, since the check above returned otherwise.
        const std::u16string restoredPath = ConvertToDosPath(n.restoredVolumeName, n.restoredPath, status);
        // Only a warning: the callback still runs and gets whatever text the conversion returned
        // for the restored path.
        if (!status.IsEmpty()) {
            VARDENO_TRACE_W("[FileRestore] failed to resolve dos name for modified filename, error 0x%x\n",
                            ErrorNumberOf(status));
        }
        // n.result is the outcome of the restore as the driver reports it. It goes to the client
        // and the trace, while the reply's status stays Success.
        if (callbacks_.onFileRestore != nullptr) {
            callbacks_.onFileRestore(path.c_str(), restoredPath.c_str(), n.processId, n.result);
        }
        VARDENO_TRACE_V(L"[FileRestore] \"%s\" -> \"%s\", result 0x%x\n", Wide(path), Wide(restoredPath), n.result);
        return StatusReply<PacketReply>(Win32::Success);
    }

    // No path is involved, so nothing can fail before the callback; the target is a process id.
    Reply operator()(const ProcessAccessNotification& n)
    {
        return HandleAccess("ProcessAccess", "TargetPid", n.processId, n.targetProcessId, n.desiredAccess,
                            callbacks_.onProcessAccess);
    }

    // The same exchange as for a process, except that the target is a thread id. The first id is
    // again that of the requesting process.
    Reply operator()(const ThreadAccessNotification& n)
    {
        return HandleAccess("ThreadAccess", "TargetTid", n.processId, n.targetThreadId, n.desiredAccess,
                            callbacks_.onThreadAccess);
    }

    // Unlike the reporting kinds, this one asks for a verdict. Its failure reply is therefore a
    // PacketFileAccessReply too, and a path that does not resolve is answered without a trace
    // line.
    Reply operator()(const FileAccessNotification& n)
    {
        Common::Error status;
        const std::u16string path = ConvertToDosPath(n.volumeName, n.path, status);
        if (!status.IsEmpty()) {
            return StatusReply<PacketFileAccessReply>(Win32::InternalError);
        }
        VARDENO_TRACE_V(L"[FileAccess] notification received: ProcessId(0x%I64x), File(\"%s\"), DesiredAccess(0x%08X)\n",
                        n.processId, Wide(path), n.desiredAccess);
        // Both values are in/out arguments. With no callback the request goes back unchanged and
        // allowed; a callback that turns access 0x3 into 0x1 makes the reply grant 0x1.
        std::uint32_t access = n.desiredAccess;
        std::uint32_t decision = kDecisionAllow;
        if (callbacks_.onFileAccess != nullptr) {
            callbacks_.onFileAccess(path.c_str(), n.processId, &access, n.disposition, &decision);
        }
        auto reply = MakeReply<PacketFileAccessReply>();
        reply->GetWritablePayload().GrantedAccess.Set(access);
        reply->GetWritablePayload().Decision.Set(decision);
        VARDENO_TRACE_V(L"[FileAccess] operation status: ProcessId(0x%I64x), File(\"%s\"), GrantedAccess(0x%08X), "
                        L"Decision(%s)\n",
                        n.processId, Wide(path), access, FileAccessDecisionName(decision));
        return reply;
    }

    // Creating and opening a key differ only in the slot and the trace text, so both share
    // RegistryKeyOpen.
    Reply operator()(const RegistryKeyCreateNotification& n)
    {
        return RegistryKeyOpen(n, L"RegistryKeyCreate", callbacks_.onRegistryKeyCreate);
    }

    Reply operator()(const RegistryKeyOpenNotification& n)
    {
        return RegistryKeyOpen(n, L"RegistryKeyOpen", callbacks_.onRegistryKeyOpen);
    }

    // A key outside the known roots is answered with InternalError in the registry reply layout,
    // without asking the client. Otherwise the callback can overwrite the initial allow, and the
    // final value is sent back.
    Reply operator()(const RegistryKeyDeleteNotification& n)
    {
        const auto key = ClientKey(n.keyPath);
        if (!key) {
            return StatusReply<PacketRegistryAccessReply>(Win32::InternalError);
        }
        VARDENO_TRACE_V(L"[RegistryKeyDelete] notification received: ProcessId(0x%I64x), Key(\"%s\")\n", n.processId,
                        Wide(*key));
        std::uint32_t decision = kDecisionAllow;
        if (callbacks_.onRegistryKeyDelete != nullptr) {
            callbacks_.onRegistryKeyDelete(key->c_str(), n.processId, &decision);
        }
        VARDENO_TRACE_V(L"[RegistryKeyDelete] operation status: ProcessId(0x%I64x), Key(\"%s\"), Decision(%s)\n",
                        n.processId, Wide(*key), AllowedName(decision));
        return DecisionReply<PacketRegistryAccessReply>(decision);
    }

    Reply operator()(const RegistryKeyRenameNotification& n)
    {
        const auto key = ClientKey(n.keyPath);
        if (!key) {
            return StatusReply<PacketRegistryAccessReply>(Win32::InternalError);
        }
        // The client gets the new name in upper case, in the callback as well as in the trace.
        // UpperCaseUnits works on its own copy, so the notification is left as decoded.
        const std::u16string newName = UpperCaseUnits(n.newName);
        VARDENO_TRACE_V(L"[RegistryKeyRename] notification received: ProcessId(0x%I64x), Key(\"%s\"), NewName(\"%s\")\n",
                        n.processId, Wide(*key), Wide(newName));
        std::uint32_t decision = kDecisionAllow;
        if (callbacks_.onRegistryKeyRename != nullptr) {
            callbacks_.onRegistryKeyRename(key->c_str(), newName.c_str(), n.processId, &decision);
        }
        VARDENO_TRACE_V(L"[RegistryKeyRename] operation status: ProcessId(0x%I64x), Key(\"%s\"), Decision(%s)\n",
                        n.processId, Wide(*key), AllowedName(decision));
        return DecisionReply<PacketRegistryAccessReply>(decision);
    }

    // Asks about a value write. Only the key path is converted; the value name is passed exactly
    // as decoded.
    Reply operator()(const RegistryKeySetValueNotification& n)
    {
        const auto key = ClientKey(n.keyPath);
        if (!key) {
            return StatusReply<PacketRegistryAccessReply>(Win32::InternalError);
        }
        VARDENO_TRACE_V(L"[RegistryKeySetValue] notification received: ProcessId(0x%I64x), Key(\"%s\"), "
                        L"ValueName(\"%s\"), Type(%u), DataSize(0x%x)\n",
                        n.processId, Wide(*key), Wide(n.valueName), n.valueType, n.dataSize);
        std::uint32_t decision = kDecisionAllow;
        if (callbacks_.onRegistryKeySetValue != nullptr) {
            // The value's bytes are not handed over: the data pointer is null even when dataSize
            // is not 0, so a callback must not take the size as a promise of readable data.
            callbacks_.onRegistryKeySetValue(key->c_str(), n.valueName.c_str(), n.processId, n.valueType, nullptr,
                                             n.dataSize, &decision);
        }
        VARDENO_TRACE_V(L"[RegistryKeySetValue] operation status: ProcessId(0x%I64x), Key(\"%s\"), ValueName(\"%s\"), "
                        L"Decision(%s)\n",
                        n.processId, Wide(*key), Wide(n.valueName), AllowedName(decision));
        return DecisionReply<PacketRegistryAccessReply>(decision);
    }

    // Follows the value write, without type, size or data: the callback gets key, value name and
    // process id, and answers through decision.
    Reply operator()(const RegistryKeyDeleteValueNotification& n)
    {
        const auto key = ClientKey(n.keyPath);
        if (!key) {
            return StatusReply<PacketRegistryAccessReply>(Win32::InternalError);
        }
        VARDENO_TRACE_V(L"[RegistryKeyDeleteValue] notification received: ProcessId(0x%I64x), Key(\"%s\"), "
                        L"ValueName(\"%s\")\n",
                        n.processId, Wide(*key), Wide(n.valueName));
        std::uint32_t decision = kDecisionAllow;
        if (callbacks_.onRegistryKeyDeleteValue != nullptr) {
            callbacks_.onRegistryKeyDeleteValue(key->c_str(), n.valueName.c_str(), n.processId, &decision);
        }
        VARDENO_TRACE_V(L"[RegistryKeyDeleteValue] operation status: ProcessId(0x%I64x), Key(\"%s\"), "
                        L"ValueName(\"%s\"), Decision(%s)\n",
                        n.processId, Wide(*key), Wide(n.valueName), AllowedName(decision));
        return DecisionReply<PacketRegistryAccessReply>(decision);
    }

    // The drive name needs no conversion, so this kind has no failure reply. DiskWrite runs the
    // callback and the final decision is traced before it is sent.
    Reply operator()(const PhysicalDiskAccessNotification& n)
    {
        const std::uint32_t decision = DiskWrite(n, callbacks_.onPhysicalDiskAccess);
        VARDENO_TRACE_V(L"[PhysicalDiskAccess] operation status: ProcessId(0x%I64x), Drive(\"%s\"), Decision(%s)\n",
                        n.processId, Wide(n.driveName), AllowedName(decision));
        return DecisionReply<PacketPhysicalDiskWriteReply>(decision);
    }

    // Shares DiskWrite with the plain disk access but has its own slot and its own reply payload
    // type, which must not be swapped.
    Reply operator()(const PhysicalDiskScsiAccessNotification& n)
    {
        const std::uint32_t decision = DiskWrite(n, callbacks_.onPhysicalDiskScsiAccess);
        VARDENO_TRACE_V(L"[PhysicalDiskScsiAccess] operation status: ProcessId(0x%I64x), Drive(\"%s\"), Decision(%s)\n",
                        n.processId, Wide(n.driveName), AllowedName(decision));
        return DecisionReply<PacketPhysicalDiskScsiWriteReply>(decision);
    }

    // The volume name goes to the client as received, with no DOS path conversion. The answer uses
    // the same payload type as a physical disk access.
    Reply operator()(const DirectVolumeWriteNotification& n)
    {
        std::uint32_t decision = kDecisionAllow;
        if (callbacks_.onDirectVolumeWrite != nullptr) {
            callbacks_.onDirectVolumeWrite(n.volumeName.c_str(), n.processId, n.offset, n.size, n.operationFlags,
                                           &decision);
        }
        VARDENO_TRACE_V(L"[DirectVolumeWrite] ProcessId(0x%I64x), Volume(\"%s\"), Offset(0x%I64x), Size(0x%x), "
                        L"Decision(%s)\n",
                        n.processId, Wide(n.volumeName), n.offset, n.size, AllowedName(decision));
        return DecisionReply<PacketPhysicalDiskWriteReply>(decision);
    }

    // Creation and exit share one callback slot; the event value is what tells the client which of
    // the two happened. It is passed by address, but nothing reads it after the call.
    Reply operator()(const ProcessCreateNotification& n)
    {
        VARDENO_TRACE_V("[ProcessCreate] ID: 0x%I64x, parent ID: 0x%I64x\n", n.processId, n.parentProcessId);
        std::uint32_t event = VARDENO_PROCESS_CREATED;
        if (callbacks_.onProcessCreateDelete != nullptr) {
            callbacks_.onProcessCreateDelete(n.processId, n.parentProcessId, &event);
        }
        VARDENO_TRACE_V("[ProcessCreate] result 0x%x\n", Win32::Success);
        return StatusReply<PacketReply>(Win32::Success);
    }

    Reply operator()(const ProcessDeleteNotification& n)
    {
        VARDENO_TRACE_V("[ProcessDelete] 0x%I64x\n", n.processId);
        std::uint32_t event = VARDENO_PROCESS_EXITED;
        if (callbacks_.onProcessCreateDelete != nullptr) {
            // An exit carries no parent id, so 0 is passed in its place.
            callbacks_.onProcessCreateDelete(n.processId, 0, &event);
        }
        VARDENO_TRACE_V("[ProcessDelete] result 0x%x\n", Win32::Success);
        return StatusReply<PacketReply>(Win32::Success);
    }

    // Purely a report: ids and flags are passed by value, so the callback has no way to influence
    // the reply.
    Reply operator()(const RemoteThreadCreateNotification& n)
    {
        VARDENO_TRACE_T("[RemoteThreadCreate] SourceProcessId(0x%I64x), TargetProcessId(0x%I64x), ThreadId(0x%x), "
                        "Flags(0x%x)\n",
                        n.sourceProcessId, n.targetProcessId, n.threadId, n.flags);
        if (callbacks_.onRemoteThreadCreate != nullptr) {
            callbacks_.onRemoteThreadCreate(n.sourceProcessId, n.targetProcessId, n.threadId, n.flags);
        }
        return StatusReply<PacketReply>(Win32::Success);
    }

    // The trace shows the anomaly as it was decoded, before the client has had a chance to change
    // it. Numbers outside the name tables are printed as unknown instead of being used as an
    // index.
    Reply operator()(const StackTraceInfoNotification& n)
    {
        VARDENO_TRACE_V("[StackTraceInfo] version: %d, frames: %d, PID: %d, TID: %d, context: %s, operation: %s, "
                        "anomaly: %s\n",
                        n.version, n.frameCount, n.processId, n.threadId,
                        NameOf(Dll::Api::kArchitectureNames, n.architecture),
                        NameOf(Dll::Api::kOperationNames, n.operation), NameOf(Dll::Api::kAnomalyNames, n.anomaly));
        // The client sees the record in the receive buffer and may clear its anomaly.
        auto* record = reinterpret_cast<VardenoStackTraceInfo*>(payload_);
        if (callbacks_.onStackTraceInfo != nullptr) {
            callbacks_.onStackTraceInfo(n.processId, record);
        }
        // The anomaly is read again from the buffer after the callback, because n.anomaly is a
        // copy made during decoding and would miss a change. If the client clears it to a value
        // IsAnomalous rejects, the reply carries 0 instead of 1.
        const auto& head = *reinterpret_cast<const Dll::Api::StackTraceInfo*>(payload_);
        auto reply = MakeReply<PacketStackTraceInfoReply>();
        reply->GetWritablePayload().Anomalous.Set(Dll::Api::IsAnomalous(head.Anomaly.Get()) ? 1 : 0);
        VARDENO_TRACE_V("[StackTraceInfo] result 0x%x\n", Win32::Success);
        return reply;
    }

private:
    // Shared course of FileRead and FileCreate. It is a template because the two have different
    // notification types; both slots must have the same callback type for Callback to be deduced.
    template <class Notification, class Callback>
    Reply FileOpen(const Notification& n, const wchar_t* kind, const char* failureLine, Callback local,
                   Callback connection)
    {
        const auto path = Resolve(failureLine, n.volumeName, n.path);
        if (!path) {
            return StatusReply<PacketReply>(Win32::InternalError);
        }
        VARDENO_TRACE_V(L"[%s] %s, modifier: %u, pid/cid 0x%I64x\n", kind, Wide(*path), n.modifier, n.id);
        if (auto callback = Pick(kind, n.modifier, n.id, local, connection)) {
            callback(path->c_str(), n.id, n.operationFlags);
        }
        // The string view makes this a comparison of characters; comparing the two pointers would
        // depend on where the literals are stored. The two lines differ only in a comma.
        if (kind == std::wstring_view(L"FileCreate")) {
            VARDENO_TRACE_V(L"[FileCreate] %s, result 0x%x\n", Wide(*path), Win32::Success);
        } else {
            VARDENO_TRACE_V(L"[%s] %s result 0x%x\n", kind, Wide(*path), Win32::Success);
        }
        return StatusReply<PacketReply>(Win32::Success);
    }

    // Shared course of key creation and key opening. desiredAccess is passed by value, so the
    // client can allow or refuse the request but cannot narrow the access, as it can for files and
    // handles.
    Reply RegistryKeyOpen(const RegistryKeyCreateOpenNotification& n, const wchar_t* kind,
                          VardenoRegistryKeyOpenCallback callback)
    {
        const auto key = ClientKey(n.keyPath);
        if (!key) {
            return StatusReply<PacketRegistryAccessReply>(Win32::InternalError);
        }
        VARDENO_TRACE_V(L"[%s] notification received: ProcessId(0x%I64x), Key(\"%s\"), DesiredAccess(0x%08X)\n", kind,
                        n.processId, Wide(*key), n.desiredAccess);
        std::uint32_t decision = kDecisionAllow;
        if (callback != nullptr) {
            callback(key->c_str(), n.processId, n.desiredAccess, &decision);
        }
        VARDENO_TRACE_V(L"[%s] operation status: ProcessId(0x%I64x), Key(\"%s\"), Decision(%s)\n", kind, n.processId,
                        Wide(*key), AllowedName(decision));
        return DecisionReply<PacketRegistryAccessReply>(decision);
    }

    // ProcessAccess and ThreadAccess: the granted access starts as the desired one.
    static Reply HandleAccess(const char* kind, const char* targetName, std::uint64_t processId, std::uint32_t target,
                              std::uint32_t desired, VardenoHandleAccessCallback callback)
    {
        // The callback gets the desired mask by value and this copy by address. With desired 0x1F
        // and bit 0x10 cleared by the callback, the reply grants 0x0F. No separate decision exists
        // here, so a client restricts a handle by removing bits.
        std::uint32_t granted = desired;
        VARDENO_TRACE_V("[%s] notification received: ProcessId(0x%I64x), %s(0x%x), DesiredAccess(0x%08X)\n", kind,
                        processId, targetName, target, desired);
        if (callback != nullptr) {
            callback(processId, target, desired, &granted);
        }
        VARDENO_TRACE_V("[%s] access rights modified: ProcessId(0x%I64x), %s(0x%x), GrantedAccess(0x%08X)\n", kind,
                        processId, targetName, target, granted);
        auto reply = MakeReply<PacketAccessReply>();
        reply->GetWritablePayload().GrantedAccess.Set(granted);
        return reply;
    }

    // Runs the callback for both physical disk kinds and returns the decision, leaving trace and
    // reply to the caller since those differ. With no callback the result is kDecisionAllow.
    static std::uint32_t DiskWrite(const DiskWriteNotification& n, VardenoDiskWriteCallback callback)
    {
        std::uint32_t decision = kDecisionAllow;
        if (callback != nullptr) {
            callback(n.driveName.c_str(), n.processId, n.offset, n.size, n.operationFlags, &decision);
        }
        return decision;
    }

    // The counterpart of StatusReply for a question the client could answer. It sets only Decision
    // and sends the value as the callback left it, without mapping it to a known one.
    template <class ReplyPayload>
    static Reply DecisionReply(std::uint32_t decision)
    {
        auto reply = MakeReply<ReplyPayload>();
        reply->GetWritablePayload().Decision.Set(decision);
        return reply;
    }

    // A reference, not a copy: the session parameters have to stay in place until the visit is
    // over.
    const VardenoSessionParameters& callbacks_;
    // Start of the payload in the receive buffer, just behind the packet header. It is writable
    // because the stack-trace callback may edit the record in place.
    std::byte* payload_;
};

}  // namespace

// The entry point for one packet. A null result means that there is nothing to send back, so the
// caller must test for it. packet has to be the writable receive buffer and must stay valid until
// this returns, as the decoded ranges may point into it.
std::unique_ptr<PacketInterface> DispatchNotification(const VardenoSessionParameters& callbacks,
                                                      std::span<std::byte> packet)
{
    DecodedPacket decoded = DecodePacket(packet);
    // Traced before the error is looked at, so rejected packets show up too. After a header error
    // type and dataSize are both still 0.
    VARDENO_TRACE_V("Handling packet %d dataSize 0x%x, thread 0x%x\n", decoded.type, decoded.dataSize,
                    static_cast<std::uint32_t>(::gettid()));
    switch (decoded.error) {
    case PacketError::None:
        break;
    // The header was sound but the type has no layout, so the sender gets a general reply with an
    // error status instead of silence.
    case PacketError::UnknownType:
        return StatusReply<PacketReply>(Win32::InvalidFunction);
    // Answered in the stack-trace reply layout, because the type is known even though its record
    // is not usable.
    case PacketError::InvalidStackTrace:
        return StatusReply<PacketStackTraceInfoReply>(Win32::InvalidParameter);
    // Covers the three header errors: an empty body, a size that does not fit and a wrong magic.
    // Without a valid header there is no packet to answer.
    default:
        return nullptr;
    }
    // The addition stays within the buffer: CheckPacketHeader has already refused bodies shorter
    // than the header.
    Dispatcher dispatcher(callbacks, packet.data() + kPacketHeaderSize);
    // error is None here, so notification holds a value. decoded has to live until the visit ends,
    // because ranges may point into its own padded copy of a short body.
    return std::visit(dispatcher, *decoded.notification);
}

}  // namespace Morvane::Kernel::Vardeno::Dll
