#pragma once

// The one protection session of the test service over the driver API: tracking, self-defense and
// trust rules, start and stop, and the restoration of the files that its processes changed. Every
// operation answers a Win32 status (0 for success).
//
// The driver API calls the session's callbacks without a context, so the session that exists
// names itself in a process-wide pointer from before the API is initialised until after it is done;
// there is at most one session at a time in the service's slot. A session taken out of the slot
// while a call still holds it may end after the next one has begun: the driver API is ended only
// by the last session to end. Any thread may call a session's operations at once.

#include "core/common/Error.h"
#include "kernel/win/framework/usermode/process/Process.h"
#include "kernel/win/vardeno/control/service/DriverApiInterface.h"
#include "kernel/win/vardeno/control/service/contract/VardenoServiceContract.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Morvane::Kernel::Vardeno::Control {

// The features a session starts with: file protection, self-defense, network file protection
// and file-server protection.
inline constexpr std::uint8_t kSessionFeatures = 0x1B;
inline constexpr std::uint32_t kAllAccess = 0xFFFFFFFF;
inline constexpr std::uint32_t kStatusInvalidParameter = 87;
inline constexpr std::uint32_t kStatusNotSupported = 50;

// The status of a failure to start a program: the first Windows error its records carry.
std::uint32_t StatusSearch(const Common::Error& error);

class Session {
public:
    // Initialises the driver API and creates the driver session; status is 0 or the failing status.
    // A text of 512 UTF-16 units or more gives 87 before any driver call.
    Session(DriverApiInterface& api, const std::wstring& storageVolume, const std::wstring& recoveredFilesFolder,
            std::uint64_t storageSize, std::uint32_t maxFiles, std::uint32_t maxFileSize, std::uint32_t& status);
    // Deletes the driver session and ends the driver API (also after a failed construction).
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::uint32_t Start();
    std::uint32_t Stop();
    std::uint32_t Track(const std::wstring& path, const Contract::Range& range);
    std::uint32_t Protect(const std::wstring& path, Contract::ResourceType type);
    std::uint32_t Trust(const std::wstring& path);
    std::uint32_t Restore();
    // lowerCasePath: the image path lower-cased; imagePath: as the driver reported it (the file
    // whose signature is checked).
    bool IsProcessTrusted(const std::wstring& lowerCasePath, const std::wstring& imagePath);

    const VardenoGuid& Id() const noexcept { return id_; }
    // "%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X".
    std::wstring IdText() const;

    // The driver API's callbacks.
    static void OnFileChanged(const char16_t* path, std::uint64_t process, const VardenoDataRange* change,
                              const VardenoDataRange* pastRange, std::uint32_t operationFlags) noexcept;
    static void OnFileOverwritten(const char16_t* path, std::uint64_t process, const VardenoDataRange* pastRange,
                                  std::uint32_t operationFlags) noexcept;
    static void OnFileDeleted(const char16_t* path, std::uint64_t process, const VardenoDataRange* pastRange,
                              std::uint32_t deleteType, std::uint8_t fullRead, std::uint32_t operationFlags) noexcept;
    static void OnFileRenamed(const char16_t* newPath, const char16_t* oldPath, std::uint64_t process,
                              std::uint32_t operationFlags) noexcept;
    static void OnFileRestored(const char16_t* path, const char16_t* restoredPath, std::uint64_t process,
                               std::uint32_t result) noexcept;
    static void OnProcessEvent(std::uint64_t process, std::uint64_t parent, std::uint32_t* event) noexcept;

private:
    void Construct(const std::wstring& storageVolume, const std::wstring& recoveredFilesFolder,
                   std::uint64_t storageSize, std::uint32_t maxFiles, std::uint32_t maxFileSize, std::uint32_t& status);
    void AddModifyingProcess(std::uint64_t process);
    void ProcessStarted(std::uint64_t process);
    std::uint32_t StartProtectedProcess(const std::wstring& path);

    VardenoGuid id_{};
    DriverApiInterface& api_;
    bool apiStarted_ = false;
    std::mutex processLock_;  // guards startedProcesses_
    std::list<std::unique_ptr<UserMode::Process>> startedProcesses_;
    std::shared_mutex trustLock_;
    std::vector<std::wstring> trustedPaths_;
    bool trustSigned_ = false;
    std::mutex fileLock_;
    std::set<std::uint64_t> modifyingProcesses_;
};

}  // namespace Morvane::Kernel::Vardeno::Control
