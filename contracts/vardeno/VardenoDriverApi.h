/*
 * The client interface of libvardeno_driver_api.so, usable from C and C++.
 *
 * A client creates a protection session with a VardenoSessionParameters block: the table of
 * callbacks through which the library reports the driver's notifications, and the settings of
 * the session's snapshot storage. From the start of the session until it is stopped, the
 * callbacks run on the library's worker threads, up to 16 at once, in any order. Everything a
 * callback receives lives only for the call. A callback returns nothing and answers through its
 * out-parameters; it must not let an exception escape, and must not stop or delete its own
 * session (nor call VardenoDone): those calls fail with 1131 there.
 *
 * Every function may be called from any thread at once, VardenoDone included. From the start of
 * VardenoDone every call fails with 21, from a callback too; calls already running finish, their
 * requests failing once the device is closed.
 *
 * Texts are NUL-terminated UTF-16 (char16_t). Records are packed: their layouts are fixed.
 * Only the 64-bit build exists; a 32-bit build would use the stdcall convention for every
 * callback, and its session block would be 2196 bytes (storageVolume at 120,
 * onPhysicalDiskAccess at 2184) and its data range 16 bytes.
 */
#ifndef VARDENO_DRIVER_API_H
#define VARDENO_DRIVER_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

/* The calling convention of callbacks: the platform's only one. */
#define VARDENO_CALLBACK

#pragma pack(push, 1)

/* A range of a file: its offset, its size and its bytes inside the received notification. */
typedef struct VardenoDataRange {
    uint64_t offset;
    uint32_t size;
    const uint8_t* data; /* a change: always set; a past range: null when size is 0 */
} VardenoDataRange;

/*
 * The stack-trace record of the driver, handed over as it arrived. Size counts the whole
 * record; the frame entries follow the 36-byte head: u16 NameLength (bytes), u16 NameIsNarrow
 * (non-zero: 8-bit characters, 0: UTF-16), then NameLength bytes of the module's image path.
 * A client may clear Anomaly to 0 to declare the trace harmless.
 */
typedef struct VardenoStackTraceInfo {
    uint32_t Size;
    uint16_t Version;
    uint16_t FrameCount;
    uint32_t ThreadId;
    uint32_t ProcessId;
    uint8_t Reserved1[10];
    uint16_t Architecture; /* 0 x86, 1 x64, 2 WoW64, 3 ARM, 4 ARM64, 5 unknown */
    uint8_t Reserved2[4];
    uint16_t Operation;
    uint16_t Anomaly; /* 0 none; 1, 2 and 3 anomalous; 4 not analyzed */
    uint8_t Frames[6]; /* the start of the frame entries */
} VardenoStackTraceInfo;

#pragma pack(pop)

/* Decision values: file access 0 disallow, 2 restrict to the granted access, others allow;
 * every other kind 1 allow, others disallow. */
#define VARDENO_DECISION_DISALLOW 0u
#define VARDENO_DECISION_ALLOW 1u
#define VARDENO_DECISION_RESTRICT 2u

/* The event of onProcessCreateDelete. */
#define VARDENO_PROCESS_CREATED 0u
#define VARDENO_PROCESS_EXITED 1u

/* The callbacks. id is a process id for local processes and a connection id for the
 * onConnection... kinds. */
typedef void(VARDENO_CALLBACK* VardenoFileWriteCallback)(const char16_t* path, uint64_t id,
                                                          const VardenoDataRange* change,
                                                          const VardenoDataRange* pastRange,
                                                          uint32_t operationFlags);
typedef void(VARDENO_CALLBACK* VardenoFileOverwriteCallback)(const char16_t* path, uint64_t id,
                                                              const VardenoDataRange* pastRange,
                                                              uint32_t operationFlags);
typedef void(VARDENO_CALLBACK* VardenoFileDeleteCallback)(const char16_t* path, uint64_t id,
                                                           const VardenoDataRange* pastRange, uint32_t deleteType,
                                                           uint8_t fullRead, uint32_t operationFlags);
typedef void(VARDENO_CALLBACK* VardenoFileTruncateCallback)(const char16_t* path, uint64_t id, uint64_t newSize,
                                                             uint32_t truncateType,
                                                             const VardenoDataRange* pastRange,
                                                             uint32_t operationFlags);
typedef void(VARDENO_CALLBACK* VardenoFileRenameCallback)(const char16_t* newPath, const char16_t* oldPath,
                                                           uint64_t id, uint32_t operationFlags);
typedef void(VARDENO_CALLBACK* VardenoFileReplaceCallback)(const char16_t* destinationPath,
                                                            const char16_t* sourcePath, uint64_t id,
                                                            const VardenoDataRange* pastRange, uint8_t fullRead,
                                                            uint32_t operationFlags);
/* FileRead and FileCreate. */
typedef void(VARDENO_CALLBACK* VardenoFileOpenCallback)(const char16_t* path, uint64_t id, uint32_t operationFlags);
typedef void(VARDENO_CALLBACK* VardenoFileRestoreCallback)(const char16_t* path, const char16_t* restoredPath,
                                                            uint64_t processId, uint32_t result);
typedef void(VARDENO_CALLBACK* VardenoProcessCreateDeleteCallback)(uint64_t processId, uint64_t parentProcessId,
                                                                    uint32_t* event);
typedef void(VARDENO_CALLBACK* VardenoRemoteThreadCreateCallback)(uint64_t sourceProcessId,
                                                                   uint64_t targetProcessId, uint32_t threadId,
                                                                   uint32_t flags);
typedef void(VARDENO_CALLBACK* VardenoStackTraceInfoCallback)(uint32_t processId, VardenoStackTraceInfo* info);
/* access: in the desired access, out the granted access; decision: in 1. */
typedef void(VARDENO_CALLBACK* VardenoFileAccessCallback)(const char16_t* path, uint64_t processId,
                                                           uint32_t* access, uint32_t disposition,
                                                           uint32_t* decision);
/* ProcessAccess (target: a process id) and ThreadAccess (target: a thread id); grantedAccess:
 * in the desired access. */
typedef void(VARDENO_CALLBACK* VardenoHandleAccessCallback)(uint64_t processId, uint32_t target,
                                                             uint32_t desiredAccess, uint32_t* grantedAccess);
/* RegistryKeyCreate and RegistryKeyOpen. */
typedef void(VARDENO_CALLBACK* VardenoRegistryKeyOpenCallback)(const char16_t* keyPath, uint64_t processId,
                                                                uint32_t desiredAccess, uint32_t* decision);
typedef void(VARDENO_CALLBACK* VardenoRegistryKeyDeleteCallback)(const char16_t* keyPath, uint64_t processId,
                                                                  uint32_t* decision);
typedef void(VARDENO_CALLBACK* VardenoRegistryKeyRenameCallback)(const char16_t* keyPath, const char16_t* newName,
                                                                  uint64_t processId, uint32_t* decision);
/* data is always null: the notification carries no value data. */
typedef void(VARDENO_CALLBACK* VardenoRegistryKeySetValueCallback)(const char16_t* keyPath,
                                                                    const char16_t* valueName, uint64_t processId,
                                                                    uint32_t valueType, const void* data,
                                                                    uint32_t dataSize, uint32_t* decision);
typedef void(VARDENO_CALLBACK* VardenoRegistryKeyDeleteValueCallback)(const char16_t* keyPath,
                                                                       const char16_t* valueName,
                                                                       uint64_t processId, uint32_t* decision);
/* PhysicalDiskAccess, PhysicalDiskScsiAccess (driveName) and DirectVolumeWrite (volumeName). */
typedef void(VARDENO_CALLBACK* VardenoDiskWriteCallback)(const char16_t* driveName, uint64_t processId,
                                                          uint64_t offset, uint32_t size, uint32_t operationFlags,
                                                          uint32_t* decision);

#pragma pack(push, 1)

/* The session parameters. Every callback may be null: its notifications are then answered as
 * if the callback had left its out-parameters unchanged. */
typedef struct VardenoSessionParameters {
    VardenoFileWriteCallback onFileWrite;
    VardenoProcessCreateDeleteCallback onProcessCreateDelete;
    VardenoRemoteThreadCreateCallback onRemoteThreadCreate;
    VardenoStackTraceInfoCallback onStackTraceInfo;
    VardenoFileOverwriteCallback onFileOverwrite;
    VardenoFileDeleteCallback onFileDelete;
    VardenoFileOpenCallback onFileRead;
    VardenoFileRenameCallback onFileRename;
    VardenoFileWriteCallback onMappedFileChange;
    VardenoFileTruncateCallback onFileTruncate;
    VardenoFileReplaceCallback onFileReplace;
    VardenoFileOpenCallback onFileCreate;
    VardenoFileWriteCallback onConnectionFileWrite;
    VardenoFileOpenCallback onConnectionFileRead;
    VardenoFileOverwriteCallback onConnectionFileOverwrite;
    VardenoFileDeleteCallback onConnectionFileDelete;
    VardenoFileRenameCallback onConnectionFileRename;
    VardenoFileTruncateCallback onConnectionFileTruncate;
    VardenoFileReplaceCallback onConnectionFileReplace;
    VardenoFileOpenCallback onConnectionFileCreate;
    VardenoFileAccessCallback onFileAccess;
    VardenoRegistryKeyOpenCallback onRegistryKeyCreate;
    VardenoRegistryKeyOpenCallback onRegistryKeyOpen;
    VardenoRegistryKeyDeleteCallback onRegistryKeyDelete;
    VardenoRegistryKeyRenameCallback onRegistryKeyRename;
    VardenoRegistryKeySetValueCallback onRegistryKeySetValue;
    VardenoRegistryKeyDeleteValueCallback onRegistryKeyDeleteValue;
    VardenoHandleAccessCallback onProcessAccess;
    VardenoHandleAccessCallback onThreadAccess;
    VardenoFileRestoreCallback onFileRestore;
    /* The driver's part, sent with the create request as written: */
    char16_t storageVolume[512];        /* the volume of the snapshot storage, NUL-terminated */
    char16_t recoveredFilesFolder[512]; /* where files of network shares are restored */
    uint64_t storageSize;               /* MB; 0 means 3072 */
    uint32_t maxFiles;                  /* 0 means 1000 */
    uint32_t maxFileSize;               /* MB; 0 means storageSize / 10 */
    VardenoDiskWriteCallback onPhysicalDiskAccess;
    VardenoDiskWriteCallback onPhysicalDiskScsiAccess;
    VardenoDiskWriteCallback onDirectVolumeWrite;
} VardenoSessionParameters;

#pragma pack(pop)

#ifdef __cplusplus
#define VARDENO_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define VARDENO_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

VARDENO_STATIC_ASSERT(sizeof(void*) == 8, "only the 64-bit build exists");
VARDENO_STATIC_ASSERT(sizeof(VardenoDataRange) == 20, "VardenoDataRange is 20 bytes");
VARDENO_STATIC_ASSERT(sizeof(VardenoStackTraceInfo) == 42, "the fixed part of a stack trace is 42 bytes");
VARDENO_STATIC_ASSERT(offsetof(VardenoStackTraceInfo, Architecture) == 26, "Architecture at 26");
VARDENO_STATIC_ASSERT(offsetof(VardenoStackTraceInfo, Anomaly) == 34, "Anomaly at 34");
VARDENO_STATIC_ASSERT(sizeof(VardenoSessionParameters) == 2328, "the session block is 2328 bytes");
VARDENO_STATIC_ASSERT(offsetof(VardenoSessionParameters, onFileRestore) == 232, "onFileRestore at 232");
VARDENO_STATIC_ASSERT(offsetof(VardenoSessionParameters, storageVolume) == 240, "storageVolume at 240");
VARDENO_STATIC_ASSERT(offsetof(VardenoSessionParameters, recoveredFilesFolder) == 1264, "recoveredFilesFolder at 1264");
VARDENO_STATIC_ASSERT(offsetof(VardenoSessionParameters, storageSize) == 2288, "storageSize at 2288");
VARDENO_STATIC_ASSERT(offsetof(VardenoSessionParameters, maxFiles) == 2296, "maxFiles at 2296");
VARDENO_STATIC_ASSERT(offsetof(VardenoSessionParameters, maxFileSize) == 2300, "maxFileSize at 2300");
VARDENO_STATIC_ASSERT(offsetof(VardenoSessionParameters, onPhysicalDiskAccess) == 2304, "onPhysicalDiskAccess at 2304");
VARDENO_STATIC_ASSERT(offsetof(VardenoSessionParameters, onDirectVolumeWrite) == 2320, "onDirectVolumeWrite at 2320");

#undef VARDENO_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#include "contracts/vardeno/VardenoExports.h" /* the functions and their records */

#endif /* VARDENO_DRIVER_API_H */
