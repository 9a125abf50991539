#pragma once

// Builds the service's backend in one pass, through the build steps, in a fixed order: the
// process-wide libraries first (`Build`), then every executor and component (`BuildBackend`),
// the backend core last. Nothing runs while the build goes on.
//
//   Builder builder;
//   std::unique_ptr<Tervalis::Windows::Service> service =
//       builder.Build(steps, serviceExecutor, proxyExecutor, std::move(logManager), std::move(logCollector));
//
// Every failure is logged at critical and rethrown; what was made before it is destroyed by
// the steps object that holds it.

#include <memory>
#include <string>

#include "service/windows/Service.h"
#include "service/windows/assembly/BuildStepsInterface.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

class Builder {
public:
    std::unique_ptr<Tervalis::Windows::Service> Build(
        BuildStepsInterface& steps, Async::ExecutorInterface& serviceExecutor, Async::ExecutorInterface& proxyExecutor,
        std::unique_ptr<Logging::LoggingManagerInterface> logManager,
        std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor);

    std::unique_ptr<Tervalis::Windows::BackendCoreInterface> BuildBackend(BuildStepsInterface& steps,
                                                                          Async::ExecutorInterface& serviceExecutor,
                                                                          Async::ExecutorInterface& proxyExecutor,
                                                                          Logging::LoggingManagerInterface& logManager);

    // Sets the data folder and makes it current; throws "Failed to initialize paths".
    void InitializePaths(BuildStepsInterface& steps);

    const std::wstring& DataFolder() const { return dataFolder_; }

private:
    std::wstring dataFolder_;
};

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
