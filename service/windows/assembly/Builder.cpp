/*
 * Drives the steps object through the whole construction of the service. Build prepares the clock,
 * Xerces and the encryptor, lets BuildBackend create the components and the core, and then wraps
 * that core in the service. The steps share their results inside the steps object, not through the
 * builder, so the order of the calls is the only sign of what depends on what. The builder itself
 * keeps just the data folder. A failing step ends the sequence by exception, and Build logs it
 * before passing it on.
 */
#include "service/windows/assembly/Builder.h"

#include <stdexcept>
#include <string>

#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "common/logging/Logger.h"
#include "service/windows/assembly/DataFolder.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

std::string XercesMessage(const xercesc::XMLException& error)
{
    // transcode returns a buffer allocated by Xerces, which has to go back through
    // XMLString::release once the text is copied. The null check matters because a std::string
    // cannot be made from a null pointer.
    char* text = xercesc::XMLString::transcode(error.getMessage());
    std::string message = text != nullptr ? text : "";
    xercesc::XMLString::release(&text);
    return message;
}

}  // namespace

std::unique_ptr<Tervalis::Windows::Service> Builder::Build(
    BuildStepsInterface& steps, Async::ExecutorInterface& serviceExecutor, Async::ExecutorInterface& proxyExecutor,
    std::unique_ptr<Logging::LoggingManagerInterface> logManager,
    std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor)
{
    try {
        steps.CreateClock();
        LOG_INFO << "Initializing Xercesc";
        steps.InitializeXerces();
        if (!steps.CreateEncryptorFactory()) {
            LOG_FATAL << "Failed to initialize encryptor";
            // Caught by the std::exception handler below, so this failure leaves two fatal lines:
            // the one above and "Exception: Failed to initialize Encryptor".
            throw std::runtime_error("Failed to initialize Encryptor");
        }
        // Lends the log manager by reference; ownership moves to the service only in the next
        // statement, so the two must not be swapped.
        auto core = BuildBackend(steps, serviceExecutor, proxyExecutor, *logManager);
        return steps.CreateService(serviceExecutor, std::move(logManager), std::move(core),
                                   std::move(logCollectorExecutor));
    } catch (const xercesc::XMLException& error) {
        LOG_FATAL << "Exception while initializing XercesC: " << XercesMessage(error) << " ("
                  << static_cast<int>(error.getCode()) << ")";
        throw;
    } catch (const std::exception& error) {
        LOG_FATAL << "Exception: " << error.what();
        throw;
    } catch (...) {
        LOG_FATAL << "Unknown exception";
        throw;
    }
}

void Builder::InitializePaths(BuildStepsInterface& steps)
{
    // Stored before the directory change is tried, so DataFolder() returns the path even when this
    // method throws.
    dataFolder_ = GetDataFolder();
    if (!steps.SetCurrentDirectory(dataFolder_)) {
        throw std::runtime_error("Failed to initialize paths");
    }
}

// Logs nothing for a path failure and only an error line for curl; the fatal line comes from
// Build, so a direct caller has to report exceptions itself.
std::unique_ptr<Tervalis::Windows::BackendCoreInterface> Builder::BuildBackend(
    BuildStepsInterface& steps, Async::ExecutorInterface& serviceExecutor, Async::ExecutorInterface& proxyExecutor,
    Logging::LoggingManagerInterface& logManager)
{
    LOG_INFO << "Initializing Tervalis service";
    if (!steps.InitializeCurl()) {
        LOG_ERROR << "Unable to initialize curl";
        throw std::runtime_error("Failed to initialize curl");
    }
    // Must come before the first use of dataFolder_, which is empty until this call and is handed
    // to three steps below.
    InitializePaths(steps);
    steps.GenerateDefaultFiles(dataFolder_);
    steps.CreateConfigurationUpdaters(dataFolder_);
    steps.RecoverServiceSettings();
    steps.CopyOldConfigRetention();
    steps.RecoverConfiguration();
    steps.CreateCommandLineParser();
    steps.CreateProcessInfoCollection();
    steps.CreateFileInfoProvider();
    steps.CreateSignatureVerifier();
    steps.CreateHashCalculator();
    steps.CreatePosixTime();
    steps.CreateEnvironmentInfoProvider();
    steps.CreateNamedExecutor("analytics");
    steps.CreateAnalyticsCollector();
    steps.CreateNamedExecutor("telemetry");
    steps.CreateTelemetryCollector();
    steps.SetQuentaTelemetryConfigPath();
    steps.CreateExternalConfigReader();
    steps.CreateSession();
    steps.CreateNamedExecutor("statistics");
    steps.CreateStatisticsSerializer(dataFolder_);
    steps.CreateStatisticsCollector();
    // Looks at what the statistics collector already holds, so it has to follow the collector's
    // creation.
    steps.RegisterFirstSettingsEvent();
    steps.CreateNamedExecutor("rules");
    steps.CreateDriveNotifier(serviceExecutor);
    steps.CreateNamedExecutor("restore");
    steps.CreateExecutor("ml");
    steps.CreateNamedExecutor("perf");
    steps.CreatePerfMonitor();
    steps.CreateNamedExecutor("http");
    steps.CreateVendorInfoCollection();
    steps.CreateFileRestoration();
    steps.CreateMonitor();
    // Acts on the session made earlier by CreateSession.
    steps.SetSessionProtectionSwitches();
    steps.CreateTrustStatusChecker();
    steps.CreateProcessFamilySuspender();
    steps.CreateNamedExecutor("cloud");
    steps.CreateCloudWhiteList();
    steps.CreateExecutor("client");
    steps.CreateUserAlerter();
    steps.CreateNamedExecutor("userAction");
    steps.CreateUserActionManager();
    steps.CreateSuspiciousProcessManager(serviceExecutor);
    steps.CreateUserFilteringLists();
    steps.CreateHeuristicsEngine();
    steps.CreateVardeno();
    steps.CreateProcessProtector();
    steps.CreateRegistryProtector();
    LOG_INFO << "Initializing Cryptomining Protection component";
    steps.CreateNamedExecutor("CPEngine");
    steps.CreateCryptominingProviders();
    steps.CreateNamedExecutor("Visibility");
    steps.CreateCryptominingEngine();
    steps.CreateNamedExecutor("updates");
    steps.CreateCdnUpdater(serviceExecutor);
    steps.CreatePasswordProtector();
    steps.CreateRequestHandler(logManager);
    steps.CreateAuthenticator(logManager);
    steps.CreateAlertClient();
    // Connects the user alerter, made much earlier, with the alert client made just above; the
    // sink refers to that client, so this cannot move ahead of either.
    steps.InstallAlertSink();
    steps.CreatePosixTimeAdjustor();
    steps.CreateLibraryServer();
    steps.CreateManagementServer(serviceExecutor);
    steps.SubscribeConfigurationChanges();
    steps.CreateUpdaterList();
    steps.CreateCoreTimer(serviceExecutor);
    return steps.CreateBackendCore(serviceExecutor, proxyExecutor);
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
