/*
 * The functions of libvardeno_driver_api.so and the records they fill, usable from C and C++.
 * Included by VardenoDriverApi.h, which holds the session parameters and the callbacks.
 *
 * Every function returns a Win32 status: 0 success; 2 no session with that id; 8 out of
 * memory; 21 not initialised (VardenoInit not called, failed, or VardenoDone called); 50 not
 * supported (a registry key mask without a known root, a session information class other than
 * 0); 87 invalid parameter (a null pointer, a text longer than its field, a list of 0 files or
 * one too large to size in 32 bits); 122 buffer too small (the size needed is written back);
 * 1359 the session's connection failed to start, or a volume has no DOS name; 1450 no buffer for
 * the process information; any other code is the driver's. No function throws or calls back
 * into the client.
 *
 * The calling order: VardenoInit once; VardenoCreateSession; the session's rules (file masks,
 * self-defense items, trust statuses, features); VardenoStartSession, after which the session's
 * callbacks run; queries and actions on any thread; VardenoStopSession and
 * VardenoDeleteSession; VardenoDone.
 *
 * Process ids and connection ids are the driver's, as its notifications carry them; a process
 * "handle" of the self-defense process items is the process id. Only the 64-bit build exists.
 */
#ifndef VARDENO_EXPORTS_H
#define VARDENO_EXPORTS_H

#include "contracts/vardeno/VardenoDriverApi.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

#if defined(__GNUC__)
#define VARDENO_API __attribute__((visibility("default")))
#else
#define VARDENO_API
#endif

/* The API version this library serves; VardenoInit refuses any other. */
#define VARDENO_API_VERSION 18u

/* The software category and id of the self-defense items added without the Ex forms. */
#define VARDENO_DEFAULT_SOFTWARE_CATEGORY 0x00FFFFFFu
#define VARDENO_DEFAULT_SOFTWARE_ID 0xFFFFFFACu

#define VARDENO_PATH_UNITS 32768

/* Flags of VardenoProcessInformation.value5. Ended: the process has ended (a record kept from
 * while it ran). Image deleted: the image's file is no longer at imagePath (deleted, or replaced
 * by another file, while the process ran, or a program run from memory); imagePath is the path it
 * had, and imageHash and size are of the running image. Stand-in: the driver's own bits of value5
 * are not known here; these two are the stand-in's. */
#define VARDENO_PROCESS_ENDED 0x1u
#define VARDENO_PROCESS_IMAGE_DELETED 0x2u

#pragma pack(push, 1)

/* A session id: a GUID in the Windows layout. */
typedef struct VardenoGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} VardenoGuid;

/* The bytes of a file that the driver watches in every file matching a mask. */
typedef struct VardenoFileRange {
    uint64_t start;
    uint32_t size;
} VardenoFileRange;

typedef struct VardenoProcessInformation {
    char16_t imagePath[VARDENO_PATH_UNITS]; /* DOS path of the image */
    char16_t secondText[VARDENO_PATH_UNITS];
    uint8_t imageHash[20];
    uint64_t size;
    uint64_t processId;
    uint64_t value1;
    uint32_t value2;
    uint32_t value3;
    uint32_t value4;
    uint32_t value5; /* VARDENO_PROCESS_ flags */
} VardenoProcessInformation;

typedef struct VardenoNetworkConnectionInformation {
    char16_t userSid[172];
    char16_t address[65];
    uint16_t port;
    uint16_t addressFamily; /* 2 IPv4, 23 IPv6 */
    uint64_t connectionId;
    uint32_t value1;
    uint32_t value2;
} VardenoNetworkConnectionInformation;

/* Which files of the list: count files from index first. */
typedef struct VardenoModifiedFilesRange {
    uint32_t first;
    uint32_t count;
} VardenoModifiedFilesRange;

/* count paths in DOS form; the buffer for n files is n * 65536 + 4 bytes. */
typedef struct VardenoModifiedFiles {
    uint32_t count;
    char16_t paths[][VARDENO_PATH_UNITS];
} VardenoModifiedFiles;

#pragma pack(pop)

#define VARDENO_MODIFIED_FILES_SIZE(n) ((uint64_t)(n) * (VARDENO_PATH_UNITS * 2) + 4)

/* Lifecycle */
VARDENO_API uint32_t VardenoInit(uint32_t apiVersion);
VARDENO_API uint32_t VardenoDone(void);

/* Sessions */
VARDENO_API uint32_t VardenoCreateSession(VardenoGuid* sessionId, const VardenoSessionParameters* parameters);
VARDENO_API uint32_t VardenoStartSession(const VardenoGuid* sessionId, const uint8_t* features);
VARDENO_API uint32_t VardenoStopSession(const VardenoGuid* sessionId);
VARDENO_API uint32_t VardenoDeleteSession(const VardenoGuid* sessionId);
/* information: 28 bytes, the driver's */
VARDENO_API uint32_t VardenoGetBasicSessionInformation(const VardenoGuid* sessionId, void* information);
VARDENO_API uint32_t VardenoSetFeaturesEnabled(const VardenoGuid* sessionId, const uint32_t* featureMask,
                                               uint8_t enable);
/* only the low byte of mode is sent */
VARDENO_API uint32_t VardenoSetStackTraceMode(const VardenoGuid* sessionId, uint32_t mode);

/* Tracked file masks */
VARDENO_API uint32_t VardenoAddFileMask(const VardenoGuid* sessionId, const char16_t* mask, const uint32_t* maskType,
                                        const VardenoFileRange* range);
VARDENO_API uint32_t VardenoRemoveFileMask(const VardenoGuid* sessionId, const char16_t* mask,
                                           const uint32_t* maskType);

/* Self-defense items */
VARDENO_API uint32_t VardenoSelfDefenseAddFileItem(const VardenoGuid* sessionId, const char16_t* mask,
                                                   uint32_t desiredAccess);
VARDENO_API uint32_t VardenoSelfDefenseAddFileItemEx(const VardenoGuid* sessionId, const char16_t* mask,
                                                     uint32_t desiredAccess, uint32_t softwareCategory,
                                                     uint32_t softwareId);
VARDENO_API uint32_t VardenoSelfDefenseAddRegistryItem(const VardenoGuid* sessionId, const char16_t* keyMask,
                                                       const char16_t* valueMask, uint32_t desiredAccess);
VARDENO_API uint32_t VardenoSelfDefenseAddRegistryItemEx(const VardenoGuid* sessionId, const char16_t* keyMask,
                                                         const char16_t* valueMask, uint32_t desiredAccess,
                                                         uint32_t softwareCategory, uint32_t softwareId);
VARDENO_API uint32_t VardenoSelfDefenseAddProcessItem(const VardenoGuid* sessionId, uint64_t process,
                                                      uint32_t processDesiredAccess, uint32_t threadsDesiredAccess);
VARDENO_API uint32_t VardenoSelfDefenseAddProcessItemEx(const VardenoGuid* sessionId, uint64_t process,
                                                        uint32_t processDesiredAccess, uint32_t threadsDesiredAccess,
                                                        uint32_t softwareCategory, uint32_t softwareId);
VARDENO_API uint32_t VardenoSelfDefenseRemoveFileItem(const VardenoGuid* sessionId, const char16_t* mask);
VARDENO_API uint32_t VardenoSelfDefenseRemoveRegistryItem(const VardenoGuid* sessionId, const char16_t* keyMask);
VARDENO_API uint32_t VardenoSelfDefenseRemoveProcessItem(const VardenoGuid* sessionId, uint64_t process);

/* Trust statuses */
VARDENO_API uint32_t VardenoSetProcessTrustStatus(uint64_t processId, const uint32_t* trustStatus);
VARDENO_API uint32_t VardenoSetImageFileTrustStatus(const char16_t* imagePath, const uint32_t* trustStatus);
VARDENO_API uint32_t VardenoSetConnectionTrustStatus(uint64_t connectionId, const uint32_t* trustStatus);

/* Information */
VARDENO_API uint32_t VardenoGetProcessInformation(uint64_t processId, VardenoProcessInformation* information);
VARDENO_API uint32_t VardenoGetNetworkConnectionInformation(uint64_t connectionId,
                                                            VardenoNetworkConnectionInformation* information);

/* Changed files and their snapshots */
VARDENO_API uint32_t VardenoGetNumberOfModifiedFilesByProcess(const VardenoGuid* sessionId, uint64_t processId,
                                                              uint32_t* count);
VARDENO_API uint32_t VardenoGetModifiedFilesByProcess(const VardenoGuid* sessionId, uint64_t processId,
                                                      const VardenoModifiedFilesRange* range,
                                                      VardenoModifiedFiles* files, uint32_t* bufferSize);
VARDENO_API uint32_t VardenoGetNumberOfModifiedFilesByConnection(const VardenoGuid* sessionId,
                                                                 uint64_t connectionId, uint32_t* count);
VARDENO_API uint32_t VardenoGetModifiedFilesByConnection(const VardenoGuid* sessionId, uint64_t connectionId,
                                                         const VardenoModifiedFilesRange* range,
                                                         VardenoModifiedFiles* files, uint32_t* bufferSize);
VARDENO_API uint32_t VardenoRestoreFilesModifiedByProcess(const VardenoGuid* sessionId, uint64_t processId);
VARDENO_API uint32_t VardenoCleanupSnapshotsByProcess(const VardenoGuid* sessionId, uint64_t processId);

/* Injected threads */
VARDENO_API uint32_t VardenoSuspendProcessInjectedThreads(const VardenoGuid* sessionId, uint64_t processId);
VARDENO_API uint32_t VardenoResumeProcessInjectedThreads(const VardenoGuid* sessionId, uint64_t processId);
VARDENO_API uint32_t VardenoTerminateProcessInjectedThreads(const VardenoGuid* sessionId, uint64_t processId);

#ifdef __cplusplus
#define VARDENO_EXPORTS_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define VARDENO_EXPORTS_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

VARDENO_EXPORTS_STATIC_ASSERT(sizeof(VardenoGuid) == 16, "a GUID is 16 bytes");
VARDENO_EXPORTS_STATIC_ASSERT(sizeof(VardenoFileRange) == 12 && offsetof(VardenoFileRange, size) == 8,
                              "size at 8");
VARDENO_EXPORTS_STATIC_ASSERT(sizeof(VardenoProcessInformation) == 131132, "process record of 131132 bytes");
VARDENO_EXPORTS_STATIC_ASSERT(offsetof(VardenoProcessInformation, imageHash) == 131072, "imageHash at 131072");
VARDENO_EXPORTS_STATIC_ASSERT(offsetof(VardenoProcessInformation, size) == 131092, "size at 131092");
VARDENO_EXPORTS_STATIC_ASSERT(offsetof(VardenoProcessInformation, processId) == 131100, "processId at 131100");
VARDENO_EXPORTS_STATIC_ASSERT(offsetof(VardenoProcessInformation, value1) == 131108, "value1 at 131108");
VARDENO_EXPORTS_STATIC_ASSERT(offsetof(VardenoProcessInformation, value5) == 131128, "value5 at 131128");
VARDENO_EXPORTS_STATIC_ASSERT(sizeof(VardenoNetworkConnectionInformation) == 494, "connection record of 494 bytes");
VARDENO_EXPORTS_STATIC_ASSERT(offsetof(VardenoNetworkConnectionInformation, port) == 474, "port at 474");
VARDENO_EXPORTS_STATIC_ASSERT(offsetof(VardenoNetworkConnectionInformation, connectionId) == 478,
                              "connectionId at 478");
VARDENO_EXPORTS_STATIC_ASSERT(sizeof(VardenoModifiedFilesRange) == 8, "range of 8 bytes");
VARDENO_EXPORTS_STATIC_ASSERT(offsetof(VardenoModifiedFiles, paths) == 4, "paths at 4");

#undef VARDENO_EXPORTS_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* VARDENO_EXPORTS_H */
