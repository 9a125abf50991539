/*
 * Puts the driver's operations behind an abstract interface, which is the type the file monitor
 * holds. Arguments go from the caller to the library function, answers come back through non-const
 * reference or pointer parameters, and the return value is left for the status alone. Calls that
 * take a session id work within a session, so VardenoCreateSession has to come before them; those
 * without an id address the driver, a process, a connection or an image file directly.
 */
#pragma once

// The driver API wrapper over the delay-loaded libvardeno_driver_api.so: each operation binds
// its library function on first use and returns the function's status unchanged; nothing is
// logged, retried or checked here.
//
//   auto api = std::make_shared<VardenoAPI>(DriverApiLibrary());   // service/windows/DriverApiLoading.h
//   api->VardenoInit(18);   // loads the library: a missing library or function throws here
//
// The library is loaded by the first call of any operation, through the program's delay-load
// hooks, which decide where it comes from and what a failure's message says; it stays loaded
// for the process. Holds no lock and no state of its own: any thread, any time.

#include "contracts/protection/driver/VardenoAPIInterface.h"

#include <memory>

namespace Morvane::Platform::DynLib {
// A forward declaration is enough for a reference parameter and spares users of this header the
// loader's own header.
class DelayLoadedLibrary;
}

namespace Morvane::Dravik::Tervalis::Protection::Windows {

class VardenoAPI final : public VardenoAPIInterface {
public:
    // The library must outlive the wrapper.
    explicit VardenoAPI(Platform::DynLib::DelayLoadedLibrary& library);
    // Has to be defined where Functions is complete, because the unique_ptr deletes it there; an
    // implicit destructor would not compile wherever a wrapper is destroyed with Functions still
    // incomplete.
    ~VardenoAPI() override;
    // With the copies deleted there are no implicit moves either, so a wrapper stays at one
    // address and is shared through a pointer.
    VardenoAPI(const VardenoAPI&) = delete;
    VardenoAPI& operator=(const VardenoAPI&) = delete;

    std::uint32_t VardenoInit(std::uint32_t apiVersion) override;
    std::uint32_t VardenoDone() override;
    // sessionId is a non-const reference because it carries the new session's id back to the
    // caller; the later operations take that id as const.
    std::uint32_t VardenoCreateSession(VardenoGuid& sessionId, const VardenoSessionParameters& parameters) override;
    std::uint32_t VardenoDeleteSession(const VardenoGuid& sessionId) override;
    std::uint32_t VardenoStartSession(const VardenoGuid& sessionId, std::uint8_t startMask) override;
    std::uint32_t VardenoStopSession(const VardenoGuid& sessionId) override;
    std::uint32_t VardenoGetBasicSessionInformation(const VardenoGuid& sessionId,
                                                    VardenoBasicSessionInformation& information) override;
    std::uint32_t VardenoSetFeaturesEnabled(const VardenoGuid& sessionId, std::uint32_t feature,
                                            std::uint8_t enabled) override;
    std::uint32_t VardenoGetProcessInformation(std::uint64_t processId, VardenoProcessInformation& information) override;
    std::uint32_t VardenoGetNetworkConnectionInformation(std::uint64_t connectionId,
                                                         VardenoNetworkConnectionInformation& information) override;
    std::uint32_t VardenoSuspendProcessInjectedThreads(const VardenoGuid& sessionId, std::uint64_t processId) override;
    std::uint32_t VardenoResumeProcessInjectedThreads(const VardenoGuid& sessionId, std::uint64_t processId) override;
    std::uint32_t VardenoTerminateProcessInjectedThreads(const VardenoGuid& sessionId, std::uint64_t processId) override;
    std::uint32_t VardenoGetNumberOfModifiedFilesByConnection(const VardenoGuid& sessionId, std::uint64_t connectionId,
                                                              std::uint32_t& count) override;
    // files points to memory the caller owns, and range selects the wanted part of the list.
    // bufferSize is passed by reference, so the call can change it: read it again afterwards
    // instead of relying on the value passed in.
    std::uint32_t VardenoGetModifiedFilesByConnection(const VardenoGuid& sessionId, std::uint64_t connectionId,
                                                      const VardenoModifiedFilesRange& range,
                                                      VardenoModifiedFiles* files, std::uint32_t& bufferSize) override;
    std::uint32_t VardenoGetNumberOfModifiedFilesByProcess(const VardenoGuid& sessionId, std::uint64_t processId,
                                                           std::uint32_t& count) override;
    std::uint32_t VardenoGetModifiedFilesByProcess(const VardenoGuid& sessionId, std::uint64_t processId,
                                                   const VardenoModifiedFilesRange& range, VardenoModifiedFiles* files,
                                                   std::uint32_t& bufferSize) override;
    std::uint32_t VardenoRestoreFilesModifiedByProcess(const VardenoGuid& sessionId, std::uint64_t processId) override;
    std::uint32_t VardenoCleanupSnapshotsByProcess(const VardenoGuid& sessionId, std::uint64_t processId) override;
    // maskType is a plain number here. FileMaskType has the same 32-bit underlying type, so its
    // values convert without loss, for example 3 for an excluded mask that names no drive.
    std::uint32_t VardenoAddFileMask(const VardenoGuid& sessionId, const std::wstring& mask,
                                     const std::uint32_t& maskType, const VardenoFileRange& range) override;
    // No byte range is taken: a mask is withdrawn by its text and type, so the type should be the
    // one it was added with. The file monitor keeps to this by deriving the type from the mask
    // text both times.
    std::uint32_t VardenoRemoveFileMask(const VardenoGuid& sessionId, const std::wstring& mask,
                                        const std::uint32_t& maskType) override;
    std::uint32_t VardenoSelfDefenseAddFileItem(const VardenoGuid& sessionId, const std::wstring& path,
                                                std::uint32_t desiredAccess) override;
    std::uint32_t VardenoSelfDefenseAddFileItemEx(const VardenoGuid& sessionId, const std::wstring& path,
                                                  std::uint32_t desiredAccess, std::uint32_t softwareCategory,
                                                  std::uint32_t softwareId) override;
    // The access, category and id given when adding are not asked for again: within the session
    // the path alone names the item.
    std::uint32_t VardenoSelfDefenseRemoveFileItem(const VardenoGuid& sessionId, const std::wstring& path) override;
    std::uint32_t VardenoSelfDefenseAddRegistryItem(const VardenoGuid& sessionId, const std::wstring& key,
                                                    const std::wstring& value, std::uint32_t desiredAccess) override;
    std::uint32_t VardenoSelfDefenseAddRegistryItemEx(const VardenoGuid& sessionId, const std::wstring& key,
                                                      const std::wstring& value, std::uint32_t desiredAccess,
                                                      std::uint32_t softwareCategory,
                                                      std::uint32_t softwareId) override;
    // Takes the key without a value, so a caller cannot single out one value of a key for removal.
    std::uint32_t VardenoSelfDefenseRemoveRegistryItem(const VardenoGuid& sessionId, const std::wstring& key) override;
    std::uint32_t VardenoSelfDefenseAddProcessItem(const VardenoGuid& sessionId, std::uint64_t process,
                                                   std::uint32_t processAccess, std::uint32_t threadAccess) override;
    std::uint32_t VardenoSelfDefenseAddProcessItemEx(const VardenoGuid& sessionId, std::uint64_t process,
                                                     std::uint32_t processAccess, std::uint32_t threadAccess,
                                                     std::uint32_t softwareCategory, std::uint32_t softwareId) override;
    std::uint32_t VardenoSelfDefenseRemoveProcessItem(const VardenoGuid& sessionId, std::uint64_t process) override;
    // Neither this call nor the next two take a session id: the status is set for a process, an
    // image file or a connection as such, not for one session.
    std::uint32_t VardenoSetProcessTrustStatus(std::uint64_t processId, const std::uint32_t& trustStatus) override;
    std::uint32_t VardenoSetImageFileTrustStatus(const std::wstring& imagePath,
                                                 const std::uint32_t& trustStatus) override;
    std::uint32_t VardenoSetConnectionTrustStatus(std::uint64_t connectionId,
                                                  const std::uint32_t& trustStatus) override;

private:
    // Only declared here, so the set of bound functions can change without recompiling the users
    // of this header.
    struct Functions;
    std::unique_ptr<Functions> functions_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
