#include "service/windows/assembly/ProductionBuildSteps.h"

#include <stdexcept>

#include "service/windows/Service.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

[[noreturn]] void NotBuilt(const char* step)
{
    throw std::logic_error(std::string("Build step not available yet: ") + step);
}

}  // namespace

struct ProductionBuildSteps::State {};

ProductionBuildSteps::ProductionBuildSteps() : state_(std::make_unique<State>()) {}

ProductionBuildSteps::~ProductionBuildSteps() = default;

void ProductionBuildSteps::CreateClock()
{
    NotBuilt("CreateClock");
}

void ProductionBuildSteps::InitializeXerces()
{
    NotBuilt("InitializeXerces");
}

bool ProductionBuildSteps::CreateEncryptorFactory()
{
    NotBuilt("CreateEncryptorFactory");
}

std::unique_ptr<Tervalis::Windows::Service> ProductionBuildSteps::CreateService(Async::ExecutorInterface& /*serviceExecutor*/, std::unique_ptr<Logging::LoggingManagerInterface> /*logManager*/, std::unique_ptr<Tervalis::Windows::BackendCoreInterface> /*core*/, std::unique_ptr<Async::ExecutorInterface> /*logCollectorExecutor*/)
{
    NotBuilt("CreateService");
}

void ProductionBuildSteps::CreateNamedExecutor(const std::string& /*name*/)
{
    NotBuilt("CreateNamedExecutor");
}

void ProductionBuildSteps::CreateExecutor(const std::string& /*name*/)
{
    NotBuilt("CreateExecutor");
}

bool ProductionBuildSteps::InitializeCurl()
{
    NotBuilt("InitializeCurl");
}

bool ProductionBuildSteps::SetCurrentDirectory(const std::wstring& /*dataFolder*/)
{
    NotBuilt("SetCurrentDirectory");
}

void ProductionBuildSteps::GenerateDefaultFiles(const std::wstring& /*dataFolder*/)
{
    NotBuilt("GenerateDefaultFiles");
}

void ProductionBuildSteps::CreateConfigurationUpdaters(const std::wstring& /*dataFolder*/)
{
    NotBuilt("CreateConfigurationUpdaters");
}

void ProductionBuildSteps::RecoverServiceSettings()
{
    NotBuilt("RecoverServiceSettings");
}

void ProductionBuildSteps::CopyOldConfigRetention()
{
    NotBuilt("CopyOldConfigRetention");
}

void ProductionBuildSteps::RecoverConfiguration()
{
    NotBuilt("RecoverConfiguration");
}

void ProductionBuildSteps::CreateCommandLineParser()
{
    NotBuilt("CreateCommandLineParser");
}

void ProductionBuildSteps::CreateProcessInfoCollection()
{
    NotBuilt("CreateProcessInfoCollection");
}

void ProductionBuildSteps::CreateFileInfoProvider()
{
    NotBuilt("CreateFileInfoProvider");
}

void ProductionBuildSteps::CreateSignatureVerifier()
{
    NotBuilt("CreateSignatureVerifier");
}

void ProductionBuildSteps::CreateHashCalculator()
{
    NotBuilt("CreateHashCalculator");
}

void ProductionBuildSteps::CreatePosixTime()
{
    NotBuilt("CreatePosixTime");
}

void ProductionBuildSteps::CreateEnvironmentInfoProvider()
{
    NotBuilt("CreateEnvironmentInfoProvider");
}

void ProductionBuildSteps::CreateAnalyticsCollector()
{
    NotBuilt("CreateAnalyticsCollector");
}

void ProductionBuildSteps::CreateTelemetryCollector()
{
    NotBuilt("CreateTelemetryCollector");
}

void ProductionBuildSteps::SetQuentaTelemetryConfigPath()
{
    NotBuilt("SetQuentaTelemetryConfigPath");
}

void ProductionBuildSteps::CreateExternalConfigReader()
{
    NotBuilt("CreateExternalConfigReader");
}

void ProductionBuildSteps::CreateSession()
{
    NotBuilt("CreateSession");
}

void ProductionBuildSteps::CreateStatisticsSerializer(const std::wstring& /*dataFolder*/)
{
    NotBuilt("CreateStatisticsSerializer");
}

void ProductionBuildSteps::CreateStatisticsCollector()
{
    NotBuilt("CreateStatisticsCollector");
}

void ProductionBuildSteps::RegisterFirstSettingsEvent()
{
    NotBuilt("RegisterFirstSettingsEvent");
}

void ProductionBuildSteps::CreateDriveNotifier(Async::ExecutorInterface& /*serviceExecutor*/)
{
    NotBuilt("CreateDriveNotifier");
}

void ProductionBuildSteps::CreatePerfMonitor()
{
    NotBuilt("CreatePerfMonitor");
}

void ProductionBuildSteps::CreateVendorInfoCollection()
{
    NotBuilt("CreateVendorInfoCollection");
}

void ProductionBuildSteps::CreateFileRestoration()
{
    NotBuilt("CreateFileRestoration");
}

void ProductionBuildSteps::CreateMonitor()
{
    NotBuilt("CreateMonitor");
}

void ProductionBuildSteps::SetSessionProtectionSwitches()
{
    NotBuilt("SetSessionProtectionSwitches");
}

void ProductionBuildSteps::CreateTrustStatusChecker()
{
    NotBuilt("CreateTrustStatusChecker");
}

void ProductionBuildSteps::CreateProcessFamilySuspender()
{
    NotBuilt("CreateProcessFamilySuspender");
}

void ProductionBuildSteps::CreateCloudWhiteList()
{
    NotBuilt("CreateCloudWhiteList");
}

void ProductionBuildSteps::CreateUserAlerter()
{
    NotBuilt("CreateUserAlerter");
}

void ProductionBuildSteps::CreateUserActionManager()
{
    NotBuilt("CreateUserActionManager");
}

void ProductionBuildSteps::CreateSuspiciousProcessManager(Async::ExecutorInterface& /*serviceExecutor*/)
{
    NotBuilt("CreateSuspiciousProcessManager");
}

void ProductionBuildSteps::CreateUserFilteringLists()
{
    NotBuilt("CreateUserFilteringLists");
}

void ProductionBuildSteps::CreateHeuristicsEngine()
{
    NotBuilt("CreateHeuristicsEngine");
}

void ProductionBuildSteps::CreateVardeno()
{
    NotBuilt("CreateVardeno");
}

void ProductionBuildSteps::CreateProcessProtector()
{
    NotBuilt("CreateProcessProtector");
}

void ProductionBuildSteps::CreateRegistryProtector()
{
    NotBuilt("CreateRegistryProtector");
}

void ProductionBuildSteps::CreateCryptominingProviders()
{
    NotBuilt("CreateCryptominingProviders");
}

void ProductionBuildSteps::CreateCryptominingEngine()
{
    NotBuilt("CreateCryptominingEngine");
}

void ProductionBuildSteps::CreateCdnUpdater(Async::ExecutorInterface& /*serviceExecutor*/)
{
    NotBuilt("CreateCdnUpdater");
}

void ProductionBuildSteps::CreatePasswordProtector()
{
    NotBuilt("CreatePasswordProtector");
}

void ProductionBuildSteps::CreateRequestHandler(Logging::LoggingManagerInterface& /*logManager*/)
{
    NotBuilt("CreateRequestHandler");
}

void ProductionBuildSteps::CreateAuthenticator(Logging::LoggingManagerInterface& /*logManager*/)
{
    NotBuilt("CreateAuthenticator");
}

void ProductionBuildSteps::CreateAlertClient()
{
    NotBuilt("CreateAlertClient");
}

void ProductionBuildSteps::InstallAlertSink()
{
    NotBuilt("InstallAlertSink");
}

void ProductionBuildSteps::CreatePosixTimeAdjustor()
{
    NotBuilt("CreatePosixTimeAdjustor");
}

void ProductionBuildSteps::CreateLibraryServer()
{
    NotBuilt("CreateLibraryServer");
}

void ProductionBuildSteps::CreateManagementServer(Async::ExecutorInterface& /*serviceExecutor*/)
{
    NotBuilt("CreateManagementServer");
}

void ProductionBuildSteps::SubscribeConfigurationChanges()
{
    NotBuilt("SubscribeConfigurationChanges");
}

void ProductionBuildSteps::CreateUpdaterList()
{
    NotBuilt("CreateUpdaterList");
}

void ProductionBuildSteps::CreateCoreTimer(Async::ExecutorInterface& /*serviceExecutor*/)
{
    NotBuilt("CreateCoreTimer");
}

std::unique_ptr<Tervalis::Windows::BackendCoreInterface> ProductionBuildSteps::CreateBackendCore(Async::ExecutorInterface& /*serviceExecutor*/, Async::ExecutorInterface& /*proxyExecutor*/)
{
    NotBuilt("CreateBackendCore");
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
