/*
 * Turns settings into the log level, the telemetry path, the user action manager and the alert
 * client with its sink. Optional sections that are absent yield an empty optional or a null
 * pointer instead of an error, and the steps that follow accept these. AbsentAuthenticator fills
 * the authenticator's place by refusing every request.
 */
#include "service/windows/assembly/MetricsAlertingSteps.h"

#include <stdexcept>

#include "common/async/Timer.h"
#include "http/Client.h"
#include "protection/paths/windows/PathExtractionVisitor.h"
#include "restoration/external/ExternalConfigReader.h"
#include "service/windows/assembly/AlertClientFactory.h"
#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

int MapLogLevel(Cfg::LogSeverityLevel level)
{
    // Mapped case by case, so the order of the enumerators does not matter. The numbers rise with
    // severity from Debug at 0 to Error at 3; any other value gives 4.
    switch (level) {
        case Cfg::LogSeverityLevel::Debug:
            return 0;
        case Cfg::LogSeverityLevel::Error:
            return 3;
        case Cfg::LogSeverityLevel::Info:
            return 1;
        case Cfg::LogSeverityLevel::Warn:
            return 2;
        default:
            return 4;
    }
}

std::unique_ptr<Kesh::Auth::AuthenticatorInterface> ApplyLogLevel(const Cfg::Tervalis& settings,
                                                                  Logging::LoggingManagerInterface& logManager,
                                                                  const AuthenticatorFactory& makeAuthenticator)
{
    // Mapped once, so the logging manager and the authenticator get the same number. The filter is
    // set before the authenticator is made.
    const int level = MapLogLevel(settings.LogLevel);
    logManager.SetSeverityFilter(level);
    return makeAuthenticator("tervalis", level);
}

std::optional<std::wstring> QuentaTelemetryConfigPath(const Cfg::Metrics& metrics)
{
    std::optional<std::wstring> path;
    if (metrics.TelemetryQuentaConfigPath) {
        path = FirstExtractedPath(*metrics.TelemetryQuentaConfigPath, Protection::CreatePathExtractionVisitor);
    }
    // Covers two cases at once: no path in the settings, and a configured text from which no path
    // could be extracted.
    if (!path) {
        LOG_WARNING << "Quenta telemetry config file path not found in configuration";
        return std::nullopt;
    }
    LOG_INFO << "Quenta telemetry config path set at '" << *path << "'";
    return path;
}

std::optional<Protocol::UserActionManager::CleanUp> UserActionCleanUp(const Cfg::Tervalis& settings,
                                                                      Async::Executor& userActionExecutor)
{
    // Without this section no timer is created, and the manager gets an empty clean-up.
    if (!settings.UserActionManager) {
        return std::nullopt;
    }
    return Protocol::UserActionManager::MakeCleanUp(settings.UserActionManager,
                                                    std::make_unique<Async::Timer>(userActionExecutor));
}

std::unique_ptr<Protocol::UserActionManager> CreateUserActionManager(
    const Cfg::Tervalis& settings, const Common::ClockInterface& clock, Async::Executor& userActionExecutor,
    Protection::ProcessInfoCollectionInterface& processes, Protection::ProcessSuspenderInterface& familySuspender,
    Metrics::AnalyticsCollectorInterface& analytics, Metrics::StatisticsCollectorInterface& statistics,
    std::shared_ptr<Protection::SuspensionRecordInterface> suspensionRecord)
{
    // Only the suspension record is shared with the manager; the clock, processes, suspender and
    // collectors are passed by reference and stay with the caller.
    return std::make_unique<Protocol::UserActionManager>(clock, processes, familySuspender, analytics, statistics,
                                                         UserActionCleanUp(settings, userActionExecutor),
                                                         std::move(suspensionRecord));
}

std::unique_ptr<Http::AlertClient> CreateAlertClient(const Cfg::Tervalis& settings, const Common::ClockInterface& clock,
                                                     Async::Executor& clientExecutor,
                                                     std::unique_ptr<Async::TimerInterface> resendTimer,
                                                     EnvironmentInfoProviderInterface& environment,
                                                     Kesh::Auth::AuthenticatorInterface& authenticator)
{
    // Null means that alerting is not configured. The resend timer handed in was already given up
    // by the caller and is destroyed unused.
    if (!settings.InterruptAlerter) {
        return nullptr;
    }
    // The HTTP client is new for this alert client and runs on the same executor that is passed
    // along beside it.
    return MakeAlertClient(*settings.InterruptAlerter, clock, std::make_unique<Dravik::Http::Client>(clientExecutor),
                           clientExecutor, authenticator, std::move(resendTimer), environment,
                           settings.AuthenticationRequired);
}

void InstallAlertSink(UserAlerterInterface& alerter, Http::AlertClient* alertClient)
{
    // With no client, a sink that is already set stays as it is. Takes a plain pointer, so
    // ownership of the client remains with the caller.
    if (alertClient != nullptr) {
        alerter.AlertSink = MakeAlertSink(*alertClient);
    }
}

std::string AbsentAuthenticator::GetAccessToken()
{
    throw std::runtime_error("Quenta is not connected");
}

// There is no return value to signal a refusal, so returning normally would look like an accepted
// token; the exception rejects each one, whatever its text.
void AbsentAuthenticator::VerifyToken(const std::string& /*token*/)
{
    throw std::runtime_error("Quenta is not connected");
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
