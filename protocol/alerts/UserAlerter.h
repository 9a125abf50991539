#pragma once

// The user alerter: builds each alert with the process information collection's flags for
// process alerts (critical: maker or critical signer; interpreter: the image has a command-line
// rule; can be black-listed: not critical) and hands it to the sink. MBR alerts pass a cache
// that lets one alert per process through within three seconds.
//
//   UserAlerter alerter([&client] { return std::make_unique<Async::Timer>(client); }, processes);
//   alerter.AlertSink = ...;
//   alerter.RaiseMBRAccessedAlert(path, process, false, false, image, boost::none);  // alert
//   alerter.RaiseMBRAccessedAlert(path, process, false, false, image, boost::none);  // skipped
//   alerter.Reset();                                                                // no MBR alert any more
//
// Threads: the raising operations from any thread; they share the atomic alert-id counter and
// the MBR cache under its mutex, which is never held while the sink runs. The cache's timers
// are made and armed on the raising thread under the mutex; their removals run on the timers'
// executor ("client") and take the mutex too. The collection is borrowed and must outlive the
// alerter; the timers it owns end with it, their removals not run.

#include "contracts/protocol/alerts/UserAlerterInterface.h"

#include "common/async/TimerInterface.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Morvane::Dravik::Tervalis::Protocol {

class UserAlerter final : public UserAlerterInterface {
public:
    using TimerFactory = std::function<std::unique_ptr<Async::TimerInterface>()>;

    static constexpr std::chrono::milliseconds MBRAlertInterval{3000};

    UserAlerter(TimerFactory timerFactory, Protection::ProcessInfoCollectionInterface& processes);
    ~UserAlerter() override;
    UserAlerter(const UserAlerter&) = delete;
    UserAlerter& operator=(const UserAlerter&) = delete;

    void Reset() override;
    std::uint64_t RaiseSuspiciousConnectionAlert(const ConnectionInfo& connection, std::uint64_t detectionCount,
                                                 std::wstring hostName, std::wstring accountName,
                                                 std::vector<std::wstring> affectedFiles,
                                                 Detection::HeuristicResult suspectedReason) override;
    std::uint64_t RaiseSuspiciousProcessAlert(const ProcessInfo& process, const FileInfo& image,
                                              boost::optional<PngIcon> icon, SuspiciousProcessAlertData data) override;
    std::uint64_t RaiseSuspectedCryptominerAlert(const ProcessInfo& process, const FileInfo& image,
                                                 boost::optional<PngIcon> icon,
                                                 SuspectedCryptominerAlertData data) override;
    void RaiseMorvaneArchiveFileAccessedAlert(const FileInfo& image, boost::optional<PngIcon> icon,
                                              const ProcessInfo& process, const std::wstring& path,
                                              std::optional<std::uint64_t> threatId) override;
    void RaiseMBRAccessedAlert(const std::wstring& path, const ProcessInfo& process, bool scsi, bool injectedCode,
                               const FileInfo& image, boost::optional<PngIcon> icon) override;
    void RaiseInvalidNetworkRecoveryPathAlert(const std::string& path) override;
    void RaiseUnsupportedBlackListPathAlert(const std::string& path) override;
    void RaiseFailureToApplyServicePolicyAlert() override;

private:
    // Fills the process fields and the collection's three flags.
    void FillProcessAlert(ProcessAlert& alert, const ProcessInfo& process, const FileInfo& image,
                          boost::optional<PngIcon> icon);
    // Whether the MBR cache lets an alert for the process through now.
    bool PassMBRAlertsCache(Common::ProcessID<Common::InternalTag> process);
    void RemoveFromMBRAlertsCache(Common::ProcessID<Common::InternalTag> process);

    Protection::ProcessInfoCollectionInterface& processes_;
    std::mutex mutex_;
    TimerFactory timerFactory_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Async::TimerInterface>> mbrAlerts_;
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
