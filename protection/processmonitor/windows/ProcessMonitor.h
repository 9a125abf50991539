#pragma once

// The process monitor over the driver API (ProcessMonitorInterface.h).
//
//   ProcessMonitor monitor(session, processes, vendors, statistics, verifier, fileInfo, api);
//   monitor.Update(nullptr, selfDefense);                            // guards processes matching its masks
//   monitor.OnProcessStateChanged(process, ProcessState::Started);   // vendor, maker or mask: guarded
//
// A process is guarded when at its start its image belongs to a vendor of the vendor-protection
// settings (guarded with the vendor's id), or is signed by the maker with a trusted signature,
// or matches a `Processes` / `Image` mask of the self-defense settings; and, while it runs, when
// an update adds a matching mask. Each guarded process keeps an open handle that pins it, opened
// by the driver's id (platform/process/DriverProcessId.h): a process that has ended by the time it
// is guarded, whoever holds its pid now, is not guarded. The guards are kept by the pid, as the
// driver's items name it, each with the driver's id of its process: a start of a later process on
// a guarded pid (its earlier process's end not told yet) guards the later one in place of the
// earlier, and an end drops a guard only when it is that process's.
//
// One lock guards the three tables and the stored document; the driver is called under it (it
// never calls back), the handlers, collections and statistics collector without it. The image
// lists go to the "rules" executor as tasks that hold the monitor (make it with make_shared), so
// it lives until the executor has run or dropped them.

#include "common/async/ExecutorInterface.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "platform/process/ProcessHandle.h"
#include "platform/text/CaseFolding.h"
#include "contracts/protection/driver/VardenoAPIInterface.h"
#include "contracts/protection/processmonitor/ProcessMonitorInterface.h"
#include "contracts/protection/session/SessionInterface.h"
#include "contracts/protection/signatures/SignatureVerifierInterface.h"
#include "protection/rulework/RuleWork.h"
#include "protection/vendors/VendorInfoCollectionInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

// The rights the driver guards on a guarded process and on its threads.
inline constexpr std::uint32_t GuardedProcessAccess = 0x80B;  // terminate, create thread, VM operation, suspend/resume
inline constexpr std::uint32_t GuardedThreadAccess = 0x13;    // terminate, suspend/resume, set context
// The software category of a vendor's items.
inline constexpr std::uint32_t VendorSoftwareCategory = 0xFF;

class ProcessMonitor final : public ProcessMonitorInterface, public std::enable_shared_from_this<ProcessMonitor> {
public:
    // The executor and the collections are the caller's and outlive the monitor.
    ProcessMonitor(Async::ExecutorInterface& rulesExecutor, std::shared_ptr<SessionInterface> session, ProcessInfoCollectionInterface& processInfoCollection,
                   VendorInfoCollectionInterface& vendorInfoCollection,
                   Metrics::StatisticsCollectorInterface& statisticsCollector,
                   std::shared_ptr<SignatureVerifierInterface> signatureVerifier,
                   std::shared_ptr<FileInfoProviderInterface> fileInfoProvider,
                   std::shared_ptr<VardenoAPIInterface> vardenoApi);

    void Update(std::shared_ptr<Cfg::SelfDefense> previous, std::shared_ptr<Cfg::SelfDefense> current) override;

    void OnSessionCreated() override;
    void OnSessionDeleted() override;
    void MonitorProcess(const ProcessInfo& process) override;
    void UnmonitorProcess(const ProcessInfo& process) override;
    void UnmonitorAllProcesses() override;
    bool IsProcessIdConsistent(InternalProcessId internalId, SystemWideProcessId processId) override;
    void SetImageFileTrustStatus(const std::wstring& imagePath, TrustStatus status) override;
    void SetImageFileTrustStatusList(std::vector<std::wstring> imagePaths, TrustStatus status,
                                     std::function<void()> sent = {}) override;
    void StopRuleWork() override;
    void SetProcessTrustStatus(const ProcessInfo& process, TrustStatus status) override;
    void SetConnectionTrustStatusByName(const std::wstring& name, TrustStatus status) override;
    // Logs "Setting the trust status of a list of N connection names to '<status>': S sent, K not
    // sent" (K: names whose connection is not known yet, or not known at all for NotTrusted).
    void SetConnectionTrustStatusByNameList(const std::vector<std::wstring>& names, TrustStatus status) override;
    void SetConnectionTrustStatus(const ConnectionInfo& connection, TrustStatus status) override;
    void OnProcessStateChanged(const ProcessInfo& process, ProcessState state) override;
    std::optional<std::uint64_t> FindConnectionId(const std::wstring& name) override;
    void OnRemoteThreadCreated(const ProcessInfo& source, const ProcessInfo& target) override;

private:
    struct MonitoredConnection {
        std::optional<std::uint64_t> connectionId;
        TrustStatus status = TrustStatus::NotTrusted;
    };
    using ConnectionTable =
        std::unordered_map<std::wstring, MonitoredConnection, Platform::Text::NoCaseHash, Platform::Text::NoCaseEqual>;

    // Steps 1 to 5 of a start: guards a vendor's, the maker's or (when `masks`) a mask-matched
    // process, with its line. Returns whether the process was one of them.
    bool GuardIfProtected(const ProcessInfo& process, bool masks);
    void MonitorVendorProcess(const ProcessInfo& process, std::uint64_t vendorId);
    // Opens the process by the driver's id and adds its item: plain, or the vendor's with its id.
    void Guard(const ProcessInfo& process, std::optional<std::uint64_t> vendorId);
    // Says why the process the driver named could not be opened, when it is gone.
    static void LogEnded(const ProcessInfo& process);
    // Asks the driver to drop the process's item; erases the entry on success. Lock held.
    void RemoveMonitoredProcess(SystemWideProcessId processId);
    void UnmonitorAllProcessesLocked();
    // SetConnectionTrustStatusByName with its lines at the severity given; true when the driver
    // was asked.
    bool SetConnectionTrustStatusByNameAt(const std::wstring& name, TrustStatus status, int severity);
    // Lock held; true when the driver was asked.
    bool PushConnectionTrustStatus(const std::optional<std::uint64_t>& connectionId, const std::wstring& name,
                                   TrustStatus status, int severity);
    bool IsConfiguredToBeProtected(const std::wstring& imagePath);
    // The running processes of the collection whose image matches the mask.
    std::vector<ProcessInfo> RunningProcessesMatching(const std::wstring& mask);

    // The list of SetImageFileTrustStatusList, on the "rules" executor.
    // Nothing without a session; true when every image was sent.
    bool SendImageTrustStatusList(const std::vector<std::wstring>& imagePaths, TrustStatus status);

    Async::ExecutorInterface& rulesExecutor_;
    RuleWork ruleWork_;
    std::shared_ptr<SessionInterface> session_;
    ProcessInfoCollectionInterface& processInfoCollection_;
    VendorInfoCollectionInterface& vendorInfoCollection_;
    Metrics::StatisticsCollectorInterface& statisticsCollector_;
    std::shared_ptr<SignatureVerifierInterface> signatureVerifier_;
    std::shared_ptr<FileInfoProviderInterface> fileInfoProvider_;
    std::shared_ptr<VardenoAPIInterface> vardenoApi_;

    std::mutex mutex_;
    std::shared_ptr<const Cfg::SelfDefense> selfDefenseSettings_;
    // A guarded process: the driver's id of it, and the handle that pins it.
    struct GuardedProcess {
        InternalProcessId id;
        Platform::ProcessHandle handle;
    };
    std::unordered_map<std::uint32_t, GuardedProcess> monitoredProcesses_{8};  // by pid
    std::unordered_set<std::wstring> protectedImageMasks_{8};
    ConnectionTable monitoredConnections_{8};
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
