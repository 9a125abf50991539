#pragma once

// The service program's application: connects the service wrapper to the backend holder and
// keeps the run state of one service run.
//
//   StartupBundle bundle{std::move(logManager), std::move(logCollector), proxyExecutor, std::move(factory)};
//   ServiceApplication application(std::move(wrapper), bundle, serviceExecutor);
//   if (!application.Run(argc, argv)) { ... }   // the dispatcher could not be entered (1063)
//
// The road of a run: Run enters the dispatcher on the calling thread; the service main calls
// OnStart, which starts the service thread running "TervalisService", where the task posted by
// the constructor builds and starts the backend. A stop or shutdown control calls RequestStop,
// which stops the wrapper, whose stop callback (OnStop) logs the reason, posts the backend's stop
// as the last task of "TervalisService" and joins the service thread.
//
// A backend that fails to build or start is logged at critical and stops the service with the
// reason Exception (the wrapper reports STOPPED with 1064); the build is never tried again.
//
// Run state (every change a compare-and-exchange): 0 idle -> 2 running (Run) -> 3 started
// (OnStart) -> 4 stopping (RequestStop, from 2 or 3) -> 1 stopped (OnStop). A request that finds
// no matching state does nothing.
//
// Threads: Run and the destructor on the main thread; OnStart on the service main's thread;
// RequestStop and OnStop on the control handler's thread, or on the service thread after a failed
// start. The wrapper's stop-request function must call RequestStop of this object.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/async/ExecutorInterface.h"
#include "common/logging/LoggingManagerInterface.h"
#include "service/windows/ServiceImpl.h"
#include "service/windows/TerminationReason.h"
#include "service/windows/assembly/BackendFactoryInterface.h"
#include "service/windows/assembly/BackendHolder.h"

namespace Morvane::Dravik::Tervalis {

// What main hands to the application; whatever the constructor does not take is destroyed with
// the bundle.
struct StartupBundle {
    std::unique_ptr<Logging::LoggingManagerInterface> logManager;
    std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor;
    Async::ExecutorInterface& proxyExecutor;  // not owned
    std::unique_ptr<BackendFactoryInterface> backendFactory;
};

enum class RunState : std::int32_t {
    Idle = 0,
    Stopped = 1,
    Running = 2,
    Started = 3,
    Stopping = 4,
};

class ServiceApplication {
public:
    ServiceApplication(std::unique_ptr<Dravik::Service::ServiceImpl> wrapper, StartupBundle& bundle,
                       Async::ExecutorInterface& serviceExecutor);
    // Requests a stop, empties the wrapper's callbacks, destroys the wrapper (which waits for a
    // stop under way), ends and joins the service thread if it still runs, destroys the holder.
    ~ServiceApplication();
    ServiceApplication(const ServiceApplication&) = delete;
    ServiceApplication& operator=(const ServiceApplication&) = delete;

    // Enters the service control dispatcher and returns when it returns. False when it could not
    // be entered (its error is logged and a stop requested) or when the state was not idle.
    bool Run(int argc, char** argv);

    void RequestStop(Dravik::Service::TerminationReason reason);

    RunState State() const noexcept { return static_cast<RunState>(runState_.load()); }
    BackendHolder& Holder() noexcept { return *holder_; }

private:
    bool OnStart();
    bool OnStop(Dravik::Service::TerminationReason reason);
    void StartTask();
    // Posts the backend's stop and the executor's stop to "TervalisService", then joins the
    // service thread unless called on it.
    void FinishServiceThread();
    bool ChangeState(RunState from, RunState to);

    std::mutex threadMutex_;  // the service thread object
    std::thread serviceThread_;
    Async::ExecutorInterface& serviceExecutor_;
    std::unique_ptr<BackendHolder> holder_;
    std::unique_ptr<Dravik::Service::ServiceImpl> wrapper_;
    std::atomic<std::int32_t> runState_{static_cast<std::int32_t>(RunState::Idle)};
};

}  // namespace Morvane::Dravik::Tervalis
