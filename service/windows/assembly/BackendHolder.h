#pragma once

// The service's backend, built on first use and only once, and every call into it serialised
// under one mutex.
//
//   BackendHolder holder(serviceExecutor, std::move(logManager), std::move(logCollector),
//                        proxyExecutor, std::move(factory));
//   holder.StartBackend();                 // builds, then starts ("TervalisService" thread)
//   holder.PostVolumeAttached(name);       // a task on "ServiceProxy"
//   holder.ReportTerminationReason(TerminationReason::ManualStop);
//   holder.StopBackend();
//
// A build that throws is not tried again: the exception leaves the call that caused the build,
// and every later call does nothing. The log manager and the "Log Collector" executor are moved
// into the backend by the build.
//
// Threads: any thread may call; the build and each call run under the mutex, so a call waits
// while another thread builds. Tasks posted to "ServiceProxy" use the holder: whoever runs that
// executor (the backend core's threads, ended by the backend's stop) must be done before the
// holder is destroyed.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/async/ExecutorInterface.h"
#include "common/logging/LoggingManagerInterface.h"
#include "service/windows/Service.h"
#include "service/windows/TerminationReason.h"
#include "service/windows/assembly/BackendFactoryInterface.h"

namespace Morvane::Dravik::Tervalis {

class BackendHolder {
public:
    BackendHolder(Async::ExecutorInterface& serviceExecutor, std::unique_ptr<Logging::LoggingManagerInterface> logManager,
                  std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor,
                  Async::ExecutorInterface& proxyExecutor, std::unique_ptr<BackendFactoryInterface> factory);
    // Destroys the backend, then the factory, then what was never handed on.
    ~BackendHolder();
    BackendHolder(const BackendHolder&) = delete;
    BackendHolder& operator=(const BackendHolder&) = delete;

    void StartBackend();
    void StopBackend();
    // The reason's Info line (Windows::LogTerminationReason) once a backend exists.
    void ReportTerminationReason(Dravik::Service::TerminationReason reason);
    // Post a task to "ServiceProxy" that hands the device-interface name to the backend.
    void PostVolumeAttached(const std::string& deviceInterface);
    void PostVolumeRemoved(const std::string& deviceInterface);

    // Calls the operation on the backend under the mutex, building the backend first when no
    // build was tried yet; does nothing when there is no backend after that.
    void EnsureBackendAndCall(const std::function<void(Windows::Service&)>& operation);

    bool BuildAttempted() const;
    bool HasBackend() const;

private:
    // Called with the mutex held.
    void BuildBackendOnce();

    Async::ExecutorInterface& serviceExecutor_;
    std::unique_ptr<Logging::LoggingManagerInterface> logManager_;
    std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor_;
    Async::ExecutorInterface& proxyExecutor_;
    std::unique_ptr<BackendFactoryInterface> factory_;  // outlives the backend
    std::unique_ptr<Windows::Service> backend_;
    mutable std::mutex mutex_;
    bool builtOnce_ = false;
};

}  // namespace Morvane::Dravik::Tervalis
