#pragma once

// The production steps of the backend build: each operation binds one factory or assembly step of
// this folder and keeps what it makes until a later step hands it on, to the backend core at the
// end of the build. What stays here lives as long as this object: the stand-in that the management
// server and the alert client borrow when no authenticator could be made, so the object outlives
// the service it built. One build per object.
//
//   ProductionBuildSteps steps;
//   auto service = Builder{}.Build(steps, serviceExecutor, proxyExecutor, std::move(logManager),
//                                  std::move(logCollectorExecutor));
//   ...                                 // the service runs and is destroyed
//   // then `steps` goes
//
// A step that fails throws (or returns false where the interface says so); what the earlier steps
// made is destroyed with this object, each component before what it borrows (executors, settings
// updaters and the clock last).

#include <memory>
#include <string>

#include "service/windows/assembly/BuildStepsInterface.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

class ProductionBuildSteps final : public BuildStepsInterface {
public:
    ProductionBuildSteps();
    ~ProductionBuildSteps() override;

    ProductionBuildSteps(const ProductionBuildSteps&) = delete;
    ProductionBuildSteps& operator=(const ProductionBuildSteps&) = delete;

    // Build
    void CreateClock() override;
    void InitializeXerces() override;                  // locale "en_US"
    bool CreateEncryptorFactory() override;
    std::unique_ptr<Tervalis::Windows::Service> CreateService(
        Async::ExecutorInterface& serviceExecutor, std::unique_ptr<Logging::LoggingManagerInterface> logManager,
        std::unique_ptr<Tervalis::Windows::BackendCoreInterface> core, std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor) override;

    // BuildBackend, executors
    // An executor made by the named-executor factory.
    void CreateNamedExecutor(const std::string& name) override;
    // An executor made directly ("ml", "client").
    void CreateExecutor(const std::string& name) override;

    // BuildBackend, in order
    bool InitializeCurl() override;                    // all features
    bool SetCurrentDirectory(const std::wstring& dataFolder) override;
    void GenerateDefaultFiles(const std::wstring& dataFolder) override;
    void CreateConfigurationUpdaters(const std::wstring& dataFolder) override;
    // Recovers and commits the service-wide settings; every later setting comes from them.
    void RecoverServiceSettings() override;
    void CopyOldConfigRetention() override;
    void RecoverConfiguration() override;              // all sixteen, in record order
    void CreateCommandLineParser() override;
    void CreateProcessInfoCollection() override;       // with the system-root mask
    void CreateFileInfoProvider() override;            // with the catalogue and icon extractors
    void CreateSignatureVerifier() override;           // with the untrusted-signers hash set
    void CreateHashCalculator() override;
    void CreatePosixTime() override;
    void CreateEnvironmentInfoProvider() override;
    void CreateAnalyticsCollector() override;
    void CreateTelemetryCollector() override;          // with its timer
    void SetQuentaTelemetryConfigPath() override;
    void CreateExternalConfigReader() override;
    void CreateSession() override;                     // with the driver API
    void CreateStatisticsSerializer(const std::wstring& dataFolder) override;
    void CreateStatisticsCollector() override;         // with its two timers
    // A first FILE_PROTECTION settings event when the collector holds none and `Enabled` is set.
    void RegisterFirstSettingsEvent() override;
    void CreateDriveNotifier(Async::ExecutorInterface& serviceExecutor) override;
    void CreatePerfMonitor() override;                 // with its CPU information
    void CreateVendorInfoCollection() override;
    void CreateFileRestoration() override;
    void CreateMonitor() override;
    void SetSessionProtectionSwitches() override;      // network files, then file servers
    void CreateTrustStatusChecker() override;          // with the list manager and white-hash set
    void CreateProcessFamilySuspender() override;
    void CreateCloudWhiteList() override;              // with its client and timer
    void CreateUserAlerter() override;                 // with the "client" timer
    void CreateUserActionManager() override;
    void CreateSuspiciousProcessManager(Async::ExecutorInterface& serviceExecutor) override;
    void CreateUserFilteringLists() override;
    void CreateHeuristicsEngine() override;
    void CreateVardeno() override;
    void CreateProcessProtector() override;
    void CreateRegistryProtector() override;
    void CreateCryptominingProviders() override;
    void CreateCryptominingEngine() override;          // with the visibility and trace providers
    void CreateCdnUpdater(Async::ExecutorInterface& serviceExecutor) override;
    void CreatePasswordProtector() override;
    void CreateRequestHandler(Logging::LoggingManagerInterface& logManager) override;
    void CreateAuthenticator(Logging::LoggingManagerInterface& logManager) override;
    void CreateAlertClient() override;
    void InstallAlertSink() override;
    void CreatePosixTimeAdjustor() override;
    void CreateLibraryServer() override;
    void CreateManagementServer(Async::ExecutorInterface& serviceExecutor) override;
    void SubscribeConfigurationChanges() override;
    void CreateUpdaterList() override;
    void CreateCoreTimer(Async::ExecutorInterface& serviceExecutor) override;
    std::unique_ptr<Tervalis::Windows::BackendCoreInterface> CreateBackendCore(Async::ExecutorInterface& serviceExecutor,
                                                                    Async::ExecutorInterface& proxyExecutor) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
