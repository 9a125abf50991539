#pragma once

// Makes the service's backend for the backend holder, once per process. The production factory
// (AssemblyBackendFactory.h) runs the builder over its steps object; the recording fake
// (testing/RecordingBackendFactory.h) makes a backend over recording parts.
//
//   std::unique_ptr<Tervalis::Windows::Service> backend =
//       factory.Build(serviceExecutor, proxyExecutor, std::move(logManager), std::move(logCollector));
//
// Every failure is an exception; the factory keeps what the backend needs until it is destroyed,
// so destroy the factory after the backend.

#include <memory>

#include "common/async/ExecutorInterface.h"
#include "common/logging/LoggingManagerInterface.h"
#include "service/windows/Service.h"

namespace Morvane::Dravik::Tervalis {

class BackendFactoryInterface {
public:
    virtual ~BackendFactoryInterface() = default;

    // Runs on the "TervalisService" thread; the log manager and the "Log Collector" executor are
    // moved into the backend.
    virtual std::unique_ptr<Windows::Service> Build(Async::ExecutorInterface& serviceExecutor,
                                                    Async::ExecutorInterface& proxyExecutor,
                                                    std::unique_ptr<Logging::LoggingManagerInterface> logManager,
                                                    std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor) = 0;
};

}  // namespace Morvane::Dravik::Tervalis
