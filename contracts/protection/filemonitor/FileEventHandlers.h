#pragma once

// The file-event handlers through which the driver's file notifications reach the backend: 19
// function-object members in a fixed order (two of them reserved). The backend core assigns
// them once at start, before any driver session exists; the driver callbacks only read them
// afterwards, on the driver library's pool threads, several at once. An empty handler is not
// called.
//
//   monitor.fileCreateHandler = [&](const std::wstring& path, const ProcessInfo& process,
//                                   const FileIOContextFlags& context) { post a copy ... };
//
// Paths are Windows-form wide text ("C:\Data\a.docx"; see platform/paths/WindowsPath.h). Data
// is the bytes the driver passed with the event; the handlers copy what they keep.

#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"
#include "contracts/protection/filemonitor/FileIOContext.h"
#include "contracts/protection/filemonitor/FileTruncateType.h"
#include "contracts/protection/filemonitor/PathAccessVerdict.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

using FileEventData = std::vector<std::uint8_t>;

struct FileEventHandlers {
    using Path = std::wstring;
    using Data = FileEventData;
    using Context = FileIOContextFlags;

    // 0: the self-defense access decision (path, process, can be restricted, delete only);
    // called only through FileMonitorInterface::CheckPathAccess.
    std::function<PathAccessVerdict(const Path&, const ProcessInfo&, bool, bool)> fileAccessHandler;
    // 1-3: writes to a physical disk (offset, size), through SCSI (sector, size) and to a volume
    // directly (offset, size); true lets the write proceed.
    std::function<bool(const Path&, const ProcessInfo&, std::uint64_t, std::uint64_t, const Context&)>
        physicalDiskWriteHandler;
    std::function<bool(const Path&, const ProcessInfo&, std::uint64_t, std::uint64_t, const Context&)>
        physicalDiskScsiWriteHandler;
    std::function<bool(const Path&, const ProcessInfo&, std::uint64_t, std::uint64_t, const Context&)>
        directVolumeWriteHandler;
    // 4: a change (previous bytes, previous offset, changed bytes, change offset, through a
    // mapping).
    std::function<void(const Path&, const ProcessInfo&, const Data&, std::uint64_t, const Data&, std::uint64_t, bool,
                       const Context&)>
        fileWriteHandler;
    // 5: an overwrite (previous bytes, previous offset).
    std::function<void(const Path&, const ProcessInfo&, const Data&, std::uint64_t, const Context&)>
        fileOverwriteHandler;
    // 6: a truncation (previous bytes, previous offset, new file size, truncate type).
    std::function<void(const Path&, const ProcessInfo&, const Data&, std::uint64_t, std::uint64_t, std::uint64_t,
                       const Context&)>
        fileTruncateHandler;
    // 7: a deletion (previous bytes, previous offset, whether the file was fully read first).
    std::function<void(const Path&, const ProcessInfo&, const Data&, std::uint64_t, bool, const Context&)>
        fileDeleteHandler;
    // 8: a replacement (replaced path, replacing path, then as a deletion).
    std::function<void(const Path&, const Path&, const ProcessInfo&, const Data&, std::uint64_t, bool,
                       const Context&)>
        fileReplaceHandler;
    // 9: a file read to its end; not assigned by the backend core.
    std::function<void(const Path&, const ProcessInfo&)> fileFullyReadHandler;
    // 10: a rename (old path, new path).
    std::function<void(const Path&, const Path&, const ProcessInfo&, const Context&)> fileRenameHandler;
    // 11: a new file.
    std::function<void(const Path&, const ProcessInfo&, const Context&)> fileCreateHandler;
    // 12-15 and 17: the same events made by a remote connection on a share.
    std::function<void(const Path&, const ConnectionInfo&, const Data&, std::uint64_t, const Data&, std::uint64_t,
                       const Context&)>
        connectionFileWriteHandler;
    std::function<void(const Path&, const ConnectionInfo&, const Data&, std::uint64_t, const Context&)>
        connectionFileOverwriteHandler;
    std::function<void(const Path&, const ConnectionInfo&, const Data&, std::uint64_t, std::uint64_t,
                       FileTruncateType, const Context&)>
        connectionFileTruncateHandler;
    std::function<void(const Path&, const Path&, const ConnectionInfo&, const Data&, std::uint64_t, bool,
                       const Context&)>
        connectionFileReplaceHandler;
    // 16: reserved; nothing assigns or calls it.
    std::function<void()> reservedHandler16;
    std::function<void(const Path&, const Path&, const ConnectionInfo&, const Context&)> connectionFileRenameHandler;
    // 18: reserved; nothing assigns or calls it.
    std::function<void()> reservedHandler18;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
