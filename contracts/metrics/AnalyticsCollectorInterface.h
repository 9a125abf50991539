#pragma once

// Collects analytics events of ransomware detections, cryptomining detections and accesses
// refused or allowed by self-defense, stores them in the analytics database and uploads them
// on a timer.
//
//   analytics.RegisterSuspiciousProcess(alertId, process, 1, std::move(files), 1500);  // pending
//   analytics.RegisterSuspiciousProcessAction(alertId, 1);                              // terminated
//   analytics.RegisterSendRealTimeEvent(alertId);                                       // stored
//
// Operations 3 to 11 post their work to the "analytics" executor and return at once; the four
// self-defense operations read the time on the caller's thread and post the rest.

#include <cstdint>
#include <string>
#include <vector>

#include "common/identity/ProcessID.h"
#include "contracts/cryptomining/rules/RuleTelemetry.h"

namespace Morvane::Dravik::Tervalis {
struct ProcessInfo;
}

namespace Morvane::Dravik::Tervalis::Metrics {

// The identifier of a detection's alert or pending user action.
using AlertId = std::uint64_t;

class AnalyticsCollectorInterface {
public:
    virtual ~AnalyticsCollectorInterface() = default;

    // The first upload and the upload schedule.
    virtual void Start() = 0;
    // No further upload is scheduled.
    virtual void Stop() = 0;

    // A process that the cloud white list cleared. detectionKind: 1 data change, 2 rename,
    // 3 create or delete.
    virtual void RegisterRealTimeEvent(const ProcessInfo& process, std::int32_t detectionKind,
                                       std::uint64_t detectionTimeframe, std::vector<std::wstring> modifiedFiles) = 0;
    // Opens a pending real-time event.
    virtual void RegisterSuspiciousProcess(AlertId alertId, const ProcessInfo& process, std::int32_t detectionKind,
                                           std::vector<std::wstring> modifiedFiles,
                                           std::uint64_t detectionTimeframe) = 0;
    // userAction: 0 allow, 1 terminate.
    virtual void RegisterSuspiciousProcessAction(AlertId alertId, std::int32_t userAction) = 0;
    virtual void RegisterFileRestore(Common::ProcessID<Common::InternalTag> process, bool success) = 0;
    // Stores the pending real-time event and forgets it.
    virtual void RegisterSendRealTimeEvent(AlertId alertId) = 0;

    // A rule that does not alert the user.
    virtual void RegisterCryptominingProtectionEvent(const ProcessInfo& process,
                                                     CryptominingProtection::Rules::RuleTelemetry telemetry) = 0;
    // Opens a pending cryptomining event.
    virtual void RegisterSuspectedCryptominer(AlertId alertId, const ProcessInfo& process,
                                              CryptominingProtection::Rules::RuleTelemetry telemetry) = 0;
    // userAction: 0 allow, 1 terminate.
    virtual void RegisterSuspiciousCryptominerAction(AlertId alertId, std::int32_t userAction) = 0;
    // Stores the pending cryptomining event and forgets it.
    virtual void SendCryptominingProtectionEvent(AlertId alertId) = 0;

    // Self-defense events: a backup archive touched (always refused), a protected process
    // opened, a protected registry path touched, and any other access.
    virtual void RegisterBackupArchiveAccess(const ProcessInfo& process, const std::wstring& archivePath) = 0;
    virtual void RegisterProcessAccess(const ProcessInfo& process, bool allowed) = 0;
    virtual void RegisterRegistryAccess(const ProcessInfo& process, bool allowed, const std::wstring& registryPath) = 0;
    virtual void RegisterSelfDefenseAccess(const ProcessInfo& process, bool flag, const std::wstring& text) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Metrics
