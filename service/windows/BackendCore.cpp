/*
 * Connects the driver's monitors with the parts that decide about files, processes, connections
 * and registry keys, and runs the executors these parts work on. The constructor wires the
 * handlers; Start then posts the first tasks and starts the threads. File change notices are
 * copied and posted to the service executor, while access questions are answered on the calling
 * thread, because their handlers return the verdict. A started process is judged at once, and its
 * trust status goes back to the process monitor. Stop closes the parts, and the destructor calls
 * it before it joins the threads.
 */
#include "service/windows/BackendCore.h"

#include "common/async/Executor.h"
#include "common/async/Timer.h"
#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "contracts/protection/files/ImagePathNamesImage.h"
#include "contracts/protection/files/ProcessImage.h"
#include "protection/session/SessionId.h"
#include "service/windows/CommonLibraries.h"

#include <future>
#include <memory>
#include <utility>

namespace Morvane::Dravik::Tervalis::Windows {

namespace {

using Common::Windows::QuotedForLog;
using Protection::TrustStatus;
using Data = Protection::VardenoInterface::Data;
using Context = FileIOContextFlags;

// The driver's bytes as the decisions take them; the one copy a notice costs its thread.
Data Copy(const Protection::FileEventData& bytes)
{
    // Event bytes reach the handlers by reference, while the posted task runs after the handler
    // has returned, so the task needs bytes of its own.
    return Data(bytes.begin(), bytes.end());
}

// What file change notices may hold while they wait for "TervalisService", and how long a
// driver thread waits for room before its notice goes without its contents.
constexpr std::size_t kQueuedNoticeBudget = 32 * 1024 * 1024;
// This bounds how long one notice can hold up the driver thread that brought it. After Close in
// Stop the wait is over at once.
constexpr std::chrono::milliseconds kLongestNoticeWait{2000};
// What a queued notice costs besides its contents and paths: the task, the process or
// connection record and the queue's own bookkeeping.
constexpr std::size_t kQueuedNoticeOverhead = 1024;

constexpr std::size_t kImageHashReadSize = 32768;

// The values go into the result by position and their units differ: the first two are minutes, the
// last two hours. Two swapped values would still compile, and an interval of 2 hours would then be
// taken as 2 minutes.
CacheCleanUpIntervals IntervalsOf(const Cfg::Cache& cache)
{
    return {cache.CacheCleanUpIntervalMinutes, cache.ProcessHeuristicsCleanUpIntervalMinutes,
            cache.ProcessInfoCleanUpIntervalHours, cache.SuspiciousProcessCleanUpIntervalHours};
}

}  // namespace

// Each executor arrives in a wrapper type of its own, so the compiler refuses two swapped ones;
// only the executor inside is kept. Members are initialised in the order in which the class
// declares them, not in the order written here. The clean-up callbacks do not depend on that, as
// they read their members only when they run. threads_ does: it dereferences the executors at
// once, so they must be declared before it.
BackendCore::BackendCore(
    const Common::ClockInterface& clock, std::unique_ptr<Common::PosixTimeInterface> posixTime,
    std::unique_ptr<PosixTimeAdjustorInterface> posixTimeAdjustor, ServiceExecutor serviceExecutor,
    ServiceProxyExecutor serviceProxyExecutor, ClientExecutor clientExecutor, CloudExecutor cloudExecutor,
    RulesExecutor rulesExecutor, RestoreExecutor restoreExecutor, MlExecutor mlExecutor, PerfExecutor perfExecutor,
    UpdatesExecutor updatesExecutor, UserActionExecutor userActionExecutor, AnalyticsExecutor analyticsExecutor,
    TelemetryExecutor telemetryExecutor, StatisticsExecutor statisticsExecutor, HttpExecutor httpExecutor,
    std::unique_ptr<Kesh::Auth::AuthenticatorInterface> authenticator,
    std::unique_ptr<DriveNotifierInterface> driveNotifier,
    std::unique_ptr<EnvironmentInfoProviderInterface> environmentInfoProvider,
    std::unique_ptr<Http::AlertClientInterface> alertClient,
    std::unique_ptr<Protocol::CloudWhiteListInterface> cloudWhiteList,
    std::unique_ptr<Protocol::ServerInterface> managementServer,
    std::unique_ptr<Protocol::UserActionManagerInterface> userActionManager,
    std::unique_ptr<Protection::MonitorInterface> monitor, std::shared_ptr<Protection::SessionInterface> session,
    std::shared_ptr<FileRestorationInterface> fileRestoration, std::unique_ptr<Protection::VardenoInterface> vardeno,
    std::unique_ptr<Protection::ProcessProtectorInterface> processProtector,
    std::unique_ptr<Protection::RegistryProtectorInterface> registryProtector,
    std::unique_ptr<Protection::ProcessSuspenderInterface> processFamilySuspender,
    std::unique_ptr<Detection::SuspiciousProcessManagerInterface> suspiciousProcessManager,
    std::unique_ptr<Protection::TrustStatusCheckerInterface> trustStatusChecker,
    std::unique_ptr<UserAlerterInterface> userAlerter, std::shared_ptr<FileInfoProviderInterface> fileInfoProvider,
    Updaters updaters, std::unique_ptr<FilteringListManagerInterface> filteringListManager,
    std::unique_ptr<Metrics::AnalyticsCollectorInterface> analyticsCollector,
    std::unique_ptr<Metrics::Windows::TelemetryCollectorInterface> telemetryCollector,
    std::unique_ptr<Metrics::StatisticsCollectorInterface> statisticsCollector,
    std::unique_ptr<GlobalUpdaterInterface> globalUpdater, std::unique_ptr<Async::TimerInterface> cleanUpTimer,
    std::unique_ptr<Async::TimerInterface> sessionTimer,
    std::unique_ptr<CommandLineParserInterface> commandLineParser,
    Protection::ProcessInfoCollectionInterface& processInfoCollection, CpEngineExecutor cpEngineExecutor,
    VisibilityExecutor visibilityExecutor,
    std::unique_ptr<CryptominingProtection::Providers::Windows::ProcessWindowsMonitorInterface> processWindowsMonitor,
    std::unique_ptr<CryptominingProtection::EngineInterface> cryptominingEngine,
    std::shared_ptr<Common::HashCalculatorInterface> hashCalculator, const Cfg::Cache& cache,
    std::unique_ptr<ExternalConfigReaderInterface> externalConfigReader)
    : clock_(clock),
      posixTime_(std::move(posixTime)),
      posixTimeAdjustor_(std::move(posixTimeAdjustor)),
      serviceExecutor_(serviceExecutor.executor),
      serviceProxyExecutor_(serviceProxyExecutor.executor),
      clientExecutor_(std::move(clientExecutor.executor)),
      cloudExecutor_(std::move(cloudExecutor.executor)),
      rulesExecutor_(std::move(rulesExecutor.executor)),
      restoreExecutor_(std::move(restoreExecutor.executor)),
      mlExecutor_(std::move(mlExecutor.executor)),
      perfExecutor_(std::move(perfExecutor.executor)),
      updatesExecutor_(std::move(updatesExecutor.executor)),
      userActionExecutor_(std::move(userActionExecutor.executor)),
      analyticsExecutor_(std::move(analyticsExecutor.executor)),
      statisticsExecutor_(std::move(statisticsExecutor.executor)),
      telemetryExecutor_(std::move(telemetryExecutor.executor)),
      httpExecutor_(std::move(httpExecutor.executor)),
      authenticator_(std::move(authenticator)),
      driveNotifier_(std::move(driveNotifier)),
      environmentInfoProvider_(std::move(environmentInfoProvider)),
      alertClient_(std::move(alertClient)),
      cloudWhiteList_(std::move(cloudWhiteList)),
      managementServer_(std::move(managementServer)),
      userActionManager_(std::move(userActionManager)),
      vardeno_(std::move(vardeno)),
      processProtector_(std::move(processProtector)),
      registryProtector_(std::move(registryProtector)),
      monitor_(std::move(monitor)),
      session_(std::move(session)),
      fileRestoration_(std::move(fileRestoration)),
      processFamilySuspender_(std::move(processFamilySuspender)),
      suspiciousProcessManager_(std::move(suspiciousProcessManager)),
      trustStatusChecker_(std::move(trustStatusChecker)),
      userAlerter_(std::move(userAlerter)),
      fileInfoProvider_(std::move(fileInfoProvider)),
      updaters_(std::move(updaters)),
      filteringListManager_(std::move(filteringListManager)),
      analyticsCollector_(std::move(analyticsCollector)),
      telemetryCollector_(std::move(telemetryCollector)),
      statisticsCollector_(std::move(statisticsCollector)),
      globalUpdater_(std::move(globalUpdater)),
      cleanUp_(clock, std::move(cleanUpTimer), IntervalsOf(cache),
               CacheCleanUpTargets{
                   [this](std::int32_t minutes) { vardeno_->RemoveDeadProcesses(minutes); },
                   [this](std::int32_t minutes) { processInfoCollection_.RemoveDeadProcesses(minutes); },
                   [this](std::int32_t minutes) {
                       // One interval serves both: the suspicious processes and the restoration
                       // processes are aged by the same number of minutes. The count must not be
                       // negative, as the cast would turn -1 into 4294967295.
                       suspiciousProcessManager_->RemoveDeadProcesses(static_cast<std::uint32_t>(minutes));
                       fileRestoration_->RemoveDeadRestorationProcesses(minutes);
                   }}),
      sessionKeeper_(session_, std::move(sessionTimer)),
      commandLineParser_(std::move(commandLineParser)),
      processInfoCollection_(processInfoCollection),
      cpEngineExecutor_(std::move(cpEngineExecutor.executor)),
      visibilityExecutor_(std::move(visibilityExecutor.executor)),
      processWindowsMonitor_(std::move(processWindowsMonitor)),
      cryptominingEngine_(std::move(cryptominingEngine)),
      hashCalculator_(std::move(hashCalculator)),
      externalConfigReader_(std::move(externalConfigReader)),
      threads_({serviceProxyExecutor_, *clientExecutor_, *cloudExecutor_, *rulesExecutor_, *restoreExecutor_,
                *mlExecutor_, *cpEngineExecutor_, *visibilityExecutor_, *perfExecutor_, *updatesExecutor_,
                *analyticsExecutor_, *telemetryExecutor_, *statisticsExecutor_, *httpExecutor_,
                *userActionExecutor_}),
      noticeBudget_(std::make_shared<EventContentBudget>(kQueuedNoticeBudget, kLongestNoticeWait))
{
    // Done in the constructor's body, when all members exist, and before Start, so that the first
    // event already finds its handler.
    WireCallbacks();
}

BackendCore::~BackendCore()
{
    // The tasks reach the members through this. Only after the join is no task of these executors
    // still running, so the steps below have the members to themselves and the members may then be
    // destroyed.
    Stop();
    threads_.JoinAll();
    // What the service holds is let go while the driver session that holds injected threads is
    // still there: once it is deleted, the driver has no session to resume them through.
    processFamilySuspender_->ResumeAll();
    monitor_->Shutdown();
    // The executors have stopped, so the deletion's own event is not run: the stop deleted the
    // session, and nothing of it is left for the next run to take over.
    suspiciousProcessManager_->OnSessionDeleted();
    LOG_INFO << "Cleaning up common libraries";
    CleanUpCommonLibraries();
}

// ---- start and stop ----

void BackendCore::Start()
{
    // The caller's thread starts the server and commits the updates; the other parts are mostly
    // started by a task on the executor they work on. These tasks are posted before threads_
    // starts, so they stand in their queues ahead of what the running parts post later.
    managementServer_->Start();
    // The core may be built without an alert client, so the pointer is tested here and again in
    // Stop.
    if (alertClient_) {
        alertClient_->ScheduleResend();
    }
    // The commits run on the calling thread, so all of them are done before the global update,
    // posted only after this loop, can begin.
    for (auto& updater : updaters_) {
        updater->CommitUpdate();
    }
    // Both calls share one task to keep their order: the telemetry setting is read after UpdateNow
    // has returned.
    updatesExecutor_->Post([this] {
        globalUpdater_->UpdateNow();
        externalConfigReader_->ReadTelemetrySetting();
    });
    cloudExecutor_->Post([this] { cloudWhiteList_->Start(); });
    analyticsExecutor_->Post([this] { analyticsCollector_->Start(); });
    telemetryExecutor_->Post([this] { telemetryCollector_->Start(); });
    userActionExecutor_->Post([this] { userActionManager_->Start(); });
    cleanUp_.Schedule();
    sessionKeeper_.Schedule();
    threads_.Start([this] { processWindowsMonitor_->Start(); });
    // Set last, because WaitForRestoreUnderWay takes it as the sign that the restore executor has
    // a thread. If a step above throws, it stays false, and a later stop does not sit out the
    // whole wait for a task that nothing would run.
    started_ = true;
}

// Gives an executor its closing task and then stops it. The order matters: an executor that has
// stopped may refuse a post. The task runs on the executor's thread, not the caller's, so a part
// that Start began by a task is also ended where it was begun.
void BackendCore::Finish(Async::ExecutorInterface& executor, std::function<void()>&& task)
{
    executor.Post(std::move(task));
    executor.Stop();
}

// Gives a restore that is being written a limited time to end. A marker task is posted behind the
// work already queued on the restore executor; once it runs, that work is over. The wait ends
// after RestoreStopWait at the latest, and the stop goes on either way.
void BackendCore::WaitForRestoreUnderWay()
{
    // Before Start the restore executor has no thread, so the marker would never run and the wait
    // would last its full time for nothing.
    if (!started_) {
        return;
    }
    // The promise is shared with the task, because after a timeout this method returns while the
    // task may still be queued and may set the value later. Sharing also makes the lambda
    // copyable, which std::function demands and a promise by itself does not allow.
    auto reached = std::make_shared<std::promise<void>>();
    std::future<void> ran = reached->get_future();
    // A refused post means that the marker will not run, so there is nothing to wait for.
    if (!restoreExecutor_->Post([reached] { reached->set_value(); })) {
        return;
    }
    // Only the state of the future is looked at and get is not called. If the marker is destroyed
    // without having run, the future becomes ready with a broken promise, and the wait ends
    // without an exception.
    if (ran.wait_for(RestoreStopWait) == std::future_status::timeout) {
        LOG_WARNING << "The restore under way did not end within " << RestoreStopWait.count()
                    << " s of the stop: the files it has not written back yet are not restored";
    }
}

void BackendCore::Stop()
{
    // No driver thread waits for room any longer: the service thread may be gone.
    noticeBudget_->Close();
    // The rule lists sent to the driver (exclusion masks, image trust statuses) may be long: what is
    // still to send is dropped, so that the session's stop below is the next task of "rules" and no
    // thread sends on after the stop.
    monitor_->GetFileMonitor().StopRuleWork();
    monitor_->GetProcessMonitor().StopRuleWork();
    // The periodic clean-up ends before the parts it reaches are stopped one after another.
    cleanUp_.Stop();
    // This comes before the session's stop is posted, so that a restore under way can use its time
    // while the session is still there.
    WaitForRestoreUnderWay();
    // Both steps are one task of "rules": the keeper, which works on the same session, is stopped
    // first and so does not act on a session that is being stopped.
    Finish(*rulesExecutor_, [this] {
        sessionKeeper_.Stop();
        session_->StopSession();
    });
    restoreExecutor_->Stop();
    mlExecutor_->Stop();
    perfExecutor_->Stop();
    // The engine is told to stop while its executor still takes tasks; the executor follows.
    cryptominingEngine_->Stop();
    cpEngineExecutor_->Stop();
    // The windows monitor is stopped on the visibility executor and not on this thread, as the
    // last work that executor is given.
    Finish(*visibilityExecutor_, [this] { processWindowsMonitor_->Stop(); });
    Finish(*clientExecutor_, [this] {
        if (alertClient_) {
            alertClient_->CancelResend();
        }
        userAlerter_->Reset();
    });
    Finish(*cloudExecutor_, [this] { cloudWhiteList_->Stop(); });
    Finish(*updatesExecutor_, [this] { globalUpdater_->Cancel(); });
    Finish(*analyticsExecutor_, [this] { analyticsCollector_->Stop(); });
    Finish(*telemetryExecutor_, [this] { telemetryCollector_->Stop(); });
    // As the closing task of its executor, the writing comes after the statistics tasks queued
    // before it, so their results are included.
    Finish(*statisticsExecutor_, [this] { statisticsCollector_->SerializeStatistics(); });
    Finish(*httpExecutor_, [this] { managementServer_->Stop(); });
    Finish(*userActionExecutor_, [this] { userActionManager_->Stop(); });
    // Only the proxy is stopped here. The service executor is neither stopped by this method nor
    // listed in threads_, so its thread is not the core's to join.
    serviceProxyExecutor_.Stop();
}

// ---- wiring ----

void BackendCore::PostEvent(std::function<void()>&& task)
{
    // The events wired below reach the service executor only through this method. The decisions on
    // files, processes and sessions therefore leave the driver's threads quickly and are queued in
    // the order in which they were posted.
    serviceExecutor_.Post(std::move(task));
}

// Makes the part of a notice that counts against the budget: the copied contents and the share of
// the budget that pays for them. It runs on the handler's thread, since the handlers call it while
// they build the task, and it may block there until there is room. The share travels inside the
// task, so the bytes stay counted for as long as the task exists. At least one path must be given,
// as the warning names the first.
BackendCore::QueuedNotice BackendCore::Queue(std::initializer_list<const std::wstring*> paths,
                                             const Protection::FileEventData& previous,
                                             const Protection::FileEventData& changed)
{
    // A write to C:\a.txt with 4096 bytes before and 4096 after costs 1024 + 8192 for the overhead
    // and contents, plus 8 characters of 2 bytes for the path: 9232 bytes. About 3600 such notices
    // fit into the budget.
    std::size_t bytes = kQueuedNoticeOverhead + previous.size() + changed.size();
    for (const std::wstring* path : paths) {
        bytes += path->size() * sizeof(wchar_t);
    }
    QueuedNotice notice;
    notice.share = noticeBudget_->Take(bytes);
    // A notice without contents goes on even when it got no share, because there is nothing to
    // leave out of it. Only a notice with contents and no share falls through to the warning.
    if (notice.share || (previous.empty() && changed.empty())) {
        notice.previous = Copy(previous);
        notice.changed = Copy(changed);
        return notice;
    }
    // Several driver threads may count here at once, so the increment is atomic. Relaxed order is
    // enough, as the number only goes into the log and no other data depends on it.
    const std::uint64_t left = leftOutContents_.fetch_add(1, std::memory_order_relaxed) + 1;
    LOG_WARNING << "The change notices waiting for analysis held " << noticeBudget_->Held() << " of "
                << noticeBudget_->Capacity() << " bytes for " << kLongestNoticeWait.count()
                << " ms: the contents of a notice about " << QuotedForLog(**paths.begin())
                << " are left out (" << left << " notices so far)";
    // Both contents are empty here, but the notice is still posted: the decision learns the path,
    // the process and the offsets, only not the bytes.
    return notice;
}

void BackendCore::WireCallbacks()
{
    // The three monitors belong to monitor_, and the handlers set below keep references to them.
    // Those handlers must therefore not be called once monitor_ is gone.
    auto& files = monitor_->GetFileMonitor();
    auto& processes = monitor_->GetProcessMonitor();
    auto& registry = monitor_->GetRegistryMonitor();

    WireFileEvents(files);
    WireConnectionFileEvents(files);
    // The result of a restored file goes back into the same object and is not posted, so it is
    // recorded on the thread that restored the file.
    fileRestoration_->restorationHandler = [this](const std::wstring& source, const std::wstring& target,
                                                  const ProcessInfo& process, bool success) {
        fileRestoration_->OnFileRestored(source, target, process, success);
    };
    // files is itself a reference, so the capture refers to the monitor's own object and stays
    // valid after this method has returned.
    driveNotifier_->driveAddedCallback = [&files](const std::wstring& drive) { files.OnDriveAdded(drive); };
    driveNotifier_->driveRemovedCallback = [&files](const std::wstring& drive) { files.OnDriveRemoved(drive); };
    WireProcessEvents(processes, files, registry);
    WireRegistryEvents(registry);
    WireSessionAndUserEvents();
}

void BackendCore::WireFileEvents(Protection::FileMonitorInterface& files)
{
    // The file handlers share one pattern: Queue runs in the capture list, hence on the driver's
    // thread and before the post, and the task then moves the contents on. Waiting for room in the
    // budget thus slows the thread that causes the changes, not the service executor that has to
    // work them off.
    files.fileWriteHandler = [this](const std::wstring& path, const ProcessInfo& process, const Protection::FileEventData& previous,
                                    std::uint64_t previousOffset, const Protection::FileEventData& changed,
                                    std::uint64_t offset, bool mapped, const Context& context) {
        // The lambda is mutable because the contents are moved out of it. In a lambda that is not,
        // the captures are const and std::move would silently copy the bytes. A write goes through
        // OnFileData, which asks the filtering lists first; the other handlers here call vardeno_
        // directly.
        PostEvent([this, path, process, queued = Queue({&path}, previous, changed), previousOffset, offset, mapped,
                   context]() mutable {
            OnFileData(path, process, std::move(queued.previous), previousOffset, std::move(queued.changed), offset,
                       mapped, context);
        });
    };
    files.fileOverwriteHandler = [this](const std::wstring& path, const ProcessInfo& process,
                                        const Protection::FileEventData& previous, std::uint64_t offset,
                                        const Context& context) {
        PostEvent([this, path, process, queued = Queue({&path}, previous), offset, context]() mutable {
            vardeno_->OnFileOverwrite(path, process, std::move(queued.previous), offset, context);
        });
    };
    files.fileTruncateHandler = [this](const std::wstring& path, const ProcessInfo& process,
                                       const Protection::FileEventData& previous, std::uint64_t offset,
                                       std::uint64_t newSize, std::uint64_t type, const Context& context) {
        // The type arrives as a plain number and is cast without a check in the task. The
        // connection handler for the same event gets it already typed.
        PostEvent([this, path, process, queued = Queue({&path}, previous), offset, newSize, type, context]() mutable {
            vardeno_->OnFileTruncate(path, process, std::move(queued.previous), offset, newSize,
                                     static_cast<FileTruncateType>(type), context);
        });
    };
    files.fileDeleteHandler = [this](const std::wstring& path, const ProcessInfo& process,
                                     const Protection::FileEventData& previous, std::uint64_t offset, bool fullyRead,
                                     const Context& context) {
        PostEvent([this, path, process, queued = Queue({&path}, previous), offset, fullyRead, context]() mutable {
            vardeno_->OnFileDelete(path, process, std::move(queued.previous), offset, fullyRead, context);
        });
    };
    files.fileReplaceHandler = [this](const std::wstring& replaced, const std::wstring& replacement,
                                      const ProcessInfo& process, const Protection::FileEventData& previous,
                                      std::uint64_t offset, bool fullyRead, const Context& context) {
        // Both paths are charged to the budget, as the task holds a copy of each.
        PostEvent([this, replaced, replacement, process, queued = Queue({&replaced, &replacement}, previous), offset,
                   fullyRead, context]() mutable {
            vardeno_->OnFileReplace(replaced, replacement, process, std::move(queued.previous), offset, fullyRead,
                                    context);
        });
    };
    files.fileRenameHandler = [this](const std::wstring& source, const std::wstring& destination,
                                     const ProcessInfo& process, const Context& context) {
        // queued is not read in the task. It is captured for its share, which keeps the two paths
        // counted until the task is gone. Two paths of 100 characters cost 1024 + 400 = 1424
        // bytes.
        PostEvent([this, source, destination, process, queued = Queue({&source, &destination}), context] {
            vardeno_->OnFileRename(source, destination, process, context);
        });
    };
    files.fileCreateHandler = [this](const std::wstring& path, const ProcessInfo& process, const Context& context) {
        PostEvent([this, path, process, queued = Queue({&path}), context] {
            vardeno_->OnFileCreate(path, process, context);
        });
    };
}

// Changes that come over a connection have no local process to judge, so the connection itself is
// looked up in the lists. The lookup is inside the task and thus runs on the service executor; the
// notice has been copied and charged by then, even if a listed connection makes the task drop it.
void BackendCore::WireConnectionFileEvents(Protection::FileMonitorInterface& files)
{
    files.connectionFileWriteHandler = [this](const std::wstring& path, const ConnectionInfo& connection,
                                              const Protection::FileEventData& previous, std::uint64_t previousOffset,
                                              const Protection::FileEventData& changed, std::uint64_t offset,
                                              const Context& context) {
        PostEvent([this, path, connection, queued = Queue({&path}, previous, changed), previousOffset, offset,
                   context]() mutable {
            // True means that the connection is on a list, black or white. Its trust status has
            // then been passed to the process monitor, and the change itself is not analysed.
            if (!CheckConnectionLists(connection)) {
                vardeno_->OnConnectionFileAccess(path, connection, std::move(queued.previous), previousOffset,
                                                 std::move(queued.changed), offset, context);
            }
        });
    };
    files.connectionFileOverwriteHandler = [this](const std::wstring& path, const ConnectionInfo& connection,
                                                  const Protection::FileEventData& previous, std::uint64_t offset,
                                                  const Context& context) {
        PostEvent([this, path, connection, queued = Queue({&path}, previous), offset, context]() mutable {
            if (!CheckConnectionLists(connection)) {
                vardeno_->OnConnectionFileOverwrite(path, connection, std::move(queued.previous), offset, context);
            }
        });
    };
    files.connectionFileTruncateHandler = [this](const std::wstring& path, const ConnectionInfo& connection,
                                                 const Protection::FileEventData& previous, std::uint64_t offset,
                                                 std::uint64_t newSize, FileTruncateType type,
                                                 const Context& context) {
        PostEvent([this, path, connection, queued = Queue({&path}, previous), offset, newSize, type,
                   context]() mutable {
            if (!CheckConnectionLists(connection)) {
                vardeno_->OnConnectionFileTruncate(path, connection, std::move(queued.previous), offset, newSize,
                                                   type, context);
            }
        });
    };
    files.connectionFileReplaceHandler = [this](const std::wstring& replaced, const std::wstring& replacement,
                                                const ConnectionInfo& connection,
                                                const Protection::FileEventData& previous, std::uint64_t offset,
                                                bool fullyRead, const Context& context) {
        PostEvent([this, replaced, replacement, connection, queued = Queue({&replaced, &replacement}, previous),
                   offset, fullyRead, context]() mutable {
            if (!CheckConnectionLists(connection)) {
                vardeno_->OnConnectionFileReplace(replaced, replacement, connection, std::move(queued.previous),
                                                  offset, fullyRead, context);
            }
        });
    };
    files.connectionFileRenameHandler = [this](const std::wstring& source, const std::wstring& destination,
                                               const ConnectionInfo& connection, const Context& context) {
        PostEvent([this, source, destination, connection, queued = Queue({&source, &destination}), context] {
            if (!CheckConnectionLists(connection)) {
                vardeno_->OnConnectionFileRename(source, destination, connection, context);
            }
        });
    };
}

// Two kinds of handlers are set here. Those that return a value answer an access or a raw write
// that waits for the verdict, so they run on the calling thread and must not be slow. The others
// only pass news on and return nothing.
void BackendCore::WireProcessEvents(Protection::ProcessMonitorInterface& processes,
                                    Protection::FileMonitorInterface& files,
                                    Protection::RegistryMonitorInterface& registry)
{
    // Not posted as a whole: OnProcessStateChanged does the urgent part on the calling thread and
    // posts the rest itself.
    processes.processStateHandler = [this](const ProcessInfo& process, ProcessState state) {
        OnProcessStateChanged(process, state);
    };
    // The engine watches a process only while it is not trusted: this handler ends the watch and
    // the next one begins it. Both the system-wide id and the internal id are passed, so a pid
    // used again is not mistaken for the earlier process.
    processes.processTrustedHandler = [this](const ProcessInfo& process) {
        cryptominingEngine_->UnmonitorProcess(process.systemWideId, process.internalId);
    };
    processes.processUntrustedHandler = [this](const ProcessInfo& process) {
        cryptominingEngine_->MonitorProcess(process.systemWideId, process.internalId);
    };
    files.fileAccessHandler = [this](const std::wstring& path, const ProcessInfo& process, bool restrictable,
                                     bool deleteOnly) {
        return vardeno_->OnSelfDefenseFileAccess(path, process, restrictable, deleteOnly);
    };
    files.physicalDiskWriteHandler = [this](const std::wstring& path, const ProcessInfo& process, std::uint64_t first,
                                            std::uint64_t second, const Context& context) {
        return vardeno_->OnPhysicalDiskWrite(path, process, first, second, context);
    };
    files.physicalDiskScsiWriteHandler = [this](const std::wstring& path, const ProcessInfo& process,
                                                std::uint64_t first, std::uint64_t second, const Context& context) {
        return vardeno_->OnPhysicalDiskScsiWrite(path, process, first, second, context);
    };
    files.directVolumeWriteHandler = [this](const std::wstring& path, const ProcessInfo& process, std::uint64_t first,
                                            std::uint64_t second, const Context& context) {
        return vardeno_->OnDirectVolumeWrite(path, process, first, second, context);
    };
    // The target may be none, and it is passed on like that; the protector has to decide with the
    // accessor alone.
    processes.processAccessHandler = [this](const boost::optional<ProcessInfo>& target, const ProcessInfo& accessor) {
        return processProtector_->CheckProcessAccess(target, accessor);
    };
    processes.threadAccessHandler = [this](const ProcessInfo& accessor) {
        return processProtector_->CheckThreadAccess(accessor);
    };
    // Captures only the two monitors and not this, as conditions are switched in the monitors
    // without any decision of the core.
    processes.processStartedHandler = [&files, &registry](const ProcessInfo& process) {
        // A condition names a program by its image path: only the program that is the file there
        // switches it on.
        if (!ImagePathNamesImage(process)) {
            return;
        }
        files.OnConditionProcessStarted(process.imagePath);
        registry.OnConditionProcessStarted(process.imagePath);
    };
    processes.processStoppedHandler = [&files, &registry](const ProcessInfo& process) {
        files.OnConditionProcessStopped(process.imagePath);
        registry.OnConditionProcessStopped(process.imagePath);
    };
    // The news goes back into the monitor it came from, through its public method.
    processes.remoteThreadHandler = [&processes](const ProcessInfo& source, const ProcessInfo& target) {
        processes.OnRemoteThreadCreated(source, target);
    };
}

void BackendCore::WireRegistryEvents(Protection::RegistryMonitorInterface& registry)
{
    // Like the file access handlers, these two give their answer as the return value, so the check
    // cannot be posted and runs on the thread that asks.
    registry.keyAccessHandler = [this](const std::wstring& key, const ProcessInfo& accessor) {
        return registryProtector_->CheckKeyAccess(key, accessor);
    };
    registry.valueAccessHandler = [this](const std::wstring& key, const std::wstring& value,
                                         const ProcessInfo& accessor) {
        return registryProtector_->CheckValueAccess(key, value, accessor);
    };
}

void BackendCore::WireSessionAndUserEvents()
{
    // The callback only hands the finding over; the process is looked up in the task, on the
    // service executor. The name and the pid of the finding are not needed for that, only the
    // internal id in judged.
    cryptominingEngine_->CryptominerFoundCallback = [this](const CryptominingProtection::ProcessId&,
                                                           const CryptominingProtection::InternalProcessId& judged,
                                                           const CryptominingProtection::Rules::RuleMetadata& rule,
                                                           CryptominingProtection::Rules::RuleTelemetry&& telemetry) {
        PostEvent([this, judged, rule, telemetry = std::move(telemetry)]() mutable {
            // The process the engine judged, by the driver's id, never a later holder of its pid:
            // nothing once its end is told; one that has ended untold is acted on through its
            // id, which reaches no process.
            const auto process = processInfoCollection_.FindProcessInfo(judged, nullptr);
            // The process may have ended between the finding and this task. Then it is either not
            // found or no longer marked as running, and the finding is dropped.
            if (process && process->running) {
                OnCryptominerFound(rule, std::move(telemetry), *process);
            }
        });
    };
    // Session events take the same queue as the file notices, so a notice posted before a deletion
    // is handled before it.
    session_->onSessionCreated = [this] { PostEvent([this] { OnSessionCreated(); }); };
    session_->onSessionStarted = [this] { PostEvent([this] { OnSessionStarted(); }); };
    session_->onSessionDeleted = [this] { PostEvent([this] { OnSessionDeleted(); }); };
    // The user action manager reaches the restoration and the suspicious processes only through
    // these callbacks, which run on its calling thread. done is handed on to RestoreFiles, so the
    // caller learns of the end from it and not from the return of this call.
    userActionManager_->RestoreFilesCallback = [this](const ProcessInfo& process, std::function<void()> done) {
        fileRestoration_->RestoreFiles(process, false, std::move(done));
    };
    userActionManager_->FilesToRestoreCallback = [this](const ProcessInfo& process) {
        return fileRestoration_->FindFilesToRestore(process);
    };
    userActionManager_->ReleaseSnapshotsCallback = [this](const ProcessInfo& process) {
        fileRestoration_->ReleaseSnapshots(process);
    };
    userActionManager_->RemoveSuspiciousProcessCallback = [this](const ProcessInfo& process) {
        suspiciousProcessManager_->UnmarkSuspiciousProcess(process);
    };
    userActionManager_->RemoveArchiveAccessProcessCallback = [this](const ProcessInfo& process) {
        suspiciousProcessManager_->UnmarkArchiveAccessor(process);
    };
}

// ---- event targets ----

void BackendCore::OnFileData(const std::wstring& path, const ProcessInfo& process, Data previous,
                             std::uint64_t previousOffset, Data changed, std::uint64_t offset, bool mapped,
                             const Context& context)
{
    // The lists are asked only for a change without context flags. With any flag set, the change
    // goes to vardeno_ even if the path or the image is white-listed. The path is checked first,
    // and the image is looked up only if the path does not settle the matter.
    if (context.None()) {
        if (filteringListManager_->GetExclusionVerdict(path) == FilteringListVerdict::WhiteListed) {
            return;
        }
        if (filteringListManager_->GetImageVerdict(process, nullptr) == FilteringListVerdict::WhiteListed) {
            return;
        }
    }
    vardeno_->OnFileAccess(path, process, std::move(previous), previousOffset, std::move(changed), offset, mapped,
                           context);
}

bool BackendCore::CheckConnectionLists(const ConnectionInfo& connection)
{
    // Looks the connection up and, if it is listed, gives its trust status to the process monitor.
    // The result says whether the caller should drop the change: false for a connection that is
    // not listed, true for both lists.
    const auto verdict = filteringListManager_->GetConnectionVerdict(connection);
    if (verdict == FilteringListVerdict::NotListed) {
        return false;
    }
    // NotListed has been dealt with above, so whatever is not black counts as white from here on.
    const bool black = verdict == FilteringListVerdict::BlackListed;
    LOG_INFO << "Connection " << connection << " with IP Address=" << Logging::ToUtf8(connection.address) << ":"
             << connection.port
             << (black ? " is found in black list" : " is found in white list");
    monitor_->GetProcessMonitor().SetConnectionTrustStatus(connection,
                                                           black ? TrustStatus::BlackListed : TrustStatus::WhiteListed);
    return true;
}

void BackendCore::OnProcessStateChanged(const ProcessInfo& process, ProcessState state)
{
    // This first part runs on the thread that reports the state. A started process has its trust
    // status set before this method returns, and for an ended one the engine, the suspicious list
    // and the restoration are told at once, without waiting behind queued file notices.
    if (state == ProcessState::Started) {
        // The service's own process is taken in for its guard, not judged: its whole image read
        // for the hash lists and the cloud would hold back, at every start of the service, the
        // decisions on the changes of every other process.
        if (!IsServiceProcess(process)) {
            JudgeStartedProcess(process);
        }
    } else {
        cryptominingEngine_->UnmonitorProcess(process.systemWideId, process.internalId);
        suspiciousProcessManager_->ForgetProcess(process);
        fileRestoration_->MarkRestorationProcessDead(process);
    }
    // Posted for the service's own process too, which skips only the judging above. The monitors
    // and vardeno_ thus learn of each start and each end.
    PostEvent([this, process, state] { HandleProcessState(process, state); });
}

// Finds the trust status of a started process and hands it to the process monitor. A process that
// the local check does not trust keeps this status for now, and the cloud is asked afterwards, in
// a task, so that the start does not wait for an image to be hashed.
void BackendCore::JudgeStartedProcess(const ProcessInfo& process)
{
    auto status = trustStatusChecker_->GetTrustStatus(process, true, true);
    // A white-listed process is raised to the status that ignores injections, and the collection
    // is marked to match. Both have to change together, or the monitor and the collection would
    // disagree about the same process.
    if (status == TrustStatus::WhiteListed) {
        status = TrustStatus::WhiteListedIgnoreInjections;
        processInfoCollection_.MarkTrustedIgnoreInjection(process.internalId);
    }
    monitor_->GetProcessMonitor().SetProcessTrustStatus(process, status);
    // Only these two results can be improved by the cloud's answer. A black-listed process, for
    // example, is not asked about, so a cloud entry cannot lift its status.
    if (status == TrustStatus::NotTrusted || status == TrustStatus::NotTrustedTrackedOnly) {
        PostEvent([this, process] { CheckCloudWhiteList(process); });
    }
}

void BackendCore::HandleProcessState(const ProcessInfo& process, ProcessState state)
{
    // The order is fixed: the process monitor learns of the state first, then the suspender, and
    // vardeno_ last, so its decisions come after the other two are up to date.
    monitor_->GetProcessMonitor().OnProcessStateChanged(process, state);
    processFamilySuspender_->OnProcessStateChanged(process, state);
    vardeno_->OnProcessStateChanged(process, state);
}

void BackendCore::CheckCloudWhiteList(const ProcessInfo& process)
{
    // The running image: a file put at its path after its own was deleted must not answer for it.
    const ProcessImage image = ProcessImage::Open(process);
    // An empty path means that there is no image to read. It leads to the same exit as a failed
    // hash: a warning, and the process keeps the status it was given at its start.
    const std::filesystem::path path = image.PathToRead(process);
    const auto hash = path.empty() ? boost::none : hashCalculator_->HashFileSha256(path, kImageHashReadSize);
    if (!hash) {
        LOG_WARNING << "Unable to compute process " << process << " hash for process start cloud white list check.";
        return;
    }
    LOG_INFO << "Checking cloud white list for started process " << process << "...";
    // The answer may come after this method has returned, so the callback holds its own copy of
    // process.
    cloudWhiteList_->CheckProcess(*hash, [this, process](bool found) { OnCloudWhiteListAnswer(process, found); });
}

void BackendCore::OnCloudWhiteListAnswer(const ProcessInfo& process, bool found)
{
    // No answer in favour changes nothing: the status set by JudgeStartedProcess stays.
    if (!found) {
        LOG_INFO << "Started process " << process << " NOT found in cloud white list.";
        return;
    }
    LOG_INFO << "Started process " << process << " found in cloud white list.";
    auto status = TrustStatus::WhiteListed;
    // Time has passed since the start, so the process may have been injected into before the
    // answer came. Then it becomes only WhiteListed, and injections go on counting. If not, it
    // gets the same status and the same mark as a process that was white-listed at its start.
    if (!processInfoCollection_.IsInjectedByCrt(process.internalId)) {
        processInfoCollection_.MarkTrustedIgnoreInjection(process.internalId);
        status = TrustStatus::WhiteListedIgnoreInjections;
    }
    monitor_->GetProcessMonitor().SetProcessTrustStatus(process, status);
}

void BackendCore::OnCryptominerFound(const CryptominingProtection::Rules::RuleMetadata& rule,
                                     CryptominingProtection::Rules::RuleTelemetry&& telemetry,
                                     const ProcessInfo& process)
{
    LOG_WARNING << rule << " found Cryptominer: " << process;
    // The rule decides who hears of the finding: either the process is marked as a suspect, or the
    // finding is only recorded for analytics. The telemetry is moved, so it can go to just one of
    // them.
    if (rule.ShouldAlertUser) {
        suspiciousProcessManager_->MarkSuspectedCryptominer(process, rule, std::move(telemetry));
    } else {
        analyticsCollector_->RegisterCryptominingProtectionEvent(process, std::move(telemetry));
    }
}

void BackendCore::OnSessionCreated()
{
    monitor_->GetProcessMonitor().OnSessionCreated();
    monitor_->GetRegistryMonitor().OnSessionCreated();
    monitor_->GetFileMonitor().OnSessionCreated();
    // Behind the session's start, whose watch lists go first: describing the service's own
    // process reads its whole image.
    PostEvent([this] { monitor_->TakeInOwnProcess(); });
}

void BackendCore::OnSessionStarted()
{
    // The filtering lists are handled first, then the volumes, and the suspensions of an earlier
    // run last, when the new session has what the first two steps bring.
    filteringListManager_->OnSessionStarted();
    driveNotifier_->EnumerateVolumes();
    // What an earlier run left is decided only with a session: the decision counts and restores
    // the files a process changed from the session's records (a kept session's, after a
    // takeover). Given once: a session started again decides nothing more. The session tells the
    // record which session its entries now belong to.
    suspiciousProcessManager_->DecideLeftSuspensions(
        {Protection::SessionIdText(session_->GetSessionId()), session_->TookOverEarlierSession()});
}

void BackendCore::OnSessionDeleted()
{
    // Runs as a task of the service executor, so the parts drop what belongs to the session one
    // after another and not while a file notice is being decided there. The statistics and
    // vardeno_ come first, before the records of processes are cleared further down.
    statisticsCollector_->OnSessionDeleted();
    vardeno_->OnSessionDeleted();
    managementServer_->ForwardToHandler();
    suspiciousProcessManager_->OnSessionDeleted();
    fileRestoration_->OnSessionDeleted();
    // Processes still held are let go after the suspicious process manager has handled the end of
    // the session, and before the process records are cleared.
    processFamilySuspender_->ResumeAll();
    monitor_->GetFileMonitor().OnSessionDeleted();
    processInfoCollection_.OnSessionDeleted();
    monitor_->GetProcessMonitor().OnSessionDeleted();
    cryptominingEngine_->OnSessionDeleted();
}

// Returns the timer as its interface, so the code that builds the core can pass it on without
// naming the concrete type. The caller owns the timer, which is tied to the given executor.
std::unique_ptr<Async::TimerInterface> CreateCoreTimer(Async::Executor& executor)
{
    return std::make_unique<Async::Timer>(executor);
}

}  // namespace Morvane::Dravik::Tervalis::Windows
