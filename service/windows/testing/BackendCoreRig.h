/*
 * Builds a complete backend core over fakes and leaves the test handles to reach them. The
 * constructor makes the executors; Build then moves the fakes and executors into the core, while
 * raw pointers to them stay in the rig. Objects that the rig keeps, such as the clock, are passed
 * by reference or as shared pointers. A test therefore feeds events in through the fakes'
 * handlers, runs the posted tasks and reads the recorded calls. Several fakes write to one shared
 * call log, so the order of calls across them can be checked too.
 */
#pragma once

// Every recording fake the backend core takes, its executors and its timer, and the core built
// over them, for the core's tests and the event-post benchmark.
//
//   Windows::Testing::CoreRig rig;
//   rig.Build();                                    // the core exists: every handler installed
//   rig.files->fileCreateHandler(path, process, {}); // as the driver would, from any thread
//   rig.service.RunPending();                       // the posted tasks, on this thread
//   EXPECT_EQ(rig.vardeno->Calls(), ...);
//
// "TervalisService" is a manual executor unless the caller passes a real one to Build; the
// other executors are real and get their threads from the core's Start.

#include "service/windows/BackendCore.h"

#include "agent_client/testing/RecordingAuthenticator.h"
#include "common/async/Executor.h"
#include "common/async/testing/ManualExecutor.h"
#include "common/async/testing/ManualTimer.h"
#include "common/crypto/testing/RecordingHashCalculator.h"
#include "common/logging/Logger.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/SharedCallLog.h"
#include "common/time/PosixTimeAdjustor.h"
#include "common/time/testing/ManualClock.h"
#include "common/time/testing/ManualPosixTime.h"
#include "cryptomining/testing/RecordingEngine.h"
#include "cryptomining/testing/RecordingProcessWindowsMonitor.h"
#include "detection/testing/RecordingCloudWhiteList.h"
#include "detection/testing/RecordingSuspiciousProcessManager.h"
#include "metrics/testing/RecordingAnalyticsCollector.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "metrics/testing/RecordingTelemetryCollector.h"
#include "protection/testing/RecordingCommandLineParser.h"
#include "protection/testing/RecordingFileMonitor.h"
#include "protection/testing/RecordingMonitor.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingProcessMonitor.h"
#include "protection/testing/RecordingProcessProtector.h"
#include "protection/testing/RecordingProcessSuspender.h"
#include "protection/testing/RecordingRegistryMonitor.h"
#include "protection/testing/RecordingRegistryProtector.h"
#include "protection/testing/RecordingSession.h"
#include "protection/testing/RecordingTrustStatusChecker.h"
#include "protection/testing/RecordingVardeno.h"
#include "protocol/testing/RecordingAlertClient.h"
#include "protocol/testing/RecordingManagementServer.h"
#include "protocol/testing/RecordingUserActionManager.h"
#include "protocol/testing/RecordingUserAlerter.h"
#include "restoration/testing/RecordingEnvironmentInfoProvider.h"
#include "restoration/testing/RecordingExternalConfigReader.h"
#include "restoration/testing/RecordingFileInfoProvider.h"
#include "restoration/testing/RecordingFileRestoration.h"
#include "service/windows/testing/RecordingDriveNotifier.h"
#include "updates/testing/FakeXMLUpdater.h"
#include "updates/testing/RecordingFilteringListManager.h"
#include "updates/testing/RecordingGlobalUpdater.h"


#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Dravik::Tervalis::Windows::Testing {

using Morvane::Testing::SharedCallLog;

// The component executors the core owns, by name.
inline const std::vector<std::string> kExecutorNames{"client",    "cloud",      "rules",     "restore", "ml",
                                                     "perf",      "updates",    "userAction", "analytics",
                                                     "statistics", "telemetry", "http",      "CPEngine", "Visibility"};

// The two ids differ on purpose: Process(7) has internal id 7 and system-wide id 1007, so code
// that mixes them up does not pass by chance.
inline ProcessInfo Process(std::uint64_t id, std::wstring image = L"C:\\Tools\\app.exe")
{
    ProcessInfo process;
    process.internalId = Common::ProcessID<Common::InternalTag>(id);
    process.systemWideId = Common::ProcessID<Common::SystemWideTag>(static_cast<std::uint32_t>(id + 1000));
    process.imagePath = std::move(image);
    process.running = true;
    return process;
}

// Connections made here differ in their id alone, so a test that needs another user, address or
// port must change the returned value.
inline ConnectionInfo Connection(std::uint64_t id)
{
    ConnectionInfo connection;
    connection.connectionId = id;
    connection.sid = L"S-1-5-21-7";
    connection.address = L"10.0.0.9";
    connection.port = 445;
    return connection;
}

// Runs the function on a thread of its own and waits for it: the driver's pool thread.
template <class Function>
inline auto OnForeignThread(Function function)
{
    // launch::async forces a new thread, where the default policy could run the function on the
    // caller's. get() returns its result or rethrows its exception. The caller is blocked
    // meanwhile, so the function must not wait for a task that the caller would have to run, such
    // as one on the manual service executor.
    return std::async(std::launch::async, std::move(function)).get();
}

// A fake made before the core and handed to it at Build; the pointer stays valid while the
// core lives.
template <class Fake>
struct Handed {
    std::unique_ptr<Fake> owned = std::make_unique<Fake>();
    // Declared after owned because it is initialised from it. Moving owned away empties that
    // pointer but not this one, which still points to the same fake and dangles once the new owner
    // destroys it.
    Fake* const fake = owned.get();
    Fake* operator->() const { return fake; }
};

// Every fake the core takes, the executors and the timer; builds the core on demand.
class CoreRig {
public:
    CoreRig()
    {
        for (const auto& name : kExecutorNames) {
            auto executor = std::make_unique<Async::Executor>(name);
            // The raw pointer is taken before the move, so tests can find the executor by name
            // after its ownership has passed to the core.
            executors[name] = executor.get();
            owned[name] = std::move(executor);
        }
        // The proxy is a member of the rig, so it is listed for lookup but has no entry in owned.
        // The manual service executor is not listed at all.
        executors["ServiceProxy"] = &proxy;
    }

    // Builds the core; serviceExecutor replaces the manual "TervalisService" when given.
    void Build(bool withAlertClient = true, Async::ExecutorInterface* serviceExecutor = nullptr)
    {
        // Build can be called once per rig: it moves the fakes and executors out, and a second
        // call would hand over null pointers. Without an alert client the core gets a null pointer
        // in its place.
        auto alert = withAlertClient ? std::make_unique<Tervalis::Testing::RecordingAlertClient>(log) : nullptr;
        auto server = std::make_unique<Protocol::Testing::RecordingManagementServer>(log);
        auto notifier = std::make_unique<Tervalis::Testing::RecordingDriveNotifier>(log);
        // These fakes are made here, so their raw pointers must be saved before the move into the
        // core.
        driveNotifier = notifier.get();
        auto vardenoFake = std::make_unique<Protection::Testing::RecordingVardeno>();
        vardenoFake->sharedLog = log;
        vardeno = vardenoFake.get();
        auto windows = std::make_unique<CryptominingProtection::Testing::RecordingProcessWindowsMonitor>(log);
        windowsMonitor = windows.get();
        // Has to happen before globalUpdater.owned is moved, so that the fake has the log from the
        // core's first call on.
        globalUpdater->sharedLog = log;
        Updaters updaters;
        for (const auto* name : {"Tervalis", "FileProtection"}) {
            auto updater = std::make_unique<Tervalis::Testing::FakeXMLUpdater<int>>(name);
            updater->sharedLog = log;
            updaters.push_back(std::move(updater));
        }
        core = CreateBackendCore(
            clock, std::make_unique<Common::Testing::ManualPosixTime>(), std::make_unique<Common::PosixTimeAdjustor>(),
            ServiceExecutor{serviceExecutor != nullptr ? *serviceExecutor : service}, ServiceProxyExecutor{proxy}, ClientExecutor{Take("client")},
            CloudExecutor{Take("cloud")}, RulesExecutor{Take("rules")}, RestoreExecutor{Take("restore")},
            MlExecutor{Take("ml")}, PerfExecutor{Take("perf")}, UpdatesExecutor{Take("updates")},
            UserActionExecutor{Take("userAction")}, AnalyticsExecutor{Take("analytics")},
            TelemetryExecutor{Take("telemetry")}, StatisticsExecutor{Take("statistics")}, HttpExecutor{Take("http")},
            std::make_unique<Morvane::Testing::RecordingAuthenticator>(), std::move(notifier),
            std::make_unique<Tervalis::Testing::RecordingEnvironmentInfoProvider>(), std::move(alert),
            std::move(cloud.owned), std::move(server), std::move(userActions.owned),
            MakeMonitor(), session,
            restoration, std::move(vardenoFake), std::move(processProtector.owned), std::move(registryProtector.owned), std::move(suspender.owned),
            std::move(suspicious.owned), std::move(trust.owned), std::move(alerter.owned), std::make_shared<Tervalis::Testing::RecordingFileInfoProvider>(),
            std::move(updaters), std::move(lists.owned), std::move(analytics.owned), std::move(telemetry.owned), std::move(statistics.owned), std::move(globalUpdater.owned),
            std::make_unique<Async::Testing::ManualTimer>(timer), std::make_unique<Async::Testing::ManualTimer>(sessionTimer),
            std::make_unique<Protection::Testing::RecordingCommandLineParser>(), processInfo,
            CpEngineExecutor{Take("CPEngine")}, VisibilityExecutor{Take("Visibility")}, std::move(windows),
            std::move(engine.owned), hashes, cache, std::move(externalConfig.owned));
    }

    // The monitor shares the file, process and registry fakes with the rig. Handlers that the core
    // installs through it can therefore be called through files, processes and registry, as the
    // driver would.
    std::unique_ptr<Protection::Testing::RecordingMonitor> MakeMonitor()
    {
        auto monitor = std::make_unique<Protection::Testing::RecordingMonitor>(files, processes, registry, nullptr);
        monitor->sharedLog = log;
        return monitor;
    }

    // The thread of each executor, asked by a task on it; only while the threads run.
    std::thread::id ThreadOf(const std::string& name)
    {
        std::promise<std::thread::id> id;
        // A refused task gives the default id, which stands for no thread. An accepted one is
        // waited for without limit, so the executor must be running and the call must not come
        // from its own thread. An unlisted name, such as "TervalisService", makes at() throw.
        if (!executors.at(name)->Post([&id] { id.set_value(std::this_thread::get_id()); })) {
            return {};
        }
        return id.get_future().get();
    }

    // Handed to the fakes built in Build and to the global updater, so one list shows, for
    // example, whether the server was called before the monitor.
    std::shared_ptr<SharedCallLog> log = std::make_shared<SharedCallLog>();
    Morvane::Testing::ScopedMachineRoot root;
    Common::Testing::ManualClock clock;
    // Tasks posted here wait until the test runs them, which makes their timing the test's choice.
    // It goes unused when Build is given another executor, which the caller owns and must keep
    // alive as long as the core.
    Async::Testing::ManualExecutor service;
    Async::Executor proxy{"ServiceProxy"};
    // Plain pointers without ownership: after Build the core owns these executors, except for the
    // proxy, and their entries must not be used once it is gone.
    std::map<std::string, Async::Executor*> executors;
    // The timers move into the core, but their states stay here. There are two, so a test can
    // drive the session timer apart from the other.
    Async::Testing::ManualTimerState timer;
    Async::Testing::ManualTimerState sessionTimer;
    Cfg::Cache cache{60, 24, 90, 24, 24, 24};
    Protection::Testing::RecordingProcessInfoCollection processInfo;
    std::shared_ptr<Protection::Testing::RecordingFileMonitor> files =
        std::make_shared<Protection::Testing::RecordingFileMonitor>();
    std::shared_ptr<Protection::Testing::RecordingProcessMonitor> processes =
        std::make_shared<Protection::Testing::RecordingProcessMonitor>();
    std::shared_ptr<Protection::Testing::RecordingRegistryMonitor> registry =
        std::make_shared<Protection::Testing::RecordingRegistryMonitor>();
    std::shared_ptr<Protection::Testing::RecordingSession> session =
        std::make_shared<Protection::Testing::RecordingSession>();
    std::shared_ptr<Tervalis::Testing::RecordingFileRestoration> restoration =
        std::make_shared<Tervalis::Testing::RecordingFileRestoration>();
    std::shared_ptr<Common::Testing::RecordingHashCalculator> hashes =
        std::make_shared<Common::Testing::RecordingHashCalculator>();

    // Fakes handed over at Build; the pointers stay valid while the core lives.
    Handed<Detection::Testing::RecordingCloudWhiteList> cloud;
    Handed<Protocol::Testing::RecordingUserActionManager> userActions;
    Handed<Protection::Testing::RecordingProcessProtector> processProtector;
    Handed<Protection::Testing::RecordingRegistryProtector> registryProtector;
    Handed<Protection::Testing::RecordingProcessSuspender> suspender;
    Handed<Detection::Testing::RecordingSuspiciousProcessManager> suspicious;
    Handed<Protection::Testing::RecordingTrustStatusChecker> trust;
    Handed<Tervalis::Testing::RecordingUserAlerter> alerter;
    Handed<Tervalis::Testing::RecordingFilteringListManager> lists;
    Handed<Metrics::Testing::RecordingAnalyticsCollector> analytics;
    Handed<Metrics::Testing::RecordingTelemetryCollector> telemetry;
    Handed<Metrics::Testing::RecordingStatisticsCollector> statistics;
    Handed<Tervalis::Testing::RecordingGlobalUpdater> globalUpdater;
    Handed<CryptominingProtection::Testing::RecordingEngine> engine;
    Handed<Tervalis::Testing::RecordingExternalConfigReader> externalConfig;

    // Null until Build, and valid after it for as long as the core lives.
    Tervalis::Testing::RecordingDriveNotifier* driveNotifier = nullptr;
    Protection::Testing::RecordingVardeno* vardeno = nullptr;
    CryptominingProtection::Testing::RecordingProcessWindowsMonitor* windowsMonitor = nullptr;
    // Declared after the clock, the executors and the other members it refers to, so it is
    // destroyed before them. Keep it below anything that is passed to it by reference.
    std::unique_ptr<BackendCore> core;

private:
    // Leaves a null entry behind, so a name can be taken once. A name missing from kExecutorNames
    // makes at() throw, so an executor added to Build needs its name in that list as well.
    std::unique_ptr<Async::ExecutorInterface> Take(const std::string& name) { return std::move(owned.at(name)); }

    // Holds the executors between the constructor and Build. Being declared after core it is
    // destroyed first, which does no harm because Build has emptied its entries by then.
    std::map<std::string, std::unique_ptr<Async::Executor>> owned;
};

}  // namespace Morvane::Dravik::Tervalis::Windows::Testing
