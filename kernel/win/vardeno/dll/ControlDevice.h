#pragma once

// The driver's control device as the library uses it: one instance per process, created by
// VardenoInit and dropped by VardenoDone. It keeps the sessions by id and turns every exported
// operation into product requests of the driver (or, for the injected threads, into two
// requests and work on the threads themselves). Every operation returns a Win32 status and
// throws nothing but an allocation failure, which the exports answer with 8.
//
//   auto device = ControlDevice::GetInstance(18);   // creates it and opens the device
//   device->CreateSession(id, &parameters);
//   device->StartSession(id, features);
//   ...
//   ControlDevice::DestroyInstance();              // deletes and stops every session

#include "kernel/win/framework/usermode/CriticalSection.h"
#include "kernel/win/framework/usermode/device/DriverApiClient.h"
#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/framework/usermode/objects/Guid.h"
#include "contracts/vardeno/RequestBlocks.h"
#include "kernel/win/vardeno/dll/ThreadControl.h"
#include "kernel/win/framework/usermode/diagnostics/TraceFrame.h"
#include "contracts/vardeno/VardenoDriverApi.h"

#include <cstdint>
#include <map>
#include <memory>

namespace Morvane::Kernel::Vardeno::Dll {

class Session;

// The API version our clients pass to VardenoInit. The library only traces the version a client
// gives: any version other than 0 is served.
inline constexpr std::uint32_t kApiVersion = 18;

// The buffer of request 22: a count, then that many thread ids.
struct ProcessInjectedThreadsInformation {
    std::uint32_t count;
    std::uint32_t threadIds[];
};

class ControlDevice final : public UserMode::DriverApiClient {
public:
    // The process-wide instance: with an api version other than 0 it is created (and the device
    // opened) when there is none; the version is traced, never compared. Empty when there is
    // none, also while DestroyInstance runs. Any thread: with version 0 it never waits; a creation waits for
    // a DestroyInstance under way, except on a callback thread, which gets nothing.
    static std::shared_ptr<ControlDevice> GetInstance(std::uint32_t apiVersion);
    // Drops the instance at once (later calls find none), then deletes and stops every session
    // and closes the device. Calls still holding the instance finish on it: requests waiting for
    // their answer complete with 995, later ones fail. Waits for a creation or destruction under
    // way on another thread. Not from a callback thread (it would wait for that callback).
    static void DestroyInstance();
    // True on a thread that runs a callback of a session.
    static bool IsInSessionCallback();

    explicit ControlDevice(std::uint32_t apiVersion);
    ~ControlDevice() override;

    // The session map.
    std::shared_ptr<Session> FindSession(const Shared::Guid& id);
    void AddSession(std::shared_ptr<Session> session);
    void RemoveSession(const Shared::Guid& id);

    // Sessions.
    std::uint32_t CreateSession(const Shared::Guid& id, const VardenoSessionParameters* parameters);
    std::uint32_t StartSession(const Shared::Guid& id, std::uint8_t features);
    std::uint32_t StopSession(const Shared::Guid& id);
    std::uint32_t DeleteSession(const Shared::Guid& id);
    std::uint32_t GetSessionInformation(const Shared::Guid& id, std::uint32_t informationClass, void* information);
    std::uint32_t SetFeaturesEnabled(const Shared::Guid& id, std::uint32_t featureMask, bool enable);
    std::uint32_t SetStackTraceMode(const Shared::Guid& id, std::uint32_t mode);
    // Sends the delete request of every session and stops each.
    void Stop();

    // File masks and self-defense items; texts must be shorter than their fields (87 otherwise).
    std::uint32_t AddFileMask(const Shared::Guid& id, const char16_t* mask, std::uint32_t maskType,
                              const VardenoFileRange& range);
    std::uint32_t RemoveFileMask(const Shared::Guid& id, const char16_t* mask, std::uint32_t maskType);
    std::uint32_t SelfDefenseAddFileItem(const Shared::Guid& id, const char16_t* mask, std::uint32_t desiredAccess,
                                         std::uint32_t softwareCategory, std::uint32_t softwareId);
    std::uint32_t SelfDefenseAddRegistryItem(const Shared::Guid& id, const char16_t* keyMask,
                                             const char16_t* valueMask, std::uint32_t desiredAccess,
                                             std::uint32_t softwareCategory, std::uint32_t softwareId);
    std::uint32_t SelfDefenseAddProcessItem(const Shared::Guid& id, std::uint64_t process,
                                            std::uint32_t processDesiredAccess, std::uint32_t threadsDesiredAccess,
                                            std::uint32_t softwareCategory, std::uint32_t softwareId);
    std::uint32_t SelfDefenseRemoveFileItem(const Shared::Guid& id, const char16_t* mask);
    std::uint32_t SelfDefenseRemoveRegistryItem(const Shared::Guid& id, const char16_t* keyMask);
    std::uint32_t SelfDefenseRemoveProcessItem(const Shared::Guid& id, std::uint64_t process);

    // Trust statuses.
    std::uint32_t SetProcessTrustStatus(std::uint64_t processId, std::uint32_t trustStatus);
    std::uint32_t SetImageFileTrustStatus(const char16_t* imagePath, std::uint32_t trustStatus);
    std::uint32_t SetConnectionTrustStatus(std::uint64_t connectionId, std::uint32_t trustStatus);

    // Changed files and their snapshots.
    std::uint32_t RestoreFilesModifiedByProcess(const Shared::Guid& id, std::uint64_t processId);
    std::uint32_t CleanupSnapshotsByProcess(const Shared::Guid& id, std::uint64_t processId);
    std::uint32_t GetNumberOfModifiedFilesByProcess(const Shared::Guid& id, std::uint64_t processId,
                                                    std::uint32_t& count);
    std::uint32_t GetNumberOfModifiedFilesByConnection(const Shared::Guid& id, std::uint64_t connectionId,
                                                       std::uint32_t& count);
    std::uint32_t GetModifiedFilesByProcess(const Shared::Guid& id, std::uint64_t processId,
                                            const VardenoModifiedFilesRange& range, VardenoModifiedFiles* files,
                                            std::uint32_t& bufferSize);
    std::uint32_t GetModifiedFilesByConnection(const Shared::Guid& id, std::uint64_t connectionId,
                                               const VardenoModifiedFilesRange& range, VardenoModifiedFiles* files,
                                               std::uint32_t& bufferSize);

    // Information.
    std::uint32_t GetProcessInformation(std::uint64_t processId, VardenoProcessInformation& information);
    std::uint32_t GetNetworkConnectionInformation(std::uint64_t connectionId,
                                                  VardenoNetworkConnectionInformation& information);

    // Injected threads.
    std::uint32_t GetNumberOfProcessInjectedThreads(const Shared::Guid& id, std::uint64_t processId,
                                                    std::uint32_t& count);
    std::uint32_t GetProcessInjectedThreads(const Shared::Guid& id, std::uint64_t processId,
                                            InjectedThreadOperation operation,
                                            ProcessInjectedThreadsInformation* buffer, std::uint32_t& bufferSize);
    std::uint32_t SuspendProcessInjectedThreads(const Shared::Guid& id, std::uint64_t processId);
    std::uint32_t ResumeProcessInjectedThreads(const Shared::Guid& id, std::uint64_t processId);
    std::uint32_t TerminateProcessInjectedThreads(const Shared::Guid& id, std::uint64_t processId);
    // What the injected-thread operations act on threads with (the system's threads unless set).
    void SetThreadControl(std::shared_ptr<ThreadControlInterface> threads);

private:
    struct ThreadOperation;

    template <class Block>
    std::uint32_t Send(RequestCode code, const Block& block, std::uint32_t outputSize = 0, void* output = nullptr);
    // Send, tracing a failure with the line (its one argument the status) in the function's name.
    template <class Block>
    std::uint32_t SendOrTrace(const char* function, RequestCode code, const Block& block, const wchar_t* failureLine,
                              std::uint32_t outputSize = 0, void* output = nullptr);
    std::uint32_t GetModifiedFiles(RequestCode code, const Shared::Guid& id, std::uint64_t objectId,
                                   const VardenoModifiedFilesRange& range, VardenoModifiedFiles* files,
                                   std::uint32_t& bufferSize);
    std::uint32_t ActOnInjectedThreads(const ThreadOperation& operation, const Shared::Guid& id,
                                       std::uint64_t processId);

    const std::uint32_t apiVersion_;
    UserMode::Diagnostics::TraceFrame traceFrame_;
    UserMode::CriticalSection deviceLock_;
    std::map<Shared::Guid, std::shared_ptr<Session>> sessions_;
    std::shared_ptr<ThreadControlInterface> threads_;
};

template <class Block>
std::uint32_t ControlDevice::Send(RequestCode code, const Block& block, std::uint32_t outputSize, void* output)
{
    return SendRequest(static_cast<std::uint32_t>(code), sizeof(Block), &block, outputSize, output, nullptr);
}

template <class Block>
std::uint32_t ControlDevice::SendOrTrace(const char* function, RequestCode code, const Block& block,
                                         const wchar_t* failureLine, std::uint32_t outputSize, void* output)
{
    const std::uint32_t status = Send(code, block, outputSize, output);
    if (status != 0) {
        VARDENO_TRACE_AS(function, 0, "E", failureLine, status);
    }
    return status;
}

// The bytes of a session id.
SessionIdField SessionIdBytes(const Shared::Guid& id) noexcept;

}  // namespace Morvane::Kernel::Vardeno::Dll
