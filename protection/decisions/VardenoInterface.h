#pragma once

// The decisions behind the driver's file events (protection/decisions/windows/Vardeno.h): the
// synchronous answers on self-defense file access and raw disk or volume writes, taken on the
// driver API's callback threads, and the asynchronous file events of processes and remote
// connections, run one at a time on the backend core's executor.
//
//   PathAccessVerdict verdict = vardeno.OnSelfDefenseFileAccess(path, process, restrictable, deleteOnly);
//   bool allowed = vardeno.OnPhysicalDiskWrite(L"\\Device\\Harddisk0\\DR0", process, offset, size, context);
//   vardeno.OnFileOverwrite(path, process, std::move(previousBytes), offset, context);
//
// Paths are Windows-form wide text as the driver API gives them; data are byte strings taken
// over by the call; offsets and sizes are unsigned 64-bit.

#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"
#include "common/identity/ProcessState.h"
#include "contracts/protection/filemonitor/FileIOContext.h"
#include "contracts/protection/filemonitor/FileTruncateType.h"
#include "contracts/protection/filemonitor/PathAccessVerdict.h"

#include <cstdint>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection {

class VardenoInterface {
public:
    using Context = FileIOContextFlags;
    using Data = std::string;

    virtual ~VardenoInterface() = default;

    // Synchronous decisions, on the driver API's callback threads.
    virtual PathAccessVerdict OnSelfDefenseFileAccess(const std::wstring& path, const ProcessInfo& process,
                                                      bool restrictable, bool deleteOnly) = 0;
    // True lets the write proceed; the two numbers of the write are not used.
    virtual bool OnPhysicalDiskWrite(const std::wstring& target, const ProcessInfo& process, std::uint64_t first,
                                     std::uint64_t second, Context context) = 0;
    virtual bool OnPhysicalDiskScsiWrite(const std::wstring& target, const ProcessInfo& process, std::uint64_t first,
                                         std::uint64_t second, Context context) = 0;
    virtual bool OnDirectVolumeWrite(const std::wstring& target, const ProcessInfo& process, std::uint64_t first,
                                     std::uint64_t second, Context context) = 0;

    // Asynchronous events, on the backend core's executor.
    virtual void OnFileAccess(const std::wstring& path, const ProcessInfo& process, Data previousData,
                              std::uint64_t previousOffset, Data newData, std::uint64_t offset, bool mapped,
                              Context context) = 0;
    virtual void OnFileOverwrite(const std::wstring& path, const ProcessInfo& process, Data previousData,
                                 std::uint64_t offset, Context context) = 0;
    virtual void OnFileTruncate(const std::wstring& path, const ProcessInfo& process, Data previousData,
                                std::uint64_t offset, std::uint64_t newSize, FileTruncateType type,
                                Context context) = 0;
    virtual void OnFileDelete(const std::wstring& path, const ProcessInfo& process, Data previousData,
                              std::uint64_t offset, bool fullyRead, Context context) = 0;
    virtual void OnFileReplace(const std::wstring& replacedPath, const std::wstring& replacementPath,
                               const ProcessInfo& process, Data previousData, std::uint64_t offset, bool fullyRead,
                               Context context) = 0;
    virtual void OnFileFullRead(const std::wstring& path, const ProcessInfo& process) = 0;
    virtual void OnFileRename(const std::wstring& source, const std::wstring& destination, const ProcessInfo& process,
                              Context context) = 0;
    virtual void OnFileCreate(const std::wstring& path, const ProcessInfo& process, Context context) = 0;
    virtual void OnConnectionFileAccess(const std::wstring& path, const ConnectionInfo& connection, Data previousData,
                                        std::uint64_t previousOffset, Data newData, std::uint64_t offset,
                                        Context context) = 0;
    virtual void OnProcessStateChanged(const ProcessInfo& process, ProcessState state) = 0;
    virtual void OnConnectionFileOverwrite(const std::wstring& path, const ConnectionInfo& connection,
                                           Data previousData, std::uint64_t offset, Context context) = 0;
    virtual void OnConnectionFileTruncate(const std::wstring& path, const ConnectionInfo& connection,
                                          Data previousData, std::uint64_t offset, std::uint64_t newSize,
                                          FileTruncateType type, Context context) = 0;
    virtual void OnConnectionFileReplace(const std::wstring& replacedPath, const std::wstring& replacementPath,
                                         const ConnectionInfo& connection, Data previousData, std::uint64_t offset,
                                         bool fullyRead, Context context) = 0;
    virtual void OnConnectionFileRename(const std::wstring& source, const std::wstring& destination,
                                        const ConnectionInfo& connection, Context context) = 0;
    virtual void OnSessionDeleted() = 0;
    // Drops the engine's states of processes that ended at least `minutes` ago.
    virtual void RemoveDeadProcesses(std::int32_t minutes) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
