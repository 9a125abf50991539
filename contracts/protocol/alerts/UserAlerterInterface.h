#pragma once

// Raising alerts: each operation builds one alert of the family in contracts/protocol/alerts/Alerts.h with
// a fresh alert id and hands it, with its ownership, to AlertSink. Without a sink nothing is
// raised; the three operations that return an alert id still take and return a fresh one.
//
//   alerter.AlertSink = [&client](std::unique_ptr<Alert> alert) { client.Send(std::move(alert)); };
//   auto id = alerter.RaiseSuspiciousProcessAlert(process, image, std::move(icon), std::move(data));
//   alerter.RaiseMBRAccessedAlert(L"\\Device\\Harddisk0\\DR0", process, false, false, image, boost::none);
//
// The sink is installed once, before the service starts, and read without a lock; it is called
// on the raising thread. Arguments taken by value are consumed whether or not an alert is raised.

#include "contracts/protocol/alerts/AlertData.h"
#include "contracts/protocol/alerts/Alerts.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis {

class UserAlerterInterface {
public:
    virtual ~UserAlerterInterface() = default;

    // The service stops: no further MBR alert is raised.
    virtual void Reset() = 0;
    virtual std::uint64_t RaiseSuspiciousConnectionAlert(const ConnectionInfo& connection, std::uint64_t detectionCount,
                                                         std::wstring hostName, std::wstring accountName,
                                                         std::vector<std::wstring> affectedFiles,
                                                         Detection::HeuristicResult suspectedReason) = 0;
    virtual std::uint64_t RaiseSuspiciousProcessAlert(const ProcessInfo& process, const FileInfo& image,
                                                      boost::optional<PngIcon> icon,
                                                      SuspiciousProcessAlertData data) = 0;
    virtual std::uint64_t RaiseSuspectedCryptominerAlert(const ProcessInfo& process, const FileInfo& image,
                                                         boost::optional<PngIcon> icon,
                                                         SuspectedCryptominerAlertData data) = 0;
    virtual void RaiseMorvaneArchiveFileAccessedAlert(const FileInfo& image, boost::optional<PngIcon> icon,
                                                      const ProcessInfo& process, const std::wstring& path,
                                                      std::optional<std::uint64_t> threatId) = 0;
    // At most one alert per process within three seconds.
    virtual void RaiseMBRAccessedAlert(const std::wstring& path, const ProcessInfo& process, bool scsi,
                                       bool injectedCode, const FileInfo& image, boost::optional<PngIcon> icon) = 0;
    virtual void RaiseInvalidNetworkRecoveryPathAlert(const std::string& path) = 0;
    virtual void RaiseUnsupportedBlackListPathAlert(const std::string& path) = 0;
    virtual void RaiseFailureToApplyServicePolicyAlert() = 0;

    std::function<void(std::unique_ptr<Alert>)> AlertSink;
};

}  // namespace Morvane::Dravik::Tervalis
