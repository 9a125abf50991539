/*
 * Declares the calls by which the service drives the library and keeps no state of its own. The
 * library is initialised first; a session is then created, given its masks and self-defense items
 * and started, and the id filled in at creation ties the later session calls together. Process and
 * connection lookups and the trust statuses take no session id. Answers come back through
 * reference parameters beside the status, so a caller checks for 0 before using them.
 */
#pragma once

// The service's one door to the driver API library: one operation per library function that the
// service uses, each returning the function's Win32 status unchanged (0 success, 21 library not
// initialised, 2 unknown session, ...; see contracts/vardeno/VardenoExports.h).
//
//   VardenoGuid session{};
//   if (api.VardenoCreateSession(session, parameters) == 0) {
//       api.VardenoAddFileMask(session, L"C:\\Data\\*.docx", maskType, range);
//       api.VardenoStartSession(session, 1);
//   }
//
// Texts are wide; the implementation hands them to the library as zero-terminated UTF-16.
// Records are those of the library's header. A process "handle" of the self-defense process
// items is the driver's 64-bit process id. Any thread may call any operation at any time.

#include "contracts/vardeno/VardenoDriverApi.h"

#include <array>
#include <cstdint>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection {

// The driver's answer to VardenoGetBasicSessionInformation: 28 bytes, of which the service reads
// the first three 32-bit values.
using VardenoBasicSessionInformation = std::array<std::uint8_t, 28>;

// Apart from the destructor, every operation is pure virtual, so adding one here obliges each
// concrete implementation to define it. With no data or lock in this class, the promise that any
// thread may call is the implementation's to keep.
class VardenoAPIInterface {
public:
    // Virtual so that deleting an implementation through a pointer to this interface runs its own
    // destructor. This default body ends no session and does not call VardenoDone.
    virtual ~VardenoAPIInterface() = default;

    // Comes before the session calls: status 21 is the answer of a library not yet initialised.
    virtual std::uint32_t VardenoInit(std::uint32_t apiVersion) = 0;
    virtual std::uint32_t VardenoDone() = 0;
    // sessionId is an output, and it is the key for the later calls, so it is to be used after
    // status 0 and kept until VardenoDeleteSession.
    virtual std::uint32_t VardenoCreateSession(VardenoGuid& sessionId, const VardenoSessionParameters& parameters) = 0;
    // The id is taken as const, so the caller's copy keeps its old value after the deletion and
    // cannot itself show that the session is gone.
    virtual std::uint32_t VardenoDeleteSession(const VardenoGuid& sessionId) = 0;
    // The start mask by value: 1 file protection, 2 self defense, 8 network file protection,
    // 16 file server protection.
    virtual std::uint32_t VardenoStartSession(const VardenoGuid& sessionId, std::uint8_t startMask) = 0;
    virtual std::uint32_t VardenoStopSession(const VardenoGuid& sessionId) = 0;
    // The three values read take up bytes 0 to 11 of the 28. A byte array guarantees no 32-bit
    // alignment, so they are to be copied out, not read through a cast pointer.
    virtual std::uint32_t VardenoGetBasicSessionInformation(const VardenoGuid& sessionId,
                                                            VardenoBasicSessionInformation& information) = 0;
    // The feature value by value, as in the start mask.
    virtual std::uint32_t VardenoSetFeaturesEnabled(const VardenoGuid& sessionId, std::uint32_t feature,
                                                    std::uint8_t enabled) = 0;
    // The key is the driver's 64-bit process id, not the system's pid, which another process may
    // take over later.
    virtual std::uint32_t VardenoGetProcessInformation(std::uint64_t processId,
                                                       VardenoProcessInformation& information) = 0;
    // Connection and process ids are both plain 64-bit integers, so the compiler does not catch
    // one passed for the other.
    virtual std::uint32_t VardenoGetNetworkConnectionInformation(std::uint64_t connectionId,
                                                                 VardenoNetworkConnectionInformation& information) = 0;
    virtual std::uint32_t VardenoSuspendProcessInjectedThreads(const VardenoGuid& sessionId,
                                                               std::uint64_t processId) = 0;
    virtual std::uint32_t VardenoResumeProcessInjectedThreads(const VardenoGuid& sessionId,
                                                              std::uint64_t processId) = 0;
    virtual std::uint32_t VardenoTerminateProcessInjectedThreads(const VardenoGuid& sessionId,
                                                                 std::uint64_t processId) = 0;
    // Gives the count from which a caller chooses the range and buffer for
    // VardenoGetModifiedFilesByConnection. The two are separate calls, so the number may have
    // changed in between and status 122 still has to be handled.
    virtual std::uint32_t VardenoGetNumberOfModifiedFilesByConnection(const VardenoGuid& sessionId,
                                                                      std::uint64_t connectionId,
                                                                      std::uint32_t& count) = 0;
    // files: a buffer of bufferSize bytes (VARDENO_MODIFIED_FILES_SIZE(range.count)); too small:
    // 122 with the size needed written back.
    virtual std::uint32_t VardenoGetModifiedFilesByConnection(const VardenoGuid& sessionId, std::uint64_t connectionId,
                                                              const VardenoModifiedFilesRange& range,
                                                              VardenoModifiedFiles* files,
                                                              std::uint32_t& bufferSize) = 0;
    virtual std::uint32_t VardenoGetNumberOfModifiedFilesByProcess(const VardenoGuid& sessionId,
                                                                   std::uint64_t processId, std::uint32_t& count) = 0;
    // bufferSize is both input and output. If 100 bytes are passed and 160 are needed, the status
    // is 122 and bufferSize becomes 160; the retry needs a new buffer of that size, since the old
    // one still holds 100.
    virtual std::uint32_t VardenoGetModifiedFilesByProcess(const VardenoGuid& sessionId, std::uint64_t processId,
                                                           const VardenoModifiedFilesRange& range,
                                                           VardenoModifiedFiles* files, std::uint32_t& bufferSize) = 0;
    // Takes neither a range nor a path, so a caller cannot pick single files, and one status
    // answers for the whole request.
    virtual std::uint32_t VardenoRestoreFilesModifiedByProcess(const VardenoGuid& sessionId,
                                                               std::uint64_t processId) = 0;
    virtual std::uint32_t VardenoCleanupSnapshotsByProcess(const VardenoGuid& sessionId, std::uint64_t processId) = 0;
    virtual std::uint32_t VardenoAddFileMask(const VardenoGuid& sessionId, const std::wstring& mask,
                                             const std::uint32_t& maskType, const VardenoFileRange& range) = 0;
    // Needs the mask type but not the range, so a caller has to remember the type each mask was
    // added with.
    virtual std::uint32_t VardenoRemoveFileMask(const VardenoGuid& sessionId, const std::wstring& mask,
                                                const std::uint32_t& maskType) = 0;
    virtual std::uint32_t VardenoSelfDefenseAddFileItem(const VardenoGuid& sessionId, const std::wstring& path,
                                                        std::uint32_t desiredAccess) = 0;
    // Adds a software category and id to the plain form. There is no matching Ex removal:
    // VardenoSelfDefenseRemoveFileItem takes the path alone.
    virtual std::uint32_t VardenoSelfDefenseAddFileItemEx(const VardenoGuid& sessionId, const std::wstring& path,
                                                          std::uint32_t desiredAccess, std::uint32_t softwareCategory,
                                                          std::uint32_t softwareId) = 0;
    virtual std::uint32_t VardenoSelfDefenseRemoveFileItem(const VardenoGuid& sessionId, const std::wstring& path) = 0;
    virtual std::uint32_t VardenoSelfDefenseAddRegistryItem(const VardenoGuid& sessionId, const std::wstring& key,
                                                            const std::wstring& value,
                                                            std::uint32_t desiredAccess) = 0;
    virtual std::uint32_t VardenoSelfDefenseAddRegistryItemEx(const VardenoGuid& sessionId, const std::wstring& key,
                                                              const std::wstring& value, std::uint32_t desiredAccess,
                                                              std::uint32_t softwareCategory,
                                                              std::uint32_t softwareId) = 0;
    // Names the key without a value, although items are added with both, so a caller cannot single
    // out one value under a key.
    virtual std::uint32_t VardenoSelfDefenseRemoveRegistryItem(const VardenoGuid& sessionId,
                                                               const std::wstring& key) = 0;
    // Process and thread rights are separate masks of the same integer type; swapping them
    // compiles without complaint.
    virtual std::uint32_t VardenoSelfDefenseAddProcessItem(const VardenoGuid& sessionId, std::uint64_t process,
                                                           std::uint32_t processAccess,
                                                           std::uint32_t threadAccess) = 0;
    virtual std::uint32_t VardenoSelfDefenseAddProcessItemEx(const VardenoGuid& sessionId, std::uint64_t process,
                                                             std::uint32_t processAccess, std::uint32_t threadAccess,
                                                             std::uint32_t softwareCategory,
                                                             std::uint32_t softwareId) = 0;
    virtual std::uint32_t VardenoSelfDefenseRemoveProcessItem(const VardenoGuid& sessionId,
                                                              std::uint64_t process) = 0;
    virtual std::uint32_t VardenoSetProcessTrustStatus(std::uint64_t processId, const std::uint32_t& trustStatus) = 0;
    // Goes by path text, and the file at a path may no longer be the image a process runs;
    // ImagePathNamesImage tests that. VardenoSetProcessTrustStatus names the process by id
    // instead.
    virtual std::uint32_t VardenoSetImageFileTrustStatus(const std::wstring& imagePath,
                                                         const std::uint32_t& trustStatus) = 0;
    virtual std::uint32_t VardenoSetConnectionTrustStatus(std::uint64_t connectionId,
                                                          const std::uint32_t& trustStatus) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
