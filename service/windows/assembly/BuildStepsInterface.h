#pragma once

// The one seam of the backend build: every creation the builder makes goes through one operation
// here, in the order `Builder` calls them. The production steps object binds the factories and
// assembly functions of this folder and keeps what they make for the length of one build; the
// recording fake (testing/RecordingBuildSteps.h) shows the order without building a service.
//
//   Builder builder;
//   auto service = builder.Build(steps, serviceExecutor, proxyExecutor, std::move(logManager),
//                                std::move(logCollectorExecutor));
//
// Operations that the build may fail on return false; the builder logs and throws.

#include <memory>
#include <string>

#include "common/async/ExecutorInterface.h"
#include "common/logging/LoggingManagerInterface.h"
#include "service/windows/BackendCoreInterface.h"

namespace Morvane::Dravik::Tervalis::Windows {
class Service;
}

namespace Morvane::Dravik::Tervalis::Backend::Windows {

class BuildStepsInterface {
public:
    virtual ~BuildStepsInterface() = default;

    // Build
    virtual void CreateClock() = 0;
    virtual void InitializeXerces() = 0;                  // locale "en_US"
    virtual bool CreateEncryptorFactory() = 0;
    virtual std::unique_ptr<Tervalis::Windows::Service> CreateService(
        Async::ExecutorInterface& serviceExecutor, std::unique_ptr<Logging::LoggingManagerInterface> logManager,
        std::unique_ptr<Tervalis::Windows::BackendCoreInterface> core, std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor) = 0;

    // BuildBackend, executors
    // An executor made by the named-executor factory.
    virtual void CreateNamedExecutor(const std::string& name) = 0;
    // An executor made directly ("ml", "client").
    virtual void CreateExecutor(const std::string& name) = 0;

    // BuildBackend, in order
    virtual bool InitializeCurl() = 0;                    // all features
    virtual bool SetCurrentDirectory(const std::wstring& dataFolder) = 0;
    virtual void GenerateDefaultFiles(const std::wstring& dataFolder) = 0;
    virtual void CreateConfigurationUpdaters(const std::wstring& dataFolder) = 0;
    // Recovers and commits the service-wide settings; every later setting comes from them.
    virtual void RecoverServiceSettings() = 0;
    virtual void CopyOldConfigRetention() = 0;
    virtual void RecoverConfiguration() = 0;              // all sixteen, in record order
    virtual void CreateCommandLineParser() = 0;
    virtual void CreateProcessInfoCollection() = 0;       // with the system-root mask
    virtual void CreateFileInfoProvider() = 0;            // with the catalogue and icon extractors
    virtual void CreateSignatureVerifier() = 0;           // with the untrusted-signers hash set
    virtual void CreateHashCalculator() = 0;
    virtual void CreatePosixTime() = 0;
    virtual void CreateEnvironmentInfoProvider() = 0;
    virtual void CreateAnalyticsCollector() = 0;
    virtual void CreateTelemetryCollector() = 0;          // with its timer
    virtual void SetQuentaTelemetryConfigPath() = 0;
    virtual void CreateExternalConfigReader() = 0;
    virtual void CreateSession() = 0;                     // with the driver API
    virtual void CreateStatisticsSerializer(const std::wstring& dataFolder) = 0;
    virtual void CreateStatisticsCollector() = 0;         // with its two timers
    // A first FILE_PROTECTION settings event when the collector holds none and `Enabled` is set.
    virtual void RegisterFirstSettingsEvent() = 0;
    virtual void CreateDriveNotifier(Async::ExecutorInterface& serviceExecutor) = 0;
    virtual void CreatePerfMonitor() = 0;                 // with its CPU information
    virtual void CreateVendorInfoCollection() = 0;
    virtual void CreateFileRestoration() = 0;
    virtual void CreateMonitor() = 0;
    virtual void SetSessionProtectionSwitches() = 0;      // network files, then file servers
    virtual void CreateTrustStatusChecker() = 0;          // with the list manager and white-hash set
    virtual void CreateProcessFamilySuspender() = 0;
    virtual void CreateCloudWhiteList() = 0;              // with its client and timer
    virtual void CreateUserAlerter() = 0;                 // with the "client" timer
    virtual void CreateUserActionManager() = 0;
    virtual void CreateSuspiciousProcessManager(Async::ExecutorInterface& serviceExecutor) = 0;
    virtual void CreateUserFilteringLists() = 0;
    virtual void CreateHeuristicsEngine() = 0;
    virtual void CreateVardeno() = 0;
    virtual void CreateProcessProtector() = 0;
    virtual void CreateRegistryProtector() = 0;
    virtual void CreateCryptominingProviders() = 0;
    virtual void CreateCryptominingEngine() = 0;          // with the visibility and trace providers
    virtual void CreateCdnUpdater(Async::ExecutorInterface& serviceExecutor) = 0;
    virtual void CreatePasswordProtector() = 0;
    virtual void CreateRequestHandler(Logging::LoggingManagerInterface& logManager) = 0;
    virtual void CreateAuthenticator(Logging::LoggingManagerInterface& logManager) = 0;
    virtual void CreateAlertClient() = 0;
    virtual void InstallAlertSink() = 0;
    virtual void CreatePosixTimeAdjustor() = 0;
    virtual void CreateLibraryServer() = 0;
    virtual void CreateManagementServer(Async::ExecutorInterface& serviceExecutor) = 0;
    virtual void SubscribeConfigurationChanges() = 0;
    virtual void CreateUpdaterList() = 0;
    virtual void CreateCoreTimer(Async::ExecutorInterface& serviceExecutor) = 0;
    virtual std::unique_ptr<Tervalis::Windows::BackendCoreInterface> CreateBackendCore(Async::ExecutorInterface& serviceExecutor,
                                                                    Async::ExecutorInterface& proxyExecutor) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
