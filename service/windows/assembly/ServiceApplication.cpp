/*
 * Drives one service run between the wrapper's callbacks, the backend holder and a thread that
 * runs the service executor. Backend start and stop are tasks on that executor, so they run one
 * after the other on the service thread. The atomic run state decides which of several competing
 * callers may start or stop, and threadMutex_ guards the thread object.
 */
#include "service/windows/assembly/ServiceApplication.h"

#include <exception>
#include <string>

#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis {

using Dravik::Service::TerminationReason;

ServiceApplication::ServiceApplication(std::unique_ptr<Dravik::Service::ServiceImpl> wrapper, StartupBundle& bundle,
                                       Async::ExecutorInterface& serviceExecutor)
    : serviceExecutor_(serviceExecutor),
      holder_(std::make_unique<BackendHolder>(serviceExecutor, std::move(bundle.logManager),
                                              std::move(bundle.logCollectorExecutor), bundle.proxyExecutor,
                                              std::move(bundle.backendFactory)))
{
    // Waits in the queue until the service thread runs the executor.
    serviceExecutor_.Post([this] { StartTask(); });
    // The callbacks are set once holder_ exists, because the volume callbacks use it. They capture
    // this, so the destructor empties them before the members go.
    wrapper_ = std::move(wrapper);
    wrapper_->startCallback = [this] { return OnStart(); };
    wrapper_->stopCallback = [this](TerminationReason reason) { return OnStop(reason); };
    wrapper_->volumeAttachedCallback = [this](const std::string& name) { holder_->PostVolumeAttached(name); };
    wrapper_->volumeRemovedCallback = [this](const std::string& name) { holder_->PostVolumeRemoved(name); };
}

ServiceApplication::~ServiceApplication()
{
    RequestStop(TerminationReason::ManualStop);
    wrapper_->startCallback = nullptr;
    wrapper_->stopCallback = nullptr;
    wrapper_->volumeAttachedCallback = nullptr;
    wrapper_->volumeRemovedCallback = nullptr;
    wrapper_.reset();
    {
        // After a failed start the service thread ends on its own; otherwise it is told to.
        std::lock_guard lock(threadMutex_);
        if (serviceThread_.joinable()) {
            if (!serviceExecutor_.closed()) {
                // Stop is posted instead of called, so that it runs on the service thread behind
                // the tasks already queued.
                serviceExecutor_.Post([this] { serviceExecutor_.Stop(); });
            }
            serviceThread_.join();
        }
    }
    // The holder goes only after the join, since tasks on the service thread use it.
    holder_.reset();
}

// The strong form does not fail spuriously, which callers would take for a wrong state. On a
// mismatch the state is left as it was.
bool ServiceApplication::ChangeState(RunState from, RunState to)
{
    auto expected = static_cast<std::int32_t>(from);
    return runState_.compare_exchange_strong(expected, static_cast<std::int32_t>(to));
}

bool ServiceApplication::Run(int argc, char** argv)
{
    // No transition leads back to Idle, so one object serves one run and a second call returns
    // false.
    if (!ChangeState(RunState::Idle, RunState::Running)) {
        return false;
    }
    try {
        wrapper_->Run(argc, argv);
        return true;
    } catch (const std::exception& error) {
        LOG_ERROR << "Failed to run the service control dispatcher: " << error.what();
    } catch (...) {
        LOG_ERROR << "Failed to run the service control dispatcher";
    }
    RequestStop(TerminationReason::ManualStop);
    return false;
}

void ServiceApplication::StartTask()
{
    try {
        holder_->StartBackend();
        return;
    } catch (const std::exception& error) {
        LOG_FATAL << "Failed to start Tervalis service: " << error.what();
    } catch (...) {
        LOG_FATAL << "Failed to start Tervalis service: unknown exception";
    }
    // This runs on the service thread, so the stop that follows must not join it;
    // FinishServiceThread checks for that.
    RequestStop(TerminationReason::Exception);
}

bool ServiceApplication::OnStart()
{
    try {
        {
            // The lock ends with this block, before RequestStop below, whose path through OnStop
            // takes the same non-recursive mutex.
            std::lock_guard lock(threadMutex_);
            if (!serviceThread_.joinable()) {
                serviceThread_ = std::thread([this] { serviceExecutor_.Run(); });
            }
        }
        // This fails when a stop came first: if StartTask has already failed, the state went from
        // 2 to 4, so the start is reported as false and the RequestStop below does nothing.
        if (ChangeState(RunState::Running, RunState::Started)) {
            return true;
        }
    } catch (...) {
    }
    RequestStop(TerminationReason::ManualStop);
    return false;
}

void ServiceApplication::RequestStop(TerminationReason reason)
{
    // Running must be tried before Started. If OnStart moves the state from 2 to 3 between the two
    // attempts, the second still matches; in the reverse order both could miss and the stop would
    // be lost. From 0, 1 or 4 the request ends here.
    if (!ChangeState(RunState::Running, RunState::Stopping) && !ChangeState(RunState::Started, RunState::Stopping)) {
        return;
    }
    try {
        wrapper_->Stop(reason);
    } catch (...) {
    }
}

bool ServiceApplication::OnStop(TerminationReason reason)
{
    try {
        holder_->ReportTerminationReason(reason);
        FinishServiceThread();
        return ChangeState(RunState::Stopping, RunState::Stopped);
    } catch (const std::exception& error) {
        LOG_ERROR << "Failed to stop Tervalis service: " << error.what();
    } catch (...) {
        LOG_ERROR << "Failed to stop Tervalis service";
    }
    return false;
}

void ServiceApplication::FinishServiceThread()
{
    serviceExecutor_.Post([this] {
        // The executor stops also when the backend's stop fails, so that the thread ends.
        try {
            holder_->StopBackend();
        } catch (const std::exception& error) {
            LOG_ERROR << "Failed to stop the backend: " << error.what();
        } catch (...) {
            LOG_ERROR << "Failed to stop the backend";
        }
        serviceExecutor_.Stop();
    });
    std::lock_guard lock(threadMutex_);
    // A thread cannot join itself. When called on the service thread, the posted task runs after
    // the current one returns, and the destructor does the join.
    if (serviceThread_.joinable() && serviceThread_.get_id() != std::this_thread::get_id()) {
        serviceThread_.join();
    }
}

}  // namespace Morvane::Dravik::Tervalis
