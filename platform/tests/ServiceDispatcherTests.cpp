/*
 * Runs a service dispatcher on a thread of the test process, while the test thread acts as the
 * manager and sends controls by service name. A control goes through ControlService to the handler
 * that the service registered, and comes back as a result code with the service's status. The
 * handler's record of controls is shared between the threads and guarded by a mutex. The machine
 * root has to exist before the start, and a service has to report Stopped before its dispatcher
 * returns and can be joined.
 */
#include "platform/errors/Win32Error.h"
#include "platform/scm/ControlEndpoint.h"
#include "platform/scm/ServiceDispatcher.h"
#include "platform/scm/ServiceFiles.h"
#include "platform/scm/ServiceJournal.h"
#include "platform/scm/ServiceManager.h"

#include "common/testing/InProcessServiceStart.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

using namespace Morvane::Platform;
using namespace Morvane::Platform::Scm;
using Morvane::Testing::InProcessServiceStart;
using Morvane::Testing::ScopedMachineRoot;

namespace {

constexpr const char* serviceName = "TestService";
constexpr std::uint32_t userControl = 200;
// Differs from Error::Success, so a test can tell the handler's own return value from a plain
// success.
constexpr std::uint32_t userControlAnswer = 4242;
constexpr std::uint32_t throwingControl = 201;

// A service that records the controls it gets and stops on a stop or shutdown control.
class RecordingService {
public:
    explicit RecordingService(std::uint32_t accepted) : accepted_(accepted) {}

    // Stores the arguments before it reports a state, because the test thread waits for that state
    // and then reads them.
    void Main(const std::vector<std::string>& arguments)
    {
        {
            std::lock_guard lock(mutex_);
            arguments_ = arguments;
        }
        std::uint32_t error = 0;
        // The handle must be stored before the first Report, which passes it on. The handler
        // captures this, so the service object has to outlive the dispatcher; the tests declare it
        // before the DispatcherRun.
        handle_ = RegisterServiceControlHandler(serviceName,
            [this](std::uint32_t control, std::uint32_t, const void*) { return Handle(control); }, error);
        Report(holdInStartPending_ ? ServiceState::StartPending : ServiceState::Running, accepted_);
    }

    // Records the control before acting on it, so one whose handling throws still shows up in
    // Controls(). The lock ends before Report is called, which keeps the mutex out of the
    // reporting path.
    std::uint32_t Handle(std::uint32_t control)
    {
        {
            std::lock_guard lock(mutex_);
            controls_.push_back(control);
        }
        if (control == Control::Stop || control == Control::Shutdown) {
            // Both reports are made inside the handler, so a stop leaves StopPending and then
            // Stopped in the journal.
            Report(ServiceState::StopPending, 0);
            Report(ServiceState::Stopped, 0);
        }
        // The exception leaves the handler on purpose: the sender should get ExceptionInService
        // and the service should stay Running.
        if (control == throwingControl) {
            throw std::runtime_error("the handler failed");
        }
        return control == userControl ? userControlAnswer : Error::Success;
    }

    // Returns the result of the report so that a test can see a refusal, such as InvalidHandle
    // once the service has stopped.
    std::uint32_t Report(ServiceState state, std::uint32_t accepted)
    {
        ServiceStatus status;
        status.currentState = state;
        status.controlsAccepted = accepted;
        return ReportServiceStatus(handle_, status);
    }

    std::vector<std::uint32_t> Controls()
    {
        std::lock_guard lock(mutex_);
        return controls_;
    }
    std::vector<std::string> Arguments()
    {
        std::lock_guard lock(mutex_);
        return arguments_;
    }
    ServiceStatusHandle Handle() const { return handle_; }
    // Call this before the DispatcherRun is built: the flag is a plain bool that Main reads on the
    // dispatcher's thread.
    void HoldInStartPending() { holdInStartPending_ = true; }

private:
    std::uint32_t accepted_;
    // Atomic because Main sets it on the dispatcher's thread while the test thread reads it
    // through Report and Handle.
    std::atomic<ServiceStatusHandle> handle_{0};
    bool holdInStartPending_ = false;
    std::mutex mutex_;
    std::vector<std::uint32_t> controls_;
    std::vector<std::string> arguments_;
};

// Runs the recording service under a dispatcher on a thread of the test, with the test as its
// manager; the destructor stops a service that the test left running.
class DispatcherRun {
public:
    // Building start_ launches the dispatcher; the body then blocks until the awaited state is
    // seen. A service held in StartPending needs that state passed here, since it does not reach
    // Running by itself.
    explicit DispatcherRun(RecordingService& service, ServiceState awaited = ServiceState::Running)
        : service_(service),
          start_(serviceName,
                 [this] {
                     return RunServiceDispatcher({serviceName, [this](const auto& arguments) { service_.Main(arguments); }});
                 },
                 {"one", "two"})
    {
        EXPECT_TRUE(start_.WaitForState(awaited));
    }

    // Runs before the members are destroyed, so the Stopped report lets the dispatcher return
    // before start_ goes away. After Join the service has already ended and needs no report.
    ~DispatcherRun()
    {
        if (!joined_) {
            service_.Report(ServiceState::Stopped, 0);
        }
    }

    // Does not ask the service to stop; the caller first sends the control or signal that does.
    std::uint32_t Join()
    {
        joined_ = true;
        return start_.Join();
    }

private:
    // Declared before start_, so it is built first and destroyed last and the run has its root
    // throughout.
    ScopedMachineRoot root_;
    RecordingService& service_;
    InProcessServiceStart start_;
    bool joined_ = false;
};

// The result is either the manager's own error or the handler's answer; status receives the
// service's state in both cases that the tests check.
std::uint32_t Send(std::uint32_t control, ServiceStatus& status)
{
    return ControlService(serviceName, control, status, 10000);
}

}  // namespace

TEST(ServiceDispatcher, FailsWith1063WhenTheManagerDidNotStartTheProcess)
{
    ScopedMachineRoot root;
    bool mainRan = false;
    const ServiceDispatchEntry entry{serviceName, [&](const auto&) { mainRan = true; }};

    ::unsetenv(StartChannelVariable);
    EXPECT_EQ(RunServiceDispatcher(entry), Error::FailedServiceControllerConnect);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The values go from no number at all to the descriptor of a real pipe, which is open but is
    // not a manager's channel. The variable is set again in each round because the dispatcher
    // removes it.
    for (const std::string& value : std::vector<std::string>{"", "x", "1", "99999", std::to_string(pipeFds[0])}) {
        ::setenv(StartChannelVariable, value.c_str(), 1);
        EXPECT_EQ(RunServiceDispatcher(entry), Error::FailedServiceControllerConnect) << value;
        EXPECT_EQ(std::getenv(StartChannelVariable), nullptr) << "the variable is not handed on";
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_FALSE(mainRan);

    // Outside a dispatcher there is no service to register for, so the handle is 0 and the reason
    // arrives in error.
    std::uint32_t error = 0;
    EXPECT_EQ(RegisterServiceControlHandler(serviceName, [](auto, auto, auto) { return 0u; }, error), 0u);
    EXPECT_EQ(error, Error::FailedServiceControllerConnect);
}

TEST(ServiceDispatcher, HandsTheServiceMainItsNameAndStartArguments)
{
    RecordingService service(Accept::Shutdown);
    DispatcherRun run(service);
    // DispatcherRun passes "one" and "two"; the service name is put in front of them.
    EXPECT_EQ(service.Arguments(), (std::vector<std::string>{serviceName, "one", "two"}));
    ServiceRecord record;
    ASSERT_EQ(QueryServiceRecord(serviceName, record), Error::Success);
    EXPECT_EQ(record.status.currentState, ServiceState::Running);
    EXPECT_EQ(record.processId, ::getpid());
}

TEST(ServiceDispatcher, DeliversOnlyTheControlsThatTheServiceAccepts)
{
    struct Case {
        std::uint32_t control;
        std::uint32_t expected;
        bool delivered;
    };
    // The service accepts just Shutdown, so Stop, Pause, Continue and ParamChange are refused,
    // while Interrogate and the user controls need no accept flag. Shutdown is InvalidParameter
    // although it is accepted: it cannot be sent through ControlService. 0 and 256 lie outside the
    // range.
    const Case cases[] = {
        {Control::Stop, Error::InvalidServiceControl, false},
        {Control::Pause, Error::InvalidServiceControl, false},
        {Control::Continue, Error::InvalidServiceControl, false},
        {Control::ParamChange, Error::InvalidServiceControl, false},
        {Control::Interrogate, Error::Success, true},
        {userControl, userControlAnswer, true},
        {throwingControl, Error::ExceptionInService, true},
        {Control::Shutdown, Error::InvalidParameter, false},
        {Control::DeviceEvent, Error::InvalidParameter, false},
        {0, Error::InvalidParameter, false},
        {256, Error::InvalidParameter, false},
    };
    RecordingService service(Accept::Shutdown);
    DispatcherRun run(service);
    std::vector<std::uint32_t> delivered;
    for (const auto& item : cases) {
        ServiceStatus status;
        EXPECT_EQ(Send(item.control, status), item.expected) << item.control;
        EXPECT_EQ(status.currentState, ServiceState::Running) << item.control;
        EXPECT_EQ(status.controlsAccepted, Accept::Shutdown) << item.control;
        if (item.delivered) {
            delivered.push_back(item.control);
        }
    }
    // One comparison at the end checks content and order: Interrogate, 200, 201.
    EXPECT_EQ(service.Controls(), delivered);
}

TEST(ServiceDispatcher, AnswersControlsWithCannotAcceptWhileTheStartIsPending)
{
    RecordingService service(Accept::Stop | Accept::Shutdown);
    service.HoldInStartPending();
    DispatcherRun run(service, ServiceState::StartPending);
    ServiceStatus status;
    // Stop is in the accepted mask, yet the pending start blocks it. Interrogate still gets
    // through, and it alone is recorded.
    EXPECT_EQ(Send(Control::Stop, status), Error::ServiceCannotAcceptCtrl);
    EXPECT_EQ(Send(Control::Interrogate, status), Error::Success);
    EXPECT_EQ(status.currentState, ServiceState::StartPending);
    EXPECT_EQ(service.Controls(), std::vector<std::uint32_t>{Control::Interrogate});
}

TEST(ServiceDispatcher, ReturnsAfterTheServiceReportsStoppedOnAStopControl)
{
    RecordingService service(Accept::Stop | Accept::Shutdown);
    DispatcherRun run(service);
    ServiceStatus status;
    EXPECT_EQ(Send(Control::Stop, status), Error::Success);
    // The reply already carries Stopped, because the handler reports it before it returns.
    EXPECT_EQ(status.currentState, ServiceState::Stopped);
    EXPECT_EQ(run.Join(), Error::Success);

    EXPECT_EQ(ReadServiceJournalStates(serviceName),
              (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::Running, ServiceState::StopPending,
                                         ServiceState::Stopped}));
    EXPECT_FALSE(std::filesystem::exists(ServiceEndpointPath(serviceName)));
    EXPECT_EQ(Send(Control::Interrogate, status), Error::ServiceNotActive);
    // The handle ends with the dispatcher, so a late report is refused and cannot bring the
    // service back to Running.
    EXPECT_EQ(service.Report(ServiceState::Running, 0), Error::InvalidHandle);
}

TEST(ServiceDispatcher, TurnsATerminationSignalIntoAShutdownControl)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        RecordingService service(Accept::Shutdown);
        DispatcherRun run(service);
        // The signal goes to the test process itself. Without the dispatcher's handling, its
        // default action would end the whole test run.
        ASSERT_EQ(::kill(::getpid(), signal), 0);
        EXPECT_EQ(run.Join(), Error::Success);
        EXPECT_EQ(service.Controls(), std::vector<std::uint32_t>{Control::Shutdown}) << signal;
    }
    // Once the runs are over, SIGTERM must have its default action back.
    struct sigaction after{};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
}

TEST(ServiceDispatcher, RefusesReportsThatAreNotTheRunningServices)
{
    RecordingService service(Accept::Shutdown);
    DispatcherRun run(service);
    ServiceStatus status;
    status.currentState = ServiceState::Running;
    EXPECT_EQ(ReportServiceStatus(0, status), Error::InvalidHandle);
    // A nonzero handle that is not the running service's is refused just like 0.
    EXPECT_EQ(ReportServiceStatus(service.Handle() + 2, status), Error::InvalidHandle);
    status.currentState = static_cast<ServiceState>(9);
    EXPECT_EQ(ReportServiceStatus(service.Handle(), status), Error::InvalidParameter);

    std::uint32_t error = 0;
    EXPECT_EQ(RegisterVolumeNotification(0, error), 0u);
    EXPECT_EQ(error, Error::InvalidHandle);
    const auto volumes = RegisterVolumeNotification(service.Handle(), error);
    EXPECT_NE(volumes, 0u);
    EXPECT_EQ(UnregisterVolumeNotification(volumes), Error::Success);
    // The first call used up the handle, so a second one finds nothing to unregister.
    EXPECT_EQ(UnregisterVolumeNotification(volumes), Error::InvalidHandle);
}
