#pragma once

// The alert client: sends every raised alert (contracts/protocol/alerts/Alerts.h) to the alert receiver as
// one JSON document, posted over plain HTTP, with the agent core's bearer token while
// authentication is required; alerts the receiver fails to take wait in memory and go again at
// every resend pass.
//
//   AlertClient client(settings.InterruptAlerter.value(), clock, std::make_unique<Client>(clientExecutor),
//                      clientExecutor, authenticator, std::make_unique<Async::Timer>(clientExecutor),
//                      environment, settings.AuthenticationRequired);
//   alerter.AlertSink = [&client](std::unique_ptr<Alert> alert) { client.Send(std::move(alert)); };
//   client.ScheduleResend();                     // at service start
//
// The document: "context" ("resourceId": the instance id or "0", "machineId"), "details" (the
// kind's members, flags as 0 or 1, the machine's name and plan id), "type", and for a
// backup-archive alert "filePath"; members in byte order of their names, tab-indented.
//
// Answers: 200 is success; 400 to 499 other than 401, 408 and 429 reject the alert (dropped);
// every other status fails it (queued for the next pass; 401 also drops the cached token), and
// so does an exchange without a response (refused, reset, timed out). Backup-archive alerts go only while the current
// self-defense settings have BackupAlertEnabled.
//
// Threads: Send may be called from any thread and returns at once: the token and endpoint
// look-ups (which may block while the agent core reconnects), the document, the request and
// every outcome run on the "client" executor, as do the resend passes. Nothing is thrown
// towards the caller: an alert whose request cannot be made is logged and queued. The resend
// queue holds at most the limit given; beyond it the oldest alert is dropped with a warning.
// Update and SetAuthenticationRequired may come from any thread and apply from the next send.
// The client must outlive the tasks and callbacks it gives the executor: destroy it only after
// the "client" executor has stopped running. The token never appears in a log line.

#include "protocol/alerts/AlertClientInterface.h"
#include "contracts/protocol/alerts/Alerts.h"
#include "contracts/updates/UpdatableInterface.h"

#include <boost/optional/optional_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Async {
class ExecutorInterface;
class TimerInterface;
}  // namespace Morvane::Dravik::Async

namespace Morvane::Dravik::Common {
class ClockInterface;
}

namespace Morvane::Dravik::Http {
class ClientInterface;
struct Response;
}  // namespace Morvane::Dravik::Http

namespace Morvane::Dravik::Kesh::Auth {
class AuthenticatorInterface;
}

namespace Morvane::Dravik::Tervalis {
class EnvironmentInfoProviderInterface;
}

namespace Morvane::Dravik::Tervalis::Cfg {
struct AlertClient;
}

namespace Morvane::Dravik::Tervalis::Protection::Cfg {
class SelfDefense;
}

namespace Morvane::Dravik::Tervalis::Http {

// A SendIntervalSeconds of 0 is taken as this, and a TimeOutSeconds of 0 as the default, each
// with a warning.
inline constexpr std::chrono::seconds ShortestResendInterval{1};
inline constexpr std::chrono::seconds DefaultRequestTimeout{30};

class AlertClient final : public AlertClientInterface, public UpdatableInterface<Protection::Cfg::SelfDefense> {
public:
    static constexpr std::size_t DefaultResendQueueLimit = 1000;

    // Borrows the clock, the executor, the authenticator and the environment information; owns the
    // HTTP client (on the same executor) and the resend timer, which may be missing.
    AlertClient(const Cfg::AlertClient& settings, const Common::ClockInterface& clock,
                std::unique_ptr<Dravik::Http::ClientInterface> httpClient, Async::ExecutorInterface& clientExecutor,
                Kesh::Auth::AuthenticatorInterface& authenticator, std::unique_ptr<Async::TimerInterface> resendTimer,
                EnvironmentInfoProviderInterface& environment, bool authenticationRequired,
                std::size_t resendQueueLimit = DefaultResendQueueLimit);
    ~AlertClient() override;
    AlertClient(const AlertClient&) = delete;
    AlertClient& operator=(const AlertClient&) = delete;

    // Takes the alert over and hands it to the "client" executor; any thread.
    void Send(std::unique_ptr<Alert> alert);
    // Arms the resend timer once, from the "client" executor; without a timer, warns and never resends.
    void ScheduleResend() override;
    // On the "client" executor: cancels the pending resend pass; no pass re-arms afterwards.
    void CancelResend() override;
    void SetAuthenticationRequired(bool required) override;
    // Only the current document counts: its BackupAlertEnabled, false when absent or without a document.
    void Update(std::shared_ptr<Protection::Cfg::SelfDefense> previous,
                std::shared_ptr<Protection::Cfg::SelfDefense> current) override;

private:
    // On the executor: writes, and sends or drops or queues, one alert.
    void SendNow(std::unique_ptr<Alert> alert);
    void OnResponse(const boost::optional<Dravik::Http::Response>& response, std::uint64_t id,
                    std::unique_ptr<Alert> alert);
    void QueueForResend(std::unique_ptr<Alert> alert);
    void ArmResendTimer();
    void ResendQueuedAlerts();

    const Common::ClockInterface& clock_;
    std::unique_ptr<Dravik::Http::ClientInterface> httpClient_;
    Async::ExecutorInterface& executor_;
    Kesh::Auth::AuthenticatorInterface& authenticator_;
    std::unique_ptr<Async::TimerInterface> resendTimer_;
    EnvironmentInfoProviderInterface& environment_;
    std::atomic<bool> authenticationRequired_;
    bool resendCancelled_ = false;  // only on the executor

    std::mutex queueMutex_;
    std::vector<std::unique_ptr<Alert>> resendQueue_;
    const std::size_t resendQueueLimit_;

    const std::chrono::nanoseconds resendInterval_;
    const std::int64_t requestTimeoutMilliseconds_;
    const std::string address_;
    const std::string target_;
    const std::int32_t port_;

    std::shared_mutex settingsLock_;
    std::shared_ptr<Protection::Cfg::SelfDefense> selfDefense_;
    bool backupAlertEnabled_ = false;
};

}  // namespace Morvane::Dravik::Tervalis::Http
