#pragma once

// The driver callbacks: the plain functions of the session parameters' callback table, which
// the driver API library calls on its pool threads (up to 16 a session, several at once, also of
// one kind) with the fields of each notification. Each finds the monitor through its
// registration (Monitor::Registered), resolves the process through the process information
// collection (or the connection through the driver), writes the announcement line, and hands
// copies to the handler member that the file, process or registry monitor, the file
// restoration or the stack-trace handler carries; the decisions are answered on the calling
// thread through the out-parameters.
//
//   VardenoSessionParameters parameters{};
//   FillCallbackTable(parameters);   // 29 entries; file read and the connection's read, delete
//                                    // and create stay empty
//
// Every callback is noexcept: an exception is logged as an error line and leaves the answer the
// library preset (allowed, with the desired access). Without a registered monitor, or for a
// process the collection does not know, a notification is dropped without a line and a decision
// is allowed. Texts that are not valid UTF-16 are kept with U+FFFD in place of the bad units.

#include "contracts/vardeno/VardenoDriverApi.h"

#include <cstdint>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

void FillCallbackTable(VardenoSessionParameters& parameters) noexcept;

namespace DriverCallbacks {

// Files, disks and volumes.
void OnFileWrite(const char16_t* path, std::uint64_t processId, const VardenoDataRange* change,
                 const VardenoDataRange* previous, std::uint32_t flags) noexcept;
void OnMappedFileChange(const char16_t* path, std::uint64_t processId, const VardenoDataRange* change,
                        const VardenoDataRange* previous, std::uint32_t flags) noexcept;
void OnFileOverwrite(const char16_t* path, std::uint64_t processId, const VardenoDataRange* previous,
                     std::uint32_t flags) noexcept;
void OnFileTruncate(const char16_t* path, std::uint64_t processId, std::uint64_t newSize, std::uint32_t truncateType,
                    const VardenoDataRange* previous, std::uint32_t flags) noexcept;
void OnFileDelete(const char16_t* path, std::uint64_t processId, const VardenoDataRange* previous,
                  std::uint32_t deleteType, std::uint8_t fullyRead, std::uint32_t flags) noexcept;
void OnFileReplace(const char16_t* replacedPath, const char16_t* replacingPath, std::uint64_t processId,
                   const VardenoDataRange* previous, std::uint8_t fullyRead, std::uint32_t flags) noexcept;
void OnFileRename(const char16_t* newPath, const char16_t* oldPath, std::uint64_t processId,
                  std::uint32_t flags) noexcept;
void OnFileCreate(const char16_t* path, std::uint64_t processId, std::uint32_t flags) noexcept;
void OnConnectionFileWrite(const char16_t* path, std::uint64_t connectionId, const VardenoDataRange* change,
                           const VardenoDataRange* previous, std::uint32_t flags) noexcept;
void OnConnectionFileOverwrite(const char16_t* path, std::uint64_t connectionId, const VardenoDataRange* previous,
                               std::uint32_t flags) noexcept;
void OnConnectionFileTruncate(const char16_t* path, std::uint64_t connectionId, std::uint64_t newSize,
                              std::uint32_t truncateType, const VardenoDataRange* previous,
                              std::uint32_t flags) noexcept;
void OnConnectionFileReplace(const char16_t* replacedPath, const char16_t* replacingPath, std::uint64_t connectionId,
                             const VardenoDataRange* previous, std::uint8_t fullyRead, std::uint32_t flags) noexcept;
void OnConnectionFileRename(const char16_t* newPath, const char16_t* oldPath, std::uint64_t connectionId,
                            std::uint32_t flags) noexcept;
void OnFileAccess(const char16_t* path, std::uint64_t processId, std::uint32_t* accessMask, std::uint32_t disposition,
                  std::uint32_t* decision) noexcept;
void OnPhysicalDiskWrite(const char16_t* device, std::uint64_t processId, std::uint64_t offset, std::uint32_t size,
                         std::uint32_t flags, std::uint32_t* decision) noexcept;
void OnPhysicalDiskScsiWrite(const char16_t* device, std::uint64_t processId, std::uint64_t sector,
                             std::uint32_t size, std::uint32_t flags, std::uint32_t* decision) noexcept;
void OnDirectVolumeWrite(const char16_t* volume, std::uint64_t processId, std::uint64_t offset, std::uint32_t size,
                         std::uint32_t flags, std::uint32_t* decision) noexcept;

// Processes, threads, registry, stack traces and restoration.
void OnProcessCreateDelete(std::uint64_t processId, std::uint64_t parentProcessId, std::uint32_t* state) noexcept;
// The fourth argument, the driver's flags of the thread, is not used.
void OnRemoteThreadCreate(std::uint64_t sourceProcessId, std::uint64_t targetProcessId, std::uint32_t threadId,
                          std::uint32_t flags) noexcept;
void OnProcessAccess(std::uint64_t processId, std::uint32_t targetProcessId, std::uint32_t desiredAccess,
                     std::uint32_t* grantedAccess) noexcept;
void OnThreadAccess(std::uint64_t processId, std::uint32_t targetThreadId, std::uint32_t desiredAccess,
                    std::uint32_t* grantedAccess) noexcept;
void OnRegistryKeyCreate(const char16_t* keyPath, std::uint64_t processId, std::uint32_t desiredAccess,
                         std::uint32_t* decision) noexcept;
void OnRegistryKeyOpen(const char16_t* keyPath, std::uint64_t processId, std::uint32_t desiredAccess,
                       std::uint32_t* decision) noexcept;
void OnRegistryKeyDelete(const char16_t* keyPath, std::uint64_t processId, std::uint32_t* decision) noexcept;
void OnRegistryKeyRename(const char16_t* keyPath, const char16_t* newName, std::uint64_t processId,
                         std::uint32_t* decision) noexcept;
// The value type, the data and its size are not used.
void OnRegistryValueSet(const char16_t* keyPath, const char16_t* valueName, std::uint64_t processId,
                        std::uint32_t valueType, const void* data, std::uint32_t dataSize,
                        std::uint32_t* decision) noexcept;
void OnRegistryValueDelete(const char16_t* keyPath, const char16_t* valueName, std::uint64_t processId,
                           std::uint32_t* decision) noexcept;
void OnStackTraceInfo(std::uint32_t processId, VardenoStackTraceInfo* record) noexcept;
void OnFileRestore(const char16_t* affectedPath, const char16_t* restoredPath, std::uint64_t processId,
                   std::uint32_t status) noexcept;

}  // namespace DriverCallbacks

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
