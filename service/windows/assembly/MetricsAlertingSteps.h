#pragma once

// The build steps that turn optional or unit-bearing service settings into components: the
// agent core's telemetry configuration path, the user-action manager's clean-up, the log level
// and the alert client.
//
//   int level = MapLogLevel(settings.LogLevel);                     // LOG_INFO -> 1
//   auto path = QuentaTelemetryConfigPath(settings.Metrics);        // logs either way
//   auto actions = CreateUserActionManager(settings, clock, userActionExecutor, processes, ...);
//   auto client = CreateAlertClient(settings, clock, clientExecutor, std::move(clientTimer), environment, auth);

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "contracts/agent_client/AuthenticatorInterface.h"
#include "common/async/Executor.h"
#include "common/async/TimerInterface.h"
#include "common/logging/LoggingManagerInterface.h"
#include "common/time/ClockInterface.h"
#include "config/settings/Tervalis.h"
#include "protocol/actions/UserActionManager.h"
#include "protocol/alerts/AlertClient.h"
#include "contracts/protection/suspension/SuspensionRecordInterface.h"
#include "contracts/protocol/alerts/UserAlerterInterface.h"
#include "contracts/restoration/environment/EnvironmentInfoProviderInterface.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

// The logging manager's level (0 debug, 1 info, 2 warning, 3 error, 4 critical) of a LogLevel
// setting; LOG_CRITICAL and any value outside the enumeration give 4.
int MapLogLevel(Cfg::LogSeverityLevel level);

// Makes the authenticator for a unit name at a log level (Kesh::Auth::CreateAuthenticator).
using AuthenticatorFactory =
    std::function<std::unique_ptr<Kesh::Auth::AuthenticatorInterface>(const std::string& unitName, int logLevel)>;

// The mapped LogLevel becomes the log manager's severity filter, then the authenticator of the
// unit "tervalis" is made at the same level. It may be none (no agent core settings).
std::unique_ptr<Kesh::Auth::AuthenticatorInterface> ApplyLogLevel(const Cfg::Tervalis& settings,
                                                                  Logging::LoggingManagerInterface& logManager,
                                                                  const AuthenticatorFactory& makeAuthenticator);

// The first path that Metrics/TelemetryQuentaConfigPath expands to, logged at info ("Quenta
// telemetry config path set at '<path>'"); without the element or a path, the warning "Quenta
// telemetry config file path not found in configuration" and nothing.
std::optional<std::wstring> QuentaTelemetryConfigPath(const Cfg::Metrics& metrics);

// With a UserActionManager element: a clean-up timer on the "userAction" executor and the
// element's interval (nanoseconds) and expiry (minutes), each only when present. Without it no
// timer is made and nothing is returned: the manager keeps its own defaults.
std::optional<Protocol::UserActionManager::CleanUp> UserActionCleanUp(const Cfg::Tervalis& settings,
                                                                      Async::Executor& userActionExecutor);

// The user-action manager with that clean-up, noting the user's answers in the suspension record
// when given one.
std::unique_ptr<Protocol::UserActionManager> CreateUserActionManager(
    const Cfg::Tervalis& settings, const Common::ClockInterface& clock, Async::Executor& userActionExecutor,
    Protection::ProcessInfoCollectionInterface& processes, Protection::ProcessSuspenderInterface& familySuspender,
    Metrics::AnalyticsCollectorInterface& analytics, Metrics::StatisticsCollectorInterface& statistics,
    std::shared_ptr<Protection::SuspensionRecordInterface> suspensionRecord = nullptr);

// The alert client of the InterruptAlerter element, with an HTTP client on the "client"
// executor; nothing without the element. The resend timer is taken over either way: without
// the element it is destroyed here.
std::unique_ptr<Http::AlertClient> CreateAlertClient(const Cfg::Tervalis& settings, const Common::ClockInterface& clock,
                                                     Async::Executor& clientExecutor,
                                                     std::unique_ptr<Async::TimerInterface> resendTimer,
                                                     EnvironmentInfoProviderInterface& environment,
                                                     Kesh::Auth::AuthenticatorInterface& authenticator);

// With an alert client, the user alerter's alerts go to it (the previous sink is dropped);
// without one the alerter keeps its sink (empty after construction).
void InstallAlertSink(UserAlerterInterface& alerter, Http::AlertClient* alertClient);

// Stands for the authenticator when none could be created (no agent core settings): no
// endpoint, no token, every token refused with "Quenta is not connected".
class AbsentAuthenticator final : public Kesh::Auth::AuthenticatorInterface {
public:
    std::optional<std::pair<std::string, std::int32_t>> GetQuentaEndpoint() override { return std::nullopt; }
    void Connect() override {}
    std::string GetAccessToken() override;
    void VerifyToken(const std::string& token) override;
    void ResetAccessToken() override {}
    std::optional<std::string> GetRegistrationServerAddress() override { return std::nullopt; }
};

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
