/*
 * Guards a backend that is built lazily and at most once. Start, stop, reason reports and the
 * posted volume tasks all go through EnsureBackendAndCall, which locks, builds if nothing was
 * tried yet, and then runs the operation. Whichever call comes first triggers the build, even a
 * stop.
 */
#include "service/windows/assembly/BackendHolder.h"

namespace Morvane::Dravik::Tervalis {

BackendHolder::BackendHolder(Async::ExecutorInterface& serviceExecutor,
                             std::unique_ptr<Logging::LoggingManagerInterface> logManager,
                             std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor,
                             Async::ExecutorInterface& proxyExecutor, std::unique_ptr<BackendFactoryInterface> factory)
    : serviceExecutor_(serviceExecutor),
      logManager_(std::move(logManager)),
      logCollectorExecutor_(std::move(logCollectorExecutor)),
      proxyExecutor_(proxyExecutor),
      factory_(std::move(factory))
{
}

BackendHolder::~BackendHolder()
{
    // The backend goes while the mutex still exists: a call that comes meanwhile finds no backend.
    std::unique_ptr<Windows::Service> backend;
    {
        std::lock_guard lock(mutex_);
        backend = std::move(backend_);
    }
    // Destroyed outside the lock, so a thread that the backend waits for can still enter the
    // holder without a deadlock. The factory follows, because it keeps what the backend uses.
    backend.reset();
    factory_.reset();
}

// The operation runs with the non-recursive mutex held, so it must not call back into the holder.
void BackendHolder::EnsureBackendAndCall(const std::function<void(Windows::Service&)>& operation)
{
    std::lock_guard lock(mutex_);
    if (!backend_ && !builtOnce_) {
        BuildBackendOnce();
    }
    if (backend_) {
        operation(*backend_);
    }
}

void BackendHolder::BuildBackendOnce()
{
    // Set before the build, so that a throwing Build still counts as the one attempt; by then the
    // log manager and collector have been moved out and could not be passed again.
    builtOnce_ = true;
    auto logManager = std::move(logManager_);
    auto logCollectorExecutor = std::move(logCollectorExecutor_);
    backend_ = factory_->Build(serviceExecutor_, proxyExecutor_, std::move(logManager), std::move(logCollectorExecutor));
}

void BackendHolder::StartBackend()
{
    EnsureBackendAndCall([](Windows::Service& backend) { backend.Start(); });
}

void BackendHolder::StopBackend()
{
    EnsureBackendAndCall([](Windows::Service& backend) { backend.Stop(); });
}

void BackendHolder::ReportTerminationReason(Dravik::Service::TerminationReason reason)
{
    EnsureBackendAndCall([reason](Windows::Service&) { Windows::LogTerminationReason(reason); });
}

void BackendHolder::PostVolumeAttached(const std::string& deviceInterface)
{
    // The task may run after this call returns, so it copies the name; the inner lambda runs at
    // once and can refer to that copy.
    proxyExecutor_.Post([this, deviceInterface] {
        EnsureBackendAndCall([&deviceInterface](Windows::Service& backend) { backend.OnVolumeAttached(deviceInterface); });
    });
}

void BackendHolder::PostVolumeRemoved(const std::string& deviceInterface)
{
    proxyExecutor_.Post([this, deviceInterface] {
        EnsureBackendAndCall([&deviceInterface](Windows::Service& backend) { backend.OnVolumeRemoved(deviceInterface); });
    });
}

bool BackendHolder::BuildAttempted() const
{
    std::lock_guard lock(mutex_);
    return builtOnce_;
}

bool BackendHolder::HasBackend() const
{
    std::lock_guard lock(mutex_);
    return static_cast<bool>(backend_);
}

}  // namespace Morvane::Dravik::Tervalis
