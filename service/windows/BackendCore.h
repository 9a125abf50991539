#pragma once

// The backend core: owner of the protection components, router of the driver's events to them
// and master of their start, periodic clean-up and stop.
//
//   auto core = CreateBackendCore(clock, std::move(posixTime), ..., cache, std::move(externalConfigReader));
//   core->Start();   // on "TervalisService": server, alert resend, commits, posted starts, timers, threads
//   core->Stop();    // the final task of each component on its own executor; returns at once
//   core.reset();    // stops again, joins the fifteen threads, shuts the monitor down
//
// The constructor installs every event handler (WireCallbacks) before anything runs. Events the
// driver waits for are decided on the delivering thread with the target's own result; every
// change notice is copied into a task on the "TervalisService" executor, so the behaviour
// analysis sees them one at a time in arrival order. Every five seconds the session is checked
// on "rules" and brought back when the driver lost it (SessionKeeper).
//
// Threads: the constructor, Start and Stop run on "TervalisService"; the destructor on a thread
// that is none of the core's fifteen (it joins them). The borrowed clock, executors and process
// information collection must outlive the core. Posted tasks use the core: the service
// application stops "TervalisService" before it destroys the core's owner.

#include "service/windows/BackendCoreArguments.h"
#include "service/windows/BackendCoreInterface.h"
#include "service/windows/CacheCleanUp.h"
#include "service/windows/CoreThreads.h"
#include "service/windows/SessionKeeper.h"
#include "service/windows/DriveNotifierInterface.h"
#include "service/windows/EventContentBudget.h"

#include "contracts/agent_client/AuthenticatorInterface.h"
#include "common/async/TimerInterface.h"
#include "common/crypto/HashCalculatorInterface.h"
#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"
#include "common/identity/ProcessState.h"
#include "common/time/ClockInterface.h"
#include "common/time/PosixTimeInterface.h"
#include "common/time/TimeAdjustorInterface.h"
#include "config/settings/Tervalis.h"
#include "contracts/cryptomining/EngineInterface.h"
#include "cryptomining/providers/ProcessWindowsMonitorInterface.h"
#include "detection/CloudWhiteListInterface.h"
#include "contracts/detection/SuspiciousProcessManagerInterface.h"
#include "contracts/metrics/AnalyticsCollectorInterface.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "contracts/metrics/windows/TelemetryCollectorInterface.h"
#include "protection/commandline/CommandLineParserInterface.h"
#include "protection/decisions/ProcessProtectorInterface.h"
#include "protection/decisions/RegistryProtectorInterface.h"
#include "protection/decisions/VardenoInterface.h"
#include "protection/monitor/MonitorInterface.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/session/SessionInterface.h"
#include "contracts/protection/suspension/ProcessSuspenderInterface.h"
#include "contracts/protection/trust/TrustStatusCheckerInterface.h"
#include "contracts/protocol/actions/UserActionManagerInterface.h"
#include "protocol/alerts/AlertClientInterface.h"
#include "contracts/protocol/alerts/UserAlerterInterface.h"
#include "protocol/server/ServerInterface.h"
#include "contracts/restoration/environment/EnvironmentInfoProviderInterface.h"
#include "restoration/external/ExternalConfigReaderInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"
#include "contracts/restoration/restore/FileRestorationInterface.h"
#include "contracts/updates/GlobalUpdaterInterface.h"
#include "contracts/updates/UpdaterInterface.h"
#include "contracts/updates/filtering/FilteringListManagerInterface.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <vector>

namespace Morvane::Dravik::Async {
class Executor;
}

namespace Morvane::Dravik::Tervalis::Windows {

using PosixTimeAdjustorInterface = Common::TimeAdjustorInterface<boost::posix_time::ptime>;
using Updaters = std::vector<std::unique_ptr<UpdaterInterface>>;

class BackendCore final : public BackendCoreInterface {
public:
    // The 51 arguments in the assembly's order. Owned items are moved in; the alert client may
    // be empty (no InterruptAlerter in the service settings).
    BackendCore(const Common::ClockInterface& clock, std::unique_ptr<Common::PosixTimeInterface> posixTime,
                std::unique_ptr<PosixTimeAdjustorInterface> posixTimeAdjustor, ServiceExecutor serviceExecutor,
                ServiceProxyExecutor serviceProxyExecutor, ClientExecutor clientExecutor, CloudExecutor cloudExecutor,
                RulesExecutor rulesExecutor, RestoreExecutor restoreExecutor, MlExecutor mlExecutor,
                PerfExecutor perfExecutor, UpdatesExecutor updatesExecutor, UserActionExecutor userActionExecutor,
                AnalyticsExecutor analyticsExecutor, TelemetryExecutor telemetryExecutor,
                StatisticsExecutor statisticsExecutor, HttpExecutor httpExecutor,
                std::unique_ptr<Kesh::Auth::AuthenticatorInterface> authenticator,
                std::unique_ptr<DriveNotifierInterface> driveNotifier,
                std::unique_ptr<EnvironmentInfoProviderInterface> environmentInfoProvider,
                std::unique_ptr<Http::AlertClientInterface> alertClient,
                std::unique_ptr<Protocol::CloudWhiteListInterface> cloudWhiteList,
                std::unique_ptr<Protocol::ServerInterface> managementServer,
                std::unique_ptr<Protocol::UserActionManagerInterface> userActionManager,
                std::unique_ptr<Protection::MonitorInterface> monitor,
                std::shared_ptr<Protection::SessionInterface> session,
                std::shared_ptr<FileRestorationInterface> fileRestoration,
                std::unique_ptr<Protection::VardenoInterface> vardeno,
                std::unique_ptr<Protection::ProcessProtectorInterface> processProtector,
                std::unique_ptr<Protection::RegistryProtectorInterface> registryProtector,
                std::unique_ptr<Protection::ProcessSuspenderInterface> processFamilySuspender,
                std::unique_ptr<Detection::SuspiciousProcessManagerInterface> suspiciousProcessManager,
                std::unique_ptr<Protection::TrustStatusCheckerInterface> trustStatusChecker,
                std::unique_ptr<UserAlerterInterface> userAlerter,
                std::shared_ptr<FileInfoProviderInterface> fileInfoProvider, Updaters updaters,
                std::unique_ptr<FilteringListManagerInterface> filteringListManager,
                std::unique_ptr<Metrics::AnalyticsCollectorInterface> analyticsCollector,
                std::unique_ptr<Metrics::Windows::TelemetryCollectorInterface> telemetryCollector,
                std::unique_ptr<Metrics::StatisticsCollectorInterface> statisticsCollector,
                std::unique_ptr<GlobalUpdaterInterface> globalUpdater,
                std::unique_ptr<Async::TimerInterface> cleanUpTimer,
                std::unique_ptr<Async::TimerInterface> sessionTimer,
                std::unique_ptr<CommandLineParserInterface> commandLineParser,
                Protection::ProcessInfoCollectionInterface& processInfoCollection, CpEngineExecutor cpEngineExecutor,
                VisibilityExecutor visibilityExecutor,
                std::unique_ptr<CryptominingProtection::Providers::Windows::ProcessWindowsMonitorInterface>
                    processWindowsMonitor,
                std::unique_ptr<CryptominingProtection::EngineInterface> cryptominingEngine,
                std::shared_ptr<Common::HashCalculatorInterface> hashCalculator, const Cfg::Cache& cache,
                std::unique_ptr<ExternalConfigReaderInterface> externalConfigReader);
    // Stops, joins the threads in the join order, shuts the monitor down, logs "Cleaning up common
    // libraries", cleans up libcurl and xerces-c, then frees the members in reverse order.
    ~BackendCore() override;
    BackendCore(const BackendCore&) = delete;
    BackendCore& operator=(const BackendCore&) = delete;

    void Start() override;
    // Safe to call again: the executors refuse (and log) the second round of final tasks. A
    // restore under way on "restore" is waited for (RestoreStopWait at most) before the driver
    // session stops: the session's end takes the snapshots of the files it has not written back
    // yet with it.
    void Stop() override;

    static constexpr std::chrono::seconds RestoreStopWait{10};

private:
    void WireCallbacks();
    void WireFileEvents(Protection::FileMonitorInterface& files);
    void WireConnectionFileEvents(Protection::FileMonitorInterface& files);
    void WireProcessEvents(Protection::ProcessMonitorInterface& processes, Protection::FileMonitorInterface& files,
                           Protection::RegistryMonitorInterface& registry);
    void WireRegistryEvents(Protection::RegistryMonitorInterface& registry);
    void WireSessionAndUserEvents();

    // Posts a task to "TervalisService"; a refused task is logged by the executor.
    void PostEvent(std::function<void()>&& task);
    // A file change notice's contents as its task carries them, with its share of the queue's
    // budget; on the driver's thread, which may wait for room (EventContentBudget.h). Without a
    // share the contents are left out, counted and logged; the notice itself still goes.
    struct QueuedNotice {
        Protection::VardenoInterface::Data previous;
        Protection::VardenoInterface::Data changed;
        std::shared_ptr<EventContentBudget::Share> share;
    };
    QueuedNotice Queue(std::initializer_list<const std::wstring*> paths, const Protection::FileEventData& previous = {},
                       const Protection::FileEventData& changed = {});
    // Waits until the tasks queued on "restore" before now have run, RestoreStopWait at most;
    // nothing when the threads never started or the executor stops already.
    void WaitForRestoreUnderWay();
    // Posts a final task to an executor and stops it.
    static void Finish(Async::ExecutorInterface& executor, std::function<void()>&& task);

    // Event targets on "TervalisService" (or on the delivering thread where noted).
    void OnFileData(const std::wstring& path, const ProcessInfo& process, Protection::VardenoInterface::Data previous,
                    std::uint64_t previousOffset, Protection::VardenoInterface::Data changed, std::uint64_t offset,
                    bool mapped, const FileIOContextFlags& context);
    // True when the connection is on a list: its status went to the driver and the event is done.
    bool CheckConnectionLists(const ConnectionInfo& connection);
    // On the delivering thread.
    void OnProcessStateChanged(const ProcessInfo& process, ProcessState state);
    void JudgeStartedProcess(const ProcessInfo& process);
    void HandleProcessState(const ProcessInfo& process, ProcessState state);
    void CheckCloudWhiteList(const ProcessInfo& process);
    void OnCloudWhiteListAnswer(const ProcessInfo& process, bool found);
    void OnCryptominerFound(const CryptominingProtection::Rules::RuleMetadata& rule,
                            CryptominingProtection::Rules::RuleTelemetry&& telemetry, const ProcessInfo& process);
    void OnSessionCreated();
    void OnSessionStarted();
    void OnSessionDeleted();

    const Common::ClockInterface& clock_;
    std::unique_ptr<Common::PosixTimeInterface> posixTime_;
    std::unique_ptr<PosixTimeAdjustorInterface> posixTimeAdjustor_;
    Async::ExecutorInterface& serviceExecutor_;
    Async::ExecutorInterface& serviceProxyExecutor_;
    std::unique_ptr<Async::ExecutorInterface> clientExecutor_;
    std::unique_ptr<Async::ExecutorInterface> cloudExecutor_;
    std::unique_ptr<Async::ExecutorInterface> rulesExecutor_;
    std::unique_ptr<Async::ExecutorInterface> restoreExecutor_;
    std::unique_ptr<Async::ExecutorInterface> mlExecutor_;
    std::unique_ptr<Async::ExecutorInterface> perfExecutor_;
    std::unique_ptr<Async::ExecutorInterface> updatesExecutor_;
    std::unique_ptr<Async::ExecutorInterface> userActionExecutor_;
    std::unique_ptr<Async::ExecutorInterface> analyticsExecutor_;
    std::unique_ptr<Async::ExecutorInterface> statisticsExecutor_;
    std::unique_ptr<Async::ExecutorInterface> telemetryExecutor_;
    std::unique_ptr<Async::ExecutorInterface> httpExecutor_;
    std::unique_ptr<Kesh::Auth::AuthenticatorInterface> authenticator_;
    std::unique_ptr<DriveNotifierInterface> driveNotifier_;
    std::unique_ptr<EnvironmentInfoProviderInterface> environmentInfoProvider_;
    std::unique_ptr<Http::AlertClientInterface> alertClient_;
    std::unique_ptr<Protocol::CloudWhiteListInterface> cloudWhiteList_;
    std::unique_ptr<Protocol::ServerInterface> managementServer_;
    std::unique_ptr<Protocol::UserActionManagerInterface> userActionManager_;
    std::unique_ptr<Protection::VardenoInterface> vardeno_;
    std::unique_ptr<Protection::ProcessProtectorInterface> processProtector_;
    std::unique_ptr<Protection::RegistryProtectorInterface> registryProtector_;
    std::unique_ptr<Protection::MonitorInterface> monitor_;
    std::shared_ptr<Protection::SessionInterface> session_;
    std::shared_ptr<FileRestorationInterface> fileRestoration_;
    std::unique_ptr<Protection::ProcessSuspenderInterface> processFamilySuspender_;
    std::unique_ptr<Detection::SuspiciousProcessManagerInterface> suspiciousProcessManager_;
    std::unique_ptr<Protection::TrustStatusCheckerInterface> trustStatusChecker_;
    std::unique_ptr<UserAlerterInterface> userAlerter_;
    std::shared_ptr<FileInfoProviderInterface> fileInfoProvider_;
    Updaters updaters_;
    std::unique_ptr<FilteringListManagerInterface> filteringListManager_;
    std::unique_ptr<Metrics::AnalyticsCollectorInterface> analyticsCollector_;
    std::unique_ptr<Metrics::Windows::TelemetryCollectorInterface> telemetryCollector_;
    std::unique_ptr<Metrics::StatisticsCollectorInterface> statisticsCollector_;
    std::unique_ptr<GlobalUpdaterInterface> globalUpdater_;
    // The clean-up timer with its time stamps and the four Cache intervals.
    CacheCleanUp cleanUp_;
    // The check of the driver session every five seconds, on "rules".
    SessionKeeper sessionKeeper_;
    std::unique_ptr<CommandLineParserInterface> commandLineParser_;
    Protection::ProcessInfoCollectionInterface& processInfoCollection_;
    std::unique_ptr<Async::ExecutorInterface> cpEngineExecutor_;
    std::unique_ptr<Async::ExecutorInterface> visibilityExecutor_;
    std::unique_ptr<CryptominingProtection::Providers::Windows::ProcessWindowsMonitorInterface>
        processWindowsMonitor_;
    std::unique_ptr<CryptominingProtection::EngineInterface> cryptominingEngine_;
    std::shared_ptr<Common::HashCalculatorInterface> hashCalculator_;
    std::unique_ptr<ExternalConfigReaderInterface> externalConfigReader_;
    CoreThreads threads_;
    std::atomic<bool> started_{false};
    // What the file change notices waiting on "TervalisService" hold; shared with their tasks.
    std::shared_ptr<EventContentBudget> noticeBudget_;
    std::atomic<std::uint64_t> leftOutContents_{0};
};

// A timer whose handlers run on the executor's thread (the clean-up's on "TervalisService", the
// session keeper's on "rules").
std::unique_ptr<Async::TimerInterface> CreateCoreTimer(Async::Executor& executor);

// Allocates and constructs the core from the 52 arguments, in the constructor's order.
template <class... Arguments>
std::unique_ptr<BackendCore> CreateBackendCore(Arguments&&... arguments)
{
    return std::make_unique<BackendCore>(std::forward<Arguments>(arguments)...);
}

}  // namespace Morvane::Dravik::Tervalis::Windows
