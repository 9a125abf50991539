// The file, disk and volume callbacks of the driver (DriverCallbacks.h).

#include "common/logging/Logger.h"
#include "protection/monitor/windows/AccessMaskText.h"
#include "protection/monitor/windows/CallbackSupport.h"
#include "protection/monitor/windows/DriverCallbacks.h"

#include <sstream>

namespace Morvane::Dravik::Tervalis::Protection::Windows::DriverCallbacks {

namespace {

using namespace CallbackSupport;

// Only the low four bits of the driver's flags word are used, so 0x13 is handled as 0x3. Context
// and FlagsText both apply this mask, which keeps the flags a handler receives in step with the
// ones in the log.
constexpr std::uint32_t ContextBits = 0xF;
// The answers written through a callback's decision pointer. The disk and volume writes answer
// with the first two; Restricted is given by OnFileAccess alone, together with a changed access
// mask.
constexpr std::uint32_t Disallowed = 0;
constexpr std::uint32_t Allowed = 1;
constexpr std::uint32_t Restricted = 2;

// The rights a restricted open loses: FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_WRITE_EA,
// FILE_WRITE_ATTRIBUTES and DELETE.
constexpr std::uint32_t RestrictedRights = 0x2 | 0x4 | 0x10 | 0x100 | 0x10000;
// DELETE, WRITE_DAC, WRITE_OWNER, FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_WRITE_EA,
// FILE_DELETE_CHILD and FILE_WRITE_ATTRIBUTES: a delete-only open asks only DELETE of them.
constexpr std::uint32_t ChangingRights = 0xD0156;
// OnFileAccess compares this with the request masked by ChangingRights, so it has to stay one of
// the bits in that mask; otherwise the delete-only test could never be true.
constexpr std::uint32_t Delete = 0x10000;

// The mask is applied before FromValue, so the higher bits of the driver's word never reach the
// conversion.
FileIOContextFlags Context(std::uint32_t flags)
{
    return FileIOContextFlags::FromValue(flags & ContextBits);
}

std::string FlagsText(std::uint32_t flags)
{
    return FileIOContextToString(flags & ContextBits);
}

// Runs the body with the monitor's file monitor and the connection's record from the driver.
template <class Body>
void WithConnection(const char* callback, std::uint64_t connectionId, Body&& body) noexcept
{
    // The record is fetched anew for every event, which includes the account and host name
    // look-ups, so a callback can wait on them before its body starts. This function is noexcept:
    // an exception that got past WithMonitor would end the process.
    WithMonitor(callback, [&](Monitor& monitor) {
        const auto connection = Monitor::LookupConnectionInformation(monitor.Api(), connectionId);
        // The look-up has already logged the driver's error. Without a record there is no actor to
        // name, so the event is dropped with no line of its own and no handler call.
        if (!connection) {
            return;
        }
        // The body gets a reference to a record that lives in this frame, so it must copy whatever
        // it wants to keep after it returns.
        body(monitor, *connection);
    });
}

// " to \"path\" (previous data = ADDRESS) with operation flags [ ... ]" after "<verb> N bytes at M".
void WriteChangeTail(std::ostream& line, const char* target, const std::wstring& path, const VardenoDataRange* previous,
                     std::uint32_t flags)
{
    // The target has to end with the opening quote, because only the closing one is written here:
    // a target of "the mapping of \"" is followed directly by the escaped path.
    line << " to " << target << Escaped(path) << "\" (previous data = " << Address(previous)
         << ") with operation flags " << FlagsText(flags);
}

// Shared by OnFileWrite and OnMappedFileChange. It logs the change first and then passes both data
// ranges to the handler; mapped alters only the wording and the flag the handler gets. There is no
// decision pointer, so a write is reported here and cannot be refused.
void Write(const char* callback, const char16_t* path, std::uint64_t processId, const VardenoDataRange* change,
           const VardenoDataRange* previous, std::uint32_t flags, bool mapped) noexcept
{
    WithProcess(callback, processId, [&](Monitor& monitor, const ProcessInfo& process) {
        const std::wstring file = Text(path);
        // WriteChangeTail needs a std::ostream, so the tail is built as a string by a lambda that
        // is called on the spot. That keeps the whole report in one log statement, and the
        // captured references are still valid when it runs.
        LOG_INFO << "[driver] Process " << Announced{process} << " is changing " << Size(change) << " bytes at "
                 << Offset(change) << [&] {
                        std::ostringstream tail;
                        WriteChangeTail(tail, mapped ? "the mapping of \"" : "\"", file, previous, flags);
                        return tail.str();
                    }();
        auto& handler = monitor.GetFileMonitor().fileWriteHandler;
        if (handler) {
            // The previous data goes before the change, the reverse of this function's own
            // parameters. Both ranges have the same type, so a swapped pair would compile and hand
            // the handler old bytes as new ones.
            handler(file, process, Bytes(previous), Offset(previous), Bytes(change), Offset(change), mapped,
                    Context(flags));
        }
    });
}

// " is overwriting ..." and " is truncating ..." after the actor, shared by both actors.
std::string OverwriteText(const std::wstring& path, const VardenoDataRange* previous, std::uint32_t flags)
{
    // The text starts with a space because it is appended straight after the actor, be it a
    // process or a connection. Size and offset are those of the previous data, as an overwrite
    // report carries no range for the new data.
    std::ostringstream line;
    line << " is overwriting " << Size(previous) << " bytes at " << Offset(previous);
    WriteChangeTail(line, "\"", path, previous, flags);
    return line.str();
}

// The byte count is that of the previous data range and is not worked out from newSize: a range of
// 300 bytes at 100 with a new size of 100 is logged as truncating 300 bytes at 100, new file size
// of 100.
std::string TruncateText(const std::wstring& path, std::uint64_t newSize, std::int32_t type,
                         const VardenoDataRange* previous, std::uint32_t flags)
{
    std::ostringstream line;
    line << " is truncating " << Size(previous) << " bytes at " << Offset(previous);
    WriteChangeTail(line, "\"", path, previous, flags);
    line << ", new file size of " << newSize << ", truncate type of " << TruncateTypeToString(type);
    return line.str();
}

// Only the replaced path appears in the text; the callers give the replacing path to the handler
// alone. The optional phrase brings its own trailing space, so the spacing is right with or
// without it.
std::string ReplaceText(const std::wstring& replaced, const VardenoDataRange* previous, bool fullyRead,
                        std::uint32_t flags)
{
    std::ostringstream line;
    line << " is replacing \"" << Escaped(replaced) << "\" " << (fullyRead ? "after fully reading it " : "")
         << "(previous data = " << Address(previous) << ") with operation flags " << FlagsText(flags);
    return line.str();
}

// Takes the old path first, while the driver's rename callbacks receive the new one first. Both
// have the same type, so the compiler would not notice a mix-up.
std::string RenameText(const std::wstring& oldPath, const std::wstring& newPath, std::uint32_t flags)
{
    std::ostringstream line;
    line << " is renaming \"" << Escaped(oldPath) << "\" to \"" << Escaped(newPath) << "\" with operation flags "
         << FlagsText(flags);
    return line.str();
}

// The path between quotes as the decision lines write it.
std::string QuotedPath(const std::wstring& path)
{
    // WriteQuotedPath adds the quotes itself, so callers must not put any around the result,
    // unlike Escaped, which they place between quotes of their own.
    std::ostringstream quoted;
    Monitor::WriteQuotedPath(quoted, path);
    return quoted.str();
}

// The wording that sets the disk and volume callbacks apart. DiskWrite puts the numbers directly
// between these pieces, so each one carries its own spaces: size 512 at 4096 reads "is trying to
// physically write 512 bytes at 4096".
struct DiskWriteTexts {
    const char* announcement;  // "is trying to physically write "
    const char* at;            // " bytes at " or " bytes at sector "
    const char* refusal;       // "prevented from physically writing "
    const char* allowance;     // "allowed to physically write "
};

using DiskWriteHandler = std::function<bool(const std::wstring&, const ProcessInfo&, std::uint64_t, std::uint64_t,
                                            const FileIOContextFlags&)>;

// The common path of the three raw write callbacks. The member pointer selects which handler of
// the file monitor is asked, and position is passed on unconverted, as a byte offset or a sector
// number depending on the caller. The write is refused only when a handler is set, the process is
// not a service process and the handler returns false.
void DiskWrite(const char* callback, const DiskWriteTexts& texts, DiskWriteHandler FileEventHandlers::*member,
               const char16_t* device, std::uint64_t processId, std::uint64_t position, std::uint32_t size,
               std::uint32_t flags, std::uint32_t* decision) noexcept
{
    // With nowhere to put an answer the event is left out altogether: no log line and no handler
    // call.
    if (decision == nullptr) {
        return;
    }
    *decision = Allowed;
    // The decision is already Allowed here, so the driver finds a defined answer even if the body
    // never runs. The last callable sets the same answer again, over anything the body may have
    // written.
    WithProcess(
        callback, processId,
        [&](Monitor& monitor, const ProcessInfo& process) {
            const std::wstring path = Text(device);
            // Logged before the handler is asked, so the attempt is on record whatever the
            // outcome, for service processes too.
            LOG_INFO << "[driver] Process " << Announced{process} << ' ' << texts.announcement << size << texts.at
                     << position << " to \"" << Escaped(path) << "\" with operation flags " << FlagsText(flags);
            const auto& handler = monitor.GetFileMonitor().*member;
            // The order of the tests matters: a service process is let through without asking the
            // handler, and an unset handler must be ruled out first because calling an empty
            // std::function throws.
            if (!IsServiceProcess(process) && handler &&
                !handler(path, process, position, std::uint64_t{size}, Context(flags))) {
                LOG_WARNING << Refused{process} << texts.refusal << size << texts.at << position << " to "
                            << QuotedPath(path);
                *decision = Disallowed;
                // Without this return the refusal would run on into the allowance below, which
                // sets the decision back to Allowed.
                return;
            }
            LOG_INFO << "Process " << Announced{process} << ' ' << texts.allowance << size << texts.at << position
                     << " to " << QuotedPath(path);
            *decision = Allowed;
        },
        [&] { *decision = Allowed; });
}

}  // namespace

void OnFileWrite(const char16_t* path, std::uint64_t processId, const VardenoDataRange* change,
                 const VardenoDataRange* previous, std::uint32_t flags) noexcept
{
    Write("OnFileWrite", path, processId, change, previous, flags, false);
}

// Takes the same path as OnFileWrite; the final true makes the log name the mapping and tells the
// handler that the change came through one.
void OnMappedFileChange(const char16_t* path, std::uint64_t processId, const VardenoDataRange* change,
                        const VardenoDataRange* previous, std::uint32_t flags) noexcept
{
    Write("OnMappedFileChange", path, processId, change, previous, flags, true);
}

void OnFileOverwrite(const char16_t* path, std::uint64_t processId, const VardenoDataRange* previous,
                     std::uint32_t flags) noexcept
{
    WithProcess("OnFileOverwrite", processId, [&](Monitor& monitor, const ProcessInfo& process) {
        const std::wstring file = Text(path);
        LOG_INFO << "[driver] Process " << Announced{process} << OverwriteText(file, previous, flags);
        // An unset handler is not an error: the event has been logged and ends there. The other
        // reporting callbacks follow the same pattern.
        if (auto& handler = monitor.GetFileMonitor().fileOverwriteHandler) {
            handler(file, process, Bytes(previous), Offset(previous), Context(flags));
        }
    });
}

void OnFileTruncate(const char16_t* path, std::uint64_t processId, std::uint64_t newSize, std::uint32_t truncateType,
                    const VardenoDataRange* previous, std::uint32_t flags) noexcept
{
    WithProcess("OnFileTruncate", processId, [&](Monitor& monitor, const ProcessInfo& process) {
        const std::wstring file = Text(path);
        // The type is read as signed for the log text and then widened with its sign for the
        // handler: 0xFFFFFFFF becomes -1 and arrives as 0xFFFFFFFFFFFFFFFF, where widening the
        // unsigned value directly would give 0x00000000FFFFFFFF.
        const auto type = static_cast<std::int32_t>(truncateType);
        LOG_INFO << "[driver] Process " << Announced{process} << TruncateText(file, newSize, type, previous, flags);
        if (auto& handler = monitor.GetFileMonitor().fileTruncateHandler) {
            // The driver's signed type, widened with its sign.
            handler(file, process, Bytes(previous), Offset(previous), newSize,
                    static_cast<std::uint64_t>(static_cast<std::int64_t>(type)), Context(flags));
        }
    });
}

// The unnamed parameter is neither logged nor passed on. fullyRead comes as a byte, and any value
// but zero counts as true.
void OnFileDelete(const char16_t* path, std::uint64_t processId, const VardenoDataRange* previous, std::uint32_t,
                  std::uint8_t fullyRead, std::uint32_t flags) noexcept
{
    WithProcess("OnFileDelete", processId, [&](Monitor& monitor, const ProcessInfo& process) {
        const std::wstring file = Text(path);
        LOG_INFO << "[driver] Process " << Announced{process} << " is deleting \"" << Escaped(file) << "\" "
                 << (fullyRead != 0 ? "after fully reading it " : "") << "(previous data = " << Address(previous)
                 << ") with operation flags " << FlagsText(flags);
        if (auto& handler = monitor.GetFileMonitor().fileDeleteHandler) {
            handler(file, process, Bytes(previous), Offset(previous), fullyRead != 0, Context(flags));
        }
    });
}

void OnFileReplace(const char16_t* replacedPath, const char16_t* replacingPath, std::uint64_t processId,
                   const VardenoDataRange* previous, std::uint8_t fullyRead, std::uint32_t flags) noexcept
{
    WithProcess("OnFileReplace", processId, [&](Monitor& monitor, const ProcessInfo& process) {
        const std::wstring replaced = Text(replacedPath);
        LOG_INFO << "[driver] Process " << Announced{process} << ReplaceText(replaced, previous, fullyRead != 0, flags);
        if (auto& handler = monitor.GetFileMonitor().fileReplaceHandler) {
            // The replacing path is converted only here, when a handler wants it, since the log
            // line names just the replaced file.
            handler(replaced, Text(replacingPath), process, Bytes(previous), Offset(previous), fullyRead != 0,
                    Context(flags));
        }
    });
}

// The driver gives the new path first; from and to put the pair in the old-then-new order that
// RenameText and the handler expect.
void OnFileRename(const char16_t* newPath, const char16_t* oldPath, std::uint64_t processId,
                  std::uint32_t flags) noexcept
{
    WithProcess("OnFileRename", processId, [&](Monitor& monitor, const ProcessInfo& process) {
        const std::wstring from = Text(oldPath);
        const std::wstring to = Text(newPath);
        LOG_INFO << "[driver] Process " << Announced{process} << RenameText(from, to, flags);
        if (auto& handler = monitor.GetFileMonitor().fileRenameHandler) {
            handler(from, to, process, Context(flags));
        }
    });
}

// A creation has no earlier data to report, so the handler gets just the path, the process and the
// flags.
void OnFileCreate(const char16_t* path, std::uint64_t processId, std::uint32_t flags) noexcept
{
    WithProcess("OnFileCreate", processId, [&](Monitor& monitor, const ProcessInfo& process) {
        const std::wstring file = Text(path);
        LOG_INFO << "[driver] Process " << Announced{process} << " is creating file \"" << Escaped(file)
                 << "\" with operation flags " << FlagsText(flags);
        if (auto& handler = monitor.GetFileMonitor().fileCreateHandler) {
            handler(file, process, Context(flags));
        }
    });
}

// The counterpart of Write for a change made over a network connection. The actor is the record
// from WithConnection instead of a process, and the handler has no mapped flag.
void OnConnectionFileWrite(const char16_t* path, std::uint64_t connectionId, const VardenoDataRange* change,
                           const VardenoDataRange* previous, std::uint32_t flags) noexcept
{
    WithConnection("OnConnectionFileWrite", connectionId, [&](Monitor& monitor, const ConnectionInfo& connection) {
        const std::wstring file = Text(path);
        LOG_INFO << "[driver] Connection " << AnnouncedConnection{connection} << " is changing " << Size(change)
                 << " bytes at " << Offset(change) << [&] {
                        std::ostringstream tail;
                        WriteChangeTail(tail, "\"", file, previous, flags);
                        return tail.str();
                    }();
        if (auto& handler = monitor.GetFileMonitor().connectionFileWriteHandler) {
            handler(file, connection, Bytes(previous), Offset(previous), Bytes(change), Offset(change),
                    Context(flags));
        }
    });
}

// Shares OverwriteText with OnFileOverwrite, so the two log lines differ only in the actor in
// front.
void OnConnectionFileOverwrite(const char16_t* path, std::uint64_t connectionId, const VardenoDataRange* previous,
                               std::uint32_t flags) noexcept
{
    WithConnection("OnConnectionFileOverwrite", connectionId, [&](Monitor& monitor, const ConnectionInfo& connection) {
        const std::wstring file = Text(path);
        LOG_INFO << "[driver] Connection " << AnnouncedConnection{connection} << OverwriteText(file, previous, flags);
        if (auto& handler = monitor.GetFileMonitor().connectionFileOverwriteHandler) {
            handler(file, connection, Bytes(previous), Offset(previous), Context(flags));
        }
    });
}

void OnConnectionFileTruncate(const char16_t* path, std::uint64_t connectionId, std::uint64_t newSize,
                              std::uint32_t truncateType, const VardenoDataRange* previous,
                              std::uint32_t flags) noexcept
{
    WithConnection("OnConnectionFileTruncate", connectionId, [&](Monitor& monitor, const ConnectionInfo& connection) {
        const std::wstring file = Text(path);
        const auto type = static_cast<std::int32_t>(truncateType);
        LOG_INFO << "[driver] Connection " << AnnouncedConnection{connection}
                 << TruncateText(file, newSize, type, previous, flags);
        if (auto& handler = monitor.GetFileMonitor().connectionFileTruncateHandler) {
            // This handler takes the type as an enumeration, while the process handler takes a
            // sign-extended integer. The cast checks nothing, so a value without an enumerator is
            // passed on as it is.
            handler(file, connection, Bytes(previous), Offset(previous), newSize,
                    static_cast<FileTruncateType>(truncateType), Context(flags));
        }
    });
}

void OnConnectionFileReplace(const char16_t* replacedPath, const char16_t* replacingPath, std::uint64_t connectionId,
                             const VardenoDataRange* previous, std::uint8_t fullyRead, std::uint32_t flags) noexcept
{
    WithConnection("OnConnectionFileReplace", connectionId, [&](Monitor& monitor, const ConnectionInfo& connection) {
        const std::wstring replaced = Text(replacedPath);
        LOG_INFO << "[driver] Connection " << AnnouncedConnection{connection}
                 << ReplaceText(replaced, previous, fullyRead != 0, flags);
        if (auto& handler = monitor.GetFileMonitor().connectionFileReplaceHandler) {
            handler(replaced, Text(replacingPath), connection, Bytes(previous), Offset(previous), fullyRead != 0,
                    Context(flags));
        }
    });
}

// The paths arrive new first here as well and are turned round before they are logged and handed
// over.
void OnConnectionFileRename(const char16_t* newPath, const char16_t* oldPath, std::uint64_t connectionId,
                            std::uint32_t flags) noexcept
{
    WithConnection("OnConnectionFileRename", connectionId, [&](Monitor& monitor, const ConnectionInfo& connection) {
        const std::wstring from = Text(oldPath);
        const std::wstring to = Text(newPath);
        LOG_INFO << "[driver] Connection " << AnnouncedConnection{connection} << RenameText(from, to, flags);
        if (auto& handler = monitor.GetFileMonitor().connectionFileRenameHandler) {
            handler(from, to, connection, Context(flags));
        }
    });
}

// Decides whether an open goes ahead as asked, goes ahead with fewer rights or is refused. The
// mask is both input and output: it is rewritten only along with a Restricted decision, so the two
// outputs have to be set together.
void OnFileAccess(const char16_t* path, std::uint64_t processId, std::uint32_t* accessMask, std::uint32_t disposition,
                  std::uint32_t* decision) noexcept
{
    // The mask is read at once and both pointers may be written later, so a missing one ends the
    // call before anything is logged or decided.
    if (accessMask == nullptr || decision == nullptr) {
        return;
    }
    // Kept apart from *accessMask because the body may overwrite that; the last callable uses this
    // copy to put the original request back.
    const std::uint32_t desired = *accessMask;
    *decision = Allowed;
    WithProcess(
        "OnFileAccess", processId,
        [&](Monitor& monitor, const ProcessInfo& process) {
            const std::wstring file = Text(path);
            LOG_INFO << "[driver] Process " << Announced{process} << " is trying to access path \"" << Escaped(file)
                     << "\" with access mask = " << FileAccessMaskToString(desired);
            // Supersede (0), overwrite (4) and overwrite-if (5) replace the file: they cannot be
            // restricted.
            const bool canBeRestricted = (disposition & ~0x5u) != 0 || disposition == 1;
            // Rights that change nothing are ignored: 0x110080 masks to 0x10000 and counts as
            // delete-only, while 0x10002 also asks to write data and does not.
            const bool deleteOnly = (desired & ChangingRights) == Delete;
            PathAccessVerdict verdict = PathAccessVerdict::Allow;
            if (!IsServiceProcess(process)) {
                // canBeRestricted goes by the disposition: masking out bits 0 and 2 leaves zero
                // for 0, 1, 4 and 5, and the second test lets 1 back in, so 1, 2 and 3 can be
                // restricted. Service processes skip this check and keep the initial Allow.
                verdict = monitor.GetFileMonitor().CheckPathAccess(file, process, canBeRestricted, deleteOnly);
            }
            const auto value = static_cast<std::uint32_t>(verdict);
            // Verdicts 2 and 3 lead to a restricted open only if the disposition permits one. For
            // a disposition such as 5 they fall through to the next test and the access is refused
            // outright.
            if ((value == 2 || value == 3) && canBeRestricted) {
                const std::uint32_t reduced = Monitor::RemoveAccessBits(desired, RestrictedRights);
                LOG_WARNING << Refused{process} << "restricted access to path \"" << Escaped(file)
                            << "\" with access mask = " << FileAccessMaskToString(reduced);
                *accessMask = reduced;
                *decision = Restricted;
                // Without this return the nonzero verdict would reach the refusal below, which
                // would replace Restricted with Disallowed.
                return;
            }
            if (value != 0) {
                LOG_WARNING << Refused{process} << "prevented from accessing path \"" << Escaped(file) << "\"";
                *decision = Disallowed;
                return;
            }
            LOG_INFO << "Process " << process << " granted access to path \"" << Escaped(file) << "\"";
            *decision = Allowed;
        },
        [&] {
            *accessMask = desired;
            *decision = Allowed;
        });
}

void OnPhysicalDiskWrite(const char16_t* device, std::uint64_t processId, std::uint64_t offset, std::uint32_t size,
                         std::uint32_t flags, std::uint32_t* decision) noexcept
{
    // The position of this callback is a byte offset, which the " bytes at " wording relies on.
    static constexpr DiskWriteTexts texts{"is trying to physically write ", " bytes at ",
                                          "prevented from physically writing ", "allowed to physically write "};
    DiskWrite("OnPhysicalDiskWrite", texts, &FileEventHandlers::physicalDiskWriteHandler, device, processId, offset,
              size, flags, decision);
}

void OnPhysicalDiskScsiWrite(const char16_t* device, std::uint64_t processId, std::uint64_t sector,
                             std::uint32_t size, std::uint32_t flags, std::uint32_t* decision) noexcept
{
    // Here the position is a sector number while the size is still in bytes. Neither is converted,
    // so the handler has to know the sector size if it wants a byte offset.
    static constexpr DiskWriteTexts texts{"is trying to physically (SCSI) write ", " bytes at sector ",
                                          "prevented from physically (SCSI) writing ",
                                          "allowed to physically (SCSI) write "};
    DiskWrite("OnPhysicalDiskScsiWrite", texts, &FileEventHandlers::physicalDiskScsiWriteHandler, device, processId,
              sector, size, flags, decision);
}

void OnDirectVolumeWrite(const char16_t* volume, std::uint64_t processId, std::uint64_t offset, std::uint32_t size,
                         std::uint32_t flags, std::uint32_t* decision) noexcept
{
    static constexpr DiskWriteTexts texts{"is trying to issue direct write ", " bytes at ",
                                          "prevented from direct write operation ",
                                          "allowed to perform direct write operation "};
    // The volume takes the place of the device path; the decision rules are those of the physical
    // disk writes.
    DiskWrite("OnDirectVolumeWrite", texts, &FileEventHandlers::directVolumeWriteHandler, volume, processId, offset,
              size, flags, decision);
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows::DriverCallbacks
