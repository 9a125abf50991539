#pragma once

// The service's one monitor: registered process-wide so that the driver callbacks (plain
// functions, windows/DriverCallbacks.h) find it, it builds the session parameters with the
// callback table, owns the monitors and the stack-trace handler that the callbacks hand events
// to, and supplies the callbacks' look-ups of the process or connection behind an event.
//
//   Monitor monitor(L"C:\\", 3072, L"C:\\ProgramData\\Morvane\\Restored Network Files", parser,
//                   std::move(perfMonitor), std::move(processes), std::move(vendors), session,
//                   verifier, api, restoration, makeFileMonitor, makeProcessMonitor,
//                   makeRegistryMonitor, makeStackTraceHandler);
//   monitor.GetFileMonitor().fileWriteHandler = ...;   // before the session is started
//   session->StartSession();                           // callbacks arrive from now on
//   ...
//   monitor.Shutdown();                                // before the monitor is destroyed
//
// Construction throws std::runtime_error with "Failed to initialize Monitor (monitor is already
// alive)" while another monitor is registered (which stays registered), "Failed to create driver
// session parameters" for a storage volume of 512 UTF-16 units or more (the session then
// receives nothing) or a recovered-files folder the session refuses, and "Failed to initialize
// FileMonitor/ProcessMonitor/RegistryMonitor" when a monitor factory returns nothing. A
// construction that fails after registering withdraws the registration, so a new monitor can be
// made.
//
// Threads: the monitor has none. The callbacks read the registration and the members without a
// lock, on the driver library's pool threads, several at once; the members are fixed when the
// construction ends. Shutdown deletes the session (whose deletion waits for the callbacks) before
// it withdraws the registration, and destruction must come after Shutdown (a monitor destroyed
// while still registered withdraws its registration, so that no callback reaches it). The look-ups run on
// the calling thread; the host-name look-up waits for the resolver at most three seconds.
//
// Stand-in: the monitors are held by shared pointers, because the file monitor's tasks keep it
// alive through shared_from_this; the monitor is still the one owner that the backend knows.

#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"
#include "contracts/vardeno/VardenoDriverApi.h"
#include "protection/commandline/CommandLineParserInterface.h"
#include "contracts/protection/driver/VardenoAPIInterface.h"
#include "protection/monitor/MonitorInterface.h"
#include "protection/monitor/windows/UndescribedProcesses.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/session/SessionInterface.h"
#include "contracts/protection/signatures/SignatureVerifierInterface.h"
#include "protection/vendors/VendorInfoCollectionInterface.h"
#include "contracts/restoration/restore/FileRestorationInterface.h"
#include "contracts/service/PerfMonitorInterface.h"

#include <boost/optional/optional.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

class Monitor final : public MonitorInterface {
public:
    using FileMonitorFactory = std::function<std::shared_ptr<FileMonitorInterface>()>;
    using ProcessMonitorFactory = std::function<std::shared_ptr<ProcessMonitorInterface>()>;
    using RegistryMonitorFactory = std::function<std::shared_ptr<RegistryMonitorInterface>()>;
    using StackTraceHandlerFactory = std::function<std::shared_ptr<MlServiceInterface>()>;

    static constexpr std::uint32_t MaxFiles = 10240;

    Monitor(const std::wstring& storageVolume, std::uint64_t storageSizeMegabytes,
            const std::wstring& recoveredFilesFolder, CommandLineParserInterface& commandLineParser,
            std::unique_ptr<PerfMonitorInterface> perfMonitor,
            std::unique_ptr<ProcessInfoCollectionInterface> processInfoCollection,
            std::unique_ptr<VendorInfoCollectionInterface> vendorInfoCollection,
            std::shared_ptr<SessionInterface> session, std::shared_ptr<SignatureVerifierInterface> signatureVerifier,
            std::shared_ptr<VardenoAPIInterface> api, std::shared_ptr<FileRestorationInterface> fileRestoration,
            const FileMonitorFactory& makeFileMonitor, const ProcessMonitorFactory& makeProcessMonitor,
            const RegistryMonitorFactory& makeRegistryMonitor, const StackTraceHandlerFactory& makeStackTraceHandler);
    ~Monitor() override;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    FileMonitorInterface& GetFileMonitor() override { return *fileMonitor_; }
    ProcessMonitorInterface& GetProcessMonitor() override { return *processMonitor_; }
    RegistryMonitorInterface& GetRegistryMonitor() override { return *registryMonitor_; }
    MlServiceInterface& GetStackTraceHandler() override { return *stackTraceHandler_; }
    void TakeInOwnProcess() override;
    bool Shutdown() override;

    // True while a monitor is registered. Any thread.
    static bool IsAlive() noexcept;
    // The registered monitor, or null: what the driver callbacks work with.
    static Monitor* Registered() noexcept;

    // The driver's record of the process (an error line and nothing when the driver cannot give
    // it; the driver's answer in `answer` when given, 87 when it knows no such process), with the parser's
    // description of its command line.
    static boost::optional<ProcessInfo> LookupProcessInformation(VardenoAPIInterface& api, std::uint64_t internalId,
                                                                 CommandLineParserInterface& commandLineParser,
                                                                 std::uint32_t* answer = nullptr);
    // The driver's record of the connection with its peer's host name and account name, asked
    // on every call (an error line and nothing when the driver cannot give it).
    static boost::optional<ConnectionInfo> LookupConnectionInformation(VardenoAPIInterface& api,
                                                                       std::uint64_t connectionId);
    // "domain\user" of the SID text; a warning and nothing when it has no account.
    static boost::optional<std::wstring> LookupAccountName(const std::wstring& sid);
    // The host name of the address of family 2 (IPv4) or 23 (IPv6); a warning and nothing when
    // the look-up fails. Any other family gets an empty host name, without a look-up.
    static boost::optional<std::wstring> LookupHostName(const std::wstring& address, std::uint32_t family,
                                                        std::uint16_t port);
    // The path as UTF-8 between double quotes, '&' before each '"' and '&' inside it, control
    // characters escaped.
    static void WriteQuotedPath(std::ostream& stream, const std::wstring& path);
    static std::uint32_t RemoveAccessBits(std::uint32_t mask, std::uint32_t bits) noexcept { return mask & ~bits; }

    // What the callbacks use.
    ProcessInfoCollectionInterface& ProcessInfoCollection() noexcept { return *processInfoCollection_; }
    SignatureVerifierInterface& SignatureVerifier() noexcept { return *signatureVerifier_; }
    VardenoAPIInterface& Api() noexcept { return *api_; }
    CommandLineParserInterface& CommandLineParser() noexcept { return commandLineParser_; }
    FileRestorationInterface& FileRestoration() noexcept { return *fileRestoration_; }
    UndescribedProcesses& Undescribed() noexcept { return undescribed_; }

private:
    bool CreateSessionParameters(const std::wstring& storageVolume, std::uint64_t storageSizeMegabytes,
                                 const std::wstring& recoveredFilesFolder);
    void Initialize(const std::wstring& storageVolume, std::uint64_t storageSizeMegabytes,
                    const std::wstring& recoveredFilesFolder, const FileMonitorFactory& makeFileMonitor,
                    const ProcessMonitorFactory& makeProcessMonitor, const RegistryMonitorFactory& makeRegistryMonitor,
                    const StackTraceHandlerFactory& makeStackTraceHandler);

    // Destroyed in reverse order.
    CommandLineParserInterface& commandLineParser_;
    std::unique_ptr<PerfMonitorInterface> perfMonitor_;
    std::unique_ptr<ProcessInfoCollectionInterface> processInfoCollection_;
    std::unique_ptr<VendorInfoCollectionInterface> vendorInfoCollection_;
    std::shared_ptr<FileMonitorInterface> fileMonitor_;
    std::shared_ptr<ProcessMonitorInterface> processMonitor_;
    std::shared_ptr<RegistryMonitorInterface> registryMonitor_;
    std::shared_ptr<MlServiceInterface> stackTraceHandler_;
    std::shared_ptr<SessionInterface> session_;
    std::shared_ptr<SignatureVerifierInterface> signatureVerifier_;
    std::shared_ptr<VardenoAPIInterface> api_;
    std::shared_ptr<FileRestorationInterface> fileRestoration_;
    UndescribedProcesses undescribed_;
    bool winsockStarted_ = false;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
