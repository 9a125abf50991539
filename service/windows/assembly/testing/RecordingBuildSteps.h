/*
 * Each operation goes through one private step function, which logs the name, lets the test look
 * on and then decides whether the step succeeds. A build driven over this object therefore leaves
 * a plain list of its order, while the real parts stay unmade. Tests steer it through public
 * fields set before the build, and afterwards compare the kept addresses and owned parts with what
 * they passed in. Nothing is reset between builds, so one object used for several carries over
 * whatever it kept.
 */
#pragma once

// Test double of BuildStepsInterface: records each operation's name into a shared log (an
// executor with its name: "CreateNamedExecutor analytics", "CreateExecutor ml"), and makes
// nothing. `failing` names an operation that returns false (those that can fail) or, with
// `error` set, calls `error` to throw. `onStep` sees each name as it is recorded.
// Operations given the host's executors or log manager keep them in `given`.
// CreateBackendCore returns a RecordingBackendCore on the same log; CreateService keeps what it
// was given in `received…` and returns no service.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/testing/SharedCallLog.h"
#include "service/windows/Service.h"
#include "service/windows/assembly/BuildStepsInterface.h"
#include "service/windows/testing/RecordingBackendCore.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows::Testing {

// Operations that return nothing can stop a build only by an exception. Those returning bool can
// also report false, and it is then up to the build to react.
class RecordingBuildSteps final : public BuildStepsInterface {
public:
    // The log is shared so that the entries of the core made here, and of other recording parts,
    // fall into the same sequence as the steps.
    explicit RecordingBuildSteps(std::shared_ptr<Morvane::Testing::SharedCallLog> log) : log_(std::move(log)) {}

    // Compared with the whole recorded text, so an executor step needs its argument too:
    // "CreateNamedExecutor analytics" matches, "CreateNamedExecutor" alone does not. The empty
    // default matches no step, because every recorded name has text.
    std::string failing;
    // Called only at the failing step. Left empty, or returning normally, it makes that step
    // return false, which a void operation drops, so a void step needs a throwing function here to
    // stop the build.
    std::function<void()> error;
    // Runs before the failure is decided, so it sees the failing step as well.
    std::function<void(const std::string&)> onStep;

    // Filled only by CreateService. A null core after a failed build therefore shows that the last
    // step was not reached. The parts live on here after the build, until replaced or until this
    // object goes.
    std::unique_ptr<Tervalis::Windows::BackendCoreInterface> receivedCore;
    std::unique_ptr<Logging::LoggingManagerInterface> receivedLogManager;
    std::unique_ptr<Async::ExecutorInterface> receivedLogCollectorExecutor;
    // Not owned: the executor belongs to the caller, and the address serves for comparison.
    Async::ExecutorInterface* receivedServiceExecutor = nullptr;
    // The host's executor or log manager each operation was given, by operation name.
    std::map<std::string, const void*> given;

    std::unique_ptr<Tervalis::Windows::Service> CreateService(
        Async::ExecutorInterface& serviceExecutor, std::unique_ptr<Logging::LoggingManagerInterface> logManager,
        std::unique_ptr<Tervalis::Windows::BackendCoreInterface> core,
        std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor) override
    {
        // If this throws, the moves below do not happen: the received fields keep their former
        // values, and the parts passed in are destroyed by unwinding.
        Step("CreateService");
        receivedServiceExecutor = &serviceExecutor;
        receivedLogManager = std::move(logManager);
        receivedCore = std::move(core);
        receivedLogCollectorExecutor = std::move(logCollectorExecutor);
        // Null is also the result of a successful build here, so a test has to judge success by
        // the log and the received fields.
        return nullptr;
    }
    // The prefix keeps this kind of executor apart from the one below in the log, even if both
    // were given the same name.
    void CreateNamedExecutor(const std::string& name) override { Step("CreateNamedExecutor " + name); }
    void CreateExecutor(const std::string& name) override { Step("CreateExecutor " + name); }
    std::unique_ptr<Tervalis::Windows::BackendCoreInterface> CreateBackendCore(Async::ExecutorInterface& serviceExecutor,
                                                            Async::ExecutorInterface& proxyExecutor) override
    {
        Step("CreateBackendCore");
        // Two executors arrive in one step, so the second gets a key of its own; under a single
        // key it would overwrite the first, and swapped arguments would go unnoticed.
        given["CreateBackendCore"] = &serviceExecutor;
        given["CreateBackendCore proxy"] = &proxyExecutor;
        return std::make_unique<Tervalis::Windows::Testing::RecordingBackendCore>(log_);
    }

    void CreateClock() override { Step("CreateClock"); }
    void InitializeXerces() override { Step("InitializeXerces"); }
    // Passing on the result of Step is what lets a test make this operation report failure without
    // an exception.
    bool CreateEncryptorFactory() override { return Step("CreateEncryptorFactory"); }
    bool InitializeCurl() override { return Step("InitializeCurl"); }
    bool SetCurrentDirectory(const std::wstring& /*dataFolder*/) override { return Step("SetCurrentDirectory"); }
    void GenerateDefaultFiles(const std::wstring& /*dataFolder*/) override { Step("GenerateDefaultFiles"); }
    void CreateConfigurationUpdaters(const std::wstring& /*dataFolder*/) override { Step("CreateConfigurationUpdaters"); }
    void RecoverServiceSettings() override { Step("RecoverServiceSettings"); }
    void CopyOldConfigRetention() override { Step("CopyOldConfigRetention"); }
    void RecoverConfiguration() override { Step("RecoverConfiguration"); }
    void CreateCommandLineParser() override { Step("CreateCommandLineParser"); }
    void CreateProcessInfoCollection() override { Step("CreateProcessInfoCollection"); }
    void CreateFileInfoProvider() override { Step("CreateFileInfoProvider"); }
    void CreateSignatureVerifier() override { Step("CreateSignatureVerifier"); }
    void CreateHashCalculator() override { Step("CreateHashCalculator"); }
    void CreatePosixTime() override { Step("CreatePosixTime"); }
    void CreateEnvironmentInfoProvider() override { Step("CreateEnvironmentInfoProvider"); }
    void CreateAnalyticsCollector() override { Step("CreateAnalyticsCollector"); }
    void CreateTelemetryCollector() override { Step("CreateTelemetryCollector"); }
    void SetQuentaTelemetryConfigPath() override { Step("SetQuentaTelemetryConfigPath"); }
    void CreateExternalConfigReader() override { Step("CreateExternalConfigReader"); }
    void CreateSession() override { Step("CreateSession"); }
    void CreateStatisticsSerializer(const std::wstring& /*dataFolder*/) override { Step("CreateStatisticsSerializer"); }
    void CreateStatisticsCollector() override { Step("CreateStatisticsCollector"); }
    void RegisterFirstSettingsEvent() override { Step("RegisterFirstSettingsEvent"); }
    void CreateDriveNotifier(Async::ExecutorInterface& serviceExecutor) override
    {
        // Recorded first, so when this step is made to throw, the log has its name but the map
        // gets no entry.
        Step("CreateDriveNotifier");
        given["CreateDriveNotifier"] = &serviceExecutor;
    }
    void CreatePerfMonitor() override { Step("CreatePerfMonitor"); }
    void CreateVendorInfoCollection() override { Step("CreateVendorInfoCollection"); }
    void CreateFileRestoration() override { Step("CreateFileRestoration"); }
    void CreateMonitor() override { Step("CreateMonitor"); }
    void SetSessionProtectionSwitches() override { Step("SetSessionProtectionSwitches"); }
    void CreateTrustStatusChecker() override { Step("CreateTrustStatusChecker"); }
    void CreateProcessFamilySuspender() override { Step("CreateProcessFamilySuspender"); }
    void CreateCloudWhiteList() override { Step("CreateCloudWhiteList"); }
    void CreateUserAlerter() override { Step("CreateUserAlerter"); }
    void CreateUserActionManager() override { Step("CreateUserActionManager"); }
    void CreateSuspiciousProcessManager(Async::ExecutorInterface& serviceExecutor) override
    {
        Step("CreateSuspiciousProcessManager");
        given["CreateSuspiciousProcessManager"] = &serviceExecutor;
    }
    void CreateUserFilteringLists() override { Step("CreateUserFilteringLists"); }
    void CreateHeuristicsEngine() override { Step("CreateHeuristicsEngine"); }
    void CreateVardeno() override { Step("CreateVardeno"); }
    void CreateProcessProtector() override { Step("CreateProcessProtector"); }
    void CreateRegistryProtector() override { Step("CreateRegistryProtector"); }
    void CreateCryptominingProviders() override { Step("CreateCryptominingProviders"); }
    void CreateCryptominingEngine() override { Step("CreateCryptominingEngine"); }
    void CreateCdnUpdater(Async::ExecutorInterface& serviceExecutor) override
    {
        Step("CreateCdnUpdater");
        given["CreateCdnUpdater"] = &serviceExecutor;
    }
    void CreatePasswordProtector() override { Step("CreatePasswordProtector"); }
    void CreateRequestHandler(Logging::LoggingManagerInterface& logManager) override
    {
        Step("CreateRequestHandler");
        given["CreateRequestHandler"] = &logManager;
    }
    void CreateAuthenticator(Logging::LoggingManagerInterface& logManager) override
    {
        Step("CreateAuthenticator");
        given["CreateAuthenticator"] = &logManager;
    }
    void CreateAlertClient() override { Step("CreateAlertClient"); }
    void InstallAlertSink() override { Step("InstallAlertSink"); }
    void CreatePosixTimeAdjustor() override { Step("CreatePosixTimeAdjustor"); }
    void CreateLibraryServer() override { Step("CreateLibraryServer"); }
    void CreateManagementServer(Async::ExecutorInterface& serviceExecutor) override
    {
        Step("CreateManagementServer");
        given["CreateManagementServer"] = &serviceExecutor;
    }
    void SubscribeConfigurationChanges() override { Step("SubscribeConfigurationChanges"); }
    void CreateUpdaterList() override { Step("CreateUpdaterList"); }
    void CreateCoreTimer(Async::ExecutorInterface& serviceExecutor) override
    {
        Step("CreateCoreTimer");
        given["CreateCoreTimer"] = &serviceExecutor;
    }

private:
    // Returns true unless the name is the failing one. With `failing` set to "InitializeCurl" and
    // no `error`, "CreateClock" gives true and "InitializeCurl" gives false; with a throwing
    // `error`, the exception leaves from here.
    bool Step(const std::string& name)
    {
        // Must stay ahead of everything that can throw, so that the failing step is itself the
        // last step in the log.
        log_->Record(name);
        if (onStep) {
            onStep(name);
        }
        if (name != failing) {
            return true;
        }
        // Calling an empty std::function throws std::bad_function_call, which would replace the
        // plain false result.
        if (error) {
            error();
        }
        return false;
    }

    std::shared_ptr<Morvane::Testing::SharedCallLog> log_;
};

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows::Testing
