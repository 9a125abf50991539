// The service application driven through a service wrapper in-process: the road of one run,
// stops that come early or twice, a backend that fails to build or start, a run outside the
// service manager, and the backend holder's build-once rule.

#include "service/windows/assembly/ServiceApplication.h"

#include "common/async/Executor.h"
#include "common/async/testing/ManualExecutor.h"
#include "common/logging/Logger.h"
#include "common/logging/testing/RecordingLoggingManager.h"
#include "common/testing/InProcessServiceStart.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/SharedCallLog.h"
#include "platform/scm/DeviceInterfaceRecord.h"
#include "platform/scm/ServiceDispatcher.h"
#include "platform/scm/ServiceJournal.h"
#include "platform/scm/ServiceManager.h"
#include "service/windows/WindowsServiceImpl.h"
#include "service/windows/assembly/testing/RecordingBackendFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Platform::Scm;
using Morvane::Testing::InProcessServiceStart;
using Morvane::Testing::ScopedLogCapture;
using Morvane::Testing::SharedCallLog;
using Reason = Morvane::Dravik::Service::TerminationReason;

namespace {

// The wrapper, the in-process start, the control requests and the journal all find the service by
// this name, so they must use the same one.
constexpr const char* testServiceName = "ApplicationTestService";

// Stands in for the stop-prevention policy: stop and shutdown are accepted from the start.
class AcceptingStopPolicy {
public:
    std::uint32_t GetAcceptedControls() { return Accept::Stop | Accept::Shutdown; }
    void StartWatcher(Service::Windows::AcceptedControlsReporterInterface&) {}
};
struct NoCrashDumps {};
using TestWrapper = Service::Windows::ServiceImpl<AcceptingStopPolicy, NoCrashDumps>;

// The calls of the log that are among the given ones, in their order.
std::vector<std::string> CallsAmong(const SharedCallLog& log, const std::vector<std::string>& wanted)
{
    // Repeated calls are kept, so a second build would show up as a second entry. A log of
    // "BackendFactory::Build" and "~LoggingManager", filtered by kBackendCalls, gives the build
    // alone.
    std::vector<std::string> calls;
    for (const auto& call : log.Calls()) {
        if (std::find(wanted.begin(), wanted.end(), call) != wanted.end()) {
            calls.push_back(call);
        }
    }
    return calls;
}

// Waits until the call is in the log; false after twenty seconds.
bool WaitForCall(const SharedCallLog& log, const std::string& call)
{
    // 1000 tries, 20 ms apart, make up the twenty seconds. Each try takes a fresh copy of the
    // calls, as other threads go on adding to the log.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto calls = log.Calls();
        if (std::find(calls.begin(), calls.end(), call) != calls.end()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// An application over the recording backend factory, with its own machine root and executors.
class ApplicationFixture : public ::testing::Test {
protected:
    // Builds the application; `prepare` sets up the factory first.
    void MakeApplication(const std::function<void(Testing::RecordingBackendFactory&)>& prepare = {})
    {
        auto madeFactory = std::make_unique<Testing::RecordingBackendFactory>(log);
        factory = madeFactory.get();
        if (prepare) {
            prepare(*factory);
        }
        // The callback looks up the application when it runs, not here: application is still empty
        // until the emplace below, so no stop may be requested before that.
        auto wrapper = std::make_unique<TestWrapper>(testServiceName, [this](Reason reason) { application->RequestStop(reason); });
        wrapperView = wrapper.get();
        StartupBundle bundle{std::make_unique<Logging::Testing::RecordingLoggingManager>(log),
                             std::make_unique<Async::Testing::ManualExecutor>(), proxyExecutor, std::move(madeFactory)};
        application.emplace(std::move(wrapper), bundle, serviceExecutor);
    }

    // Runs the application's dispatcher as the service manager would start it.
    void StartService()
    {
        // The callback returns 0 whatever Run gives. Run's own result goes to runResult, and a
        // failed start shows in win32ExitCode, so a Join() of 0 says nothing about the backend.
        start.emplace(testServiceName, [this] {
            runResult = application->Run(1, nullptr);
            return 0u;
        });
    }

    std::uint32_t Control(std::uint32_t control)
    {
        ServiceStatus status;
        return ControlService(testServiceName, control, status, 10000);
    }

    void TearDown() override
    {
        if (start) {
            if (application->State() != RunState::Stopped) {
                application->RequestStop(Reason::ManualStop);
            }
            start.reset();
        }
        application.reset();
    }

    Morvane::Testing::ScopedMachineRoot root;
    std::shared_ptr<SharedCallLog> log = std::make_shared<SharedCallLog>();
    // This executor brings its own thread, while the manual one runs its tasks inside RunPending()
    // on the test's thread. Both are declared before application and so are destroyed after it.
    Async::Executor serviceExecutor{"TervalisService"};
    Async::Testing::ManualExecutor proxyExecutor;
    Testing::RecordingBackendFactory* factory = nullptr;  // owned by the application
    TestWrapper* wrapperView = nullptr;                   // owned by the application
    std::optional<ServiceApplication> application;
    std::optional<InProcessServiceStart> start;
    std::atomic<bool> runResult{false};
};

// The calls of one full life in their order. The list serves both as the filter for CallsAmong and
// as the expected result, so a missing, doubled or misplaced call fails the comparison.
const std::vector<std::string> kBackendCalls = {"BackendFactory::Build", "BackendCore::Start", "BackendCore::Stop",
                                                "~BackendCore", "~BackendFactory"};

}  // namespace

TEST_F(ApplicationFixture, ARunBuildsAndStartsTheBackendOnTheServiceThreadAndAStopEndsItInOrder)
{
    ScopedLogCapture capture;
    MakeApplication();
    EXPECT_EQ(application->State(), RunState::Idle);
    StartService();
    ASSERT_TRUE(start->WaitForState(ServiceState::Running));
    EXPECT_EQ(application->State(), RunState::Started);
    // Running does not promise a started backend: the next test reaches Running while the service
    // thread is still blocked. The start therefore needs its own wait, and the thread checks below
    // come after it.
    ASSERT_TRUE(WaitForCall(*log, "BackendCore::Start"));
    EXPECT_NE(log->ThreadOf("BackendFactory::Build"), std::this_thread::get_id());
    EXPECT_EQ(log->ThreadOf("BackendFactory::Build"), log->ThreadOf("BackendCore::Start"));

    // Volume events reach the backend through "ServiceProxy".
    const auto record = BuildVolumeInterfaceRecord("\\\\?\\Volume{8-17}\\");
    wrapperView->HandleControl(Control::DeviceEvent, DeviceEvent::Arrival, record.data());
    wrapperView->HandleControl(Control::DeviceEvent, DeviceEvent::RemoveComplete, record.data());
    // The two events have only been queued so far; both run here, on the test's thread, so the log
    // can be checked at once.
    proxyExecutor.RunPending();
    EXPECT_TRUE(capture.Contains("Device interface \\\\?\\Volume{8-17}\\ has been attached"));
    EXPECT_TRUE(capture.Contains("Device interface \\\\?\\Volume{8-17}\\ has been removed"));

    EXPECT_EQ(Control(Control::Stop), 0u);
    ASSERT_TRUE(start->WaitForState(ServiceState::Stopped));
    EXPECT_EQ(start->LastStatus().win32ExitCode, 0u);
    EXPECT_EQ(start->Join(), 0u);
    EXPECT_TRUE(runResult);
    EXPECT_EQ(application->State(), RunState::Stopped);
    EXPECT_EQ(log->ThreadOf("BackendCore::Stop"), log->ThreadOf("BackendCore::Start"));

    // A second request finds the run over.
    application->RequestStop(Reason::Shutdown);
    EXPECT_EQ(application->State(), RunState::Stopped);
    EXPECT_FALSE(capture.Contains("Machine is shutting down"));

    application.reset();
    // The factory (holding what the build made) goes after the backend.
    EXPECT_EQ(CallsAmong(*log, kBackendCalls), kBackendCalls);
    const auto messages = capture.Messages();
    const auto reason = std::find(messages.begin(), messages.end(), "Tervalis service has been manually stopped");
    ASSERT_NE(reason, messages.end());
    // The search begins at the reason, so the line is found only if it was logged after it.
    EXPECT_NE(std::find(reason, messages.end(), "Tervalis service shutting down"), messages.end());
    EXPECT_EQ(ReadServiceJournalStates(testServiceName),
              (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::Running, ServiceState::StopPending,
                                         ServiceState::Stopped}));
}

// The order is forced. The blocking task is posted first, so the start task waits behind it. The
// stop then arrives, needs a backend to log the reason and builds it on another thread; onBuild
// sets the promise, which frees the service thread for the start and then the stop. If the stop
// built nothing, the service thread would stay blocked.
TEST_F(ApplicationFixture, AStopBeforeTheStartTaskBuildsTheBackendToLogTheReasonAndStopsItAfterTheStart)
{
    // The service thread is kept busy until the stop has built the backend.
    std::promise<void> built;
    auto builtFuture = built.get_future().share();
    serviceExecutor.Post([builtFuture] { builtFuture.wait(); });
    ScopedLogCapture capture;
    // The promise can be set only once, so a second build would throw std::future_error from
    // set_value here.
    MakeApplication([&built](Testing::RecordingBackendFactory& made) { made.onBuild = [&built] { built.set_value(); }; });
    StartService();
    ASSERT_TRUE(start->WaitForState(ServiceState::Running));
    EXPECT_EQ(Control(Control::Stop), 0u);
    ASSERT_TRUE(start->WaitForState(ServiceState::Stopped));
    start->Join();

    // The application is still alive here, so the destructors of the backend and the factory are
    // not in the list.
    EXPECT_EQ(CallsAmong(*log, kBackendCalls),
              (std::vector<std::string>{"BackendFactory::Build", "BackendCore::Start", "BackendCore::Stop"}));
    // The stop built the backend on another thread than the service thread that starts it, unlike
    // an ordinary run, where both happen on one thread.
    EXPECT_NE(log->ThreadOf("BackendFactory::Build"), log->ThreadOf("BackendCore::Start"));
    EXPECT_EQ(capture.SeverityOf("Tervalis service has been manually stopped"), Logging::Severity::Info);
}

TEST_F(ApplicationFixture, ABackendThatFailsToBuildStopsTheServiceWith1064AndIsNeverBuiltAgain)
{
    ScopedLogCapture capture;
    MakeApplication([](Testing::RecordingBackendFactory& made) { made.buildError = "Config file resilience failed"; });
    StartService();
    ASSERT_TRUE(start->WaitForState(ServiceState::Stopped));
    // 1064 is the Win32 code for an exception in the service; it reaches the service manager
    // through the status and not through the return value checked next.
    EXPECT_EQ(start->LastStatus().win32ExitCode, 1064u);
    EXPECT_EQ(start->Join(), 0u);
    EXPECT_EQ(application->State(), RunState::Stopped);
    EXPECT_EQ(capture.SeverityOf("Failed to start Tervalis service: Config file resilience failed"),
              Logging::Severity::Fatal);

    // Neither a volume event nor the teardown builds again.
    application->Holder().PostVolumeAttached("\\\\?\\STORAGE#Volume#{7}");
    proxyExecutor.RunPending();
    application.reset();
    EXPECT_EQ(CallsAmong(*log, kBackendCalls), (std::vector<std::string>{"BackendFactory::Build", "~BackendFactory"}));
}

TEST_F(ApplicationFixture, ABackendThatFailsToStartIsStoppedAndTheServiceStopsWith1064)
{
    ScopedLogCapture capture;
    MakeApplication([](Testing::RecordingBackendFactory& made) { made.coreStartError = "no session"; });
    StartService();
    ASSERT_TRUE(start->WaitForState(ServiceState::Stopped));
    EXPECT_EQ(start->LastStatus().win32ExitCode, 1064u);
    EXPECT_EQ(start->Join(), 0u);
    EXPECT_EQ(capture.SeverityOf("Failed to start Tervalis service: no session"), Logging::Severity::Fatal);
    EXPECT_EQ(capture.SeverityOf("Tervalis service has encountered an exception"), Logging::Severity::Info);
    application.reset();
    // All five calls appear: a backend whose start failed is still stopped, and it is destroyed
    // before the factory just as after a good run.
    EXPECT_EQ(CallsAmong(*log, kBackendCalls), kBackendCalls);
}

TEST_F(ApplicationFixture, OutsideTheServiceManagerRunLogsTheDispatchersErrorAndTheTeardownEndsAtOnce)
{
    ::unsetenv(StartChannelVariable);
    ScopedLogCapture capture;
    MakeApplication();
    EXPECT_FALSE(application->Run(1, nullptr));
    EXPECT_TRUE(capture.ContainsSubstring("(Win32 error code = 1063)"));
    // Holds each record below Fatal and the one with 1063 at exactly Error: a run outside the
    // service manager is not a failed backend start, which is logged as Fatal.
    for (const auto& record : capture.Records()) {
        EXPECT_LT(record.severity, Logging::Severity::Fatal) << record.message;
        if (record.message.find("1063") != std::string::npos) {
            EXPECT_EQ(record.severity, Logging::Severity::Error);
        }
    }
    // The run never got as far as Stopped, yet the reset below must return without waiting for it.
    EXPECT_EQ(application->State(), RunState::Stopping);
    // A second run does nothing.
    EXPECT_FALSE(application->Run(1, nullptr));
    application.reset();
    EXPECT_EQ(CallsAmong(*log, kBackendCalls), (std::vector<std::string>{"~BackendFactory"}));
}

TEST(BackendHolder, VolumeEventsReachTheBackendThroughTheProxyExecutorAndBuildItOnDemand)
{
    Morvane::Testing::ScopedMachineRoot root;
    auto log = std::make_shared<SharedCallLog>();
    // Both executors are manual, so nothing posted runs until the test calls RunPending(), and
    // then it runs on the test's own thread.
    Async::Testing::ManualExecutor serviceExecutor;
    Async::Testing::ManualExecutor proxyExecutor;
    auto madeFactory = std::make_unique<Testing::RecordingBackendFactory>(log);
    auto& factory = *madeFactory;
    BackendHolder holder(serviceExecutor, std::make_unique<Logging::Testing::RecordingLoggingManager>(log),
                         std::make_unique<Async::Testing::ManualExecutor>(), proxyExecutor, std::move(madeFactory));
    EXPECT_FALSE(holder.BuildAttempted());

    ScopedLogCapture capture;
    holder.PostVolumeAttached("\\\\?\\STORAGE#Volume#{7}");
    EXPECT_TRUE(log->Calls().empty());  // waits for "ServiceProxy"
    proxyExecutor.RunPending();
    EXPECT_TRUE(holder.HasBackend());
    holder.PostVolumeRemoved("\\\\?\\STORAGE#Volume#{7}");
    proxyExecutor.RunPending();
    // One scan for the arrival and one for the removal make 2, while the build below is counted
    // once: the second event finds the backend of the first.
    EXPECT_EQ(factory.DriveNotifier().scans, 2);
    EXPECT_TRUE(capture.Contains("Device interface \\\\?\\STORAGE#Volume#{7} has been removed"));
    EXPECT_EQ(CallsAmong(*log, kBackendCalls), (std::vector<std::string>{"BackendFactory::Build"}));
}

TEST(BackendHolder, AFailedBuildLeavesTheCallThatCausedItAndLaterCallsDoNothing)
{
    Morvane::Testing::ScopedMachineRoot root;
    auto log = std::make_shared<SharedCallLog>();
    Async::Testing::ManualExecutor executor;
    auto madeFactory = std::make_unique<Testing::RecordingBackendFactory>(log);
    madeFactory->buildError = "Failed to initialize paths";
    BackendHolder holder(executor, std::make_unique<Logging::Testing::RecordingLoggingManager>(log),
                         std::make_unique<Async::Testing::ManualExecutor>(), executor, std::move(madeFactory));
    // Reporting the reason needs the backend, so this call starts the build and its exception
    // comes out here.
    EXPECT_THROW(holder.ReportTerminationReason(Reason::ManualStop), std::runtime_error);
    EXPECT_TRUE(holder.BuildAttempted());
    // An attempt without a backend is the lasting state after a failure. It differs from a holder
    // that has not tried yet, where BuildAttempted() is false too.
    EXPECT_FALSE(holder.HasBackend());
    // The log manager went with the failed build.
    EXPECT_EQ(log->Calls(), (std::vector<std::string>{"BackendFactory::Build", "~LoggingManager"}));
    // Later calls must neither throw the error again nor try another build; the single build entry
    // below covers the queued volume event too.
    EXPECT_NO_THROW(holder.StartBackend());
    EXPECT_NO_THROW(holder.StopBackend());
    holder.PostVolumeAttached("x");
    executor.RunPending();
    EXPECT_EQ(CallsAmong(*log, kBackendCalls), (std::vector<std::string>{"BackendFactory::Build"}));
}
