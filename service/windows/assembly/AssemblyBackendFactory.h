#pragma once

// The production backend factory: the builder run over a steps object that this factory keeps,
// with everything the steps made, until the factory is destroyed (after the backend).
//
//   AssemblyBackendFactory factory(std::make_unique<ProductionBuildSteps>());
//   auto backend = factory.Build(serviceExecutor, proxyExecutor, std::move(logManager),
//                                std::move(logCollector));

#include <memory>

#include "service/windows/assembly/BackendFactoryInterface.h"
#include "service/windows/assembly/BuildStepsInterface.h"

namespace Morvane::Dravik::Tervalis {

class AssemblyBackendFactory final : public BackendFactoryInterface {
public:
    explicit AssemblyBackendFactory(std::unique_ptr<Backend::Windows::BuildStepsInterface> steps);

    std::unique_ptr<Windows::Service> Build(Async::ExecutorInterface& serviceExecutor,
                                            Async::ExecutorInterface& proxyExecutor,
                                            std::unique_ptr<Logging::LoggingManagerInterface> logManager,
                                            std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor) override;

private:
    std::unique_ptr<Backend::Windows::BuildStepsInterface> steps_;
};

}  // namespace Morvane::Dravik::Tervalis
