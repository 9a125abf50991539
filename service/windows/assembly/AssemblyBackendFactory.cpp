/*
 * Runs a fresh builder over the steps object it was given at construction, so what the steps made
 * outlives the call while the builder does not.
 */
#include "service/windows/assembly/AssemblyBackendFactory.h"

#include "service/windows/assembly/Builder.h"

namespace Morvane::Dravik::Tervalis {

AssemblyBackendFactory::AssemblyBackendFactory(std::unique_ptr<Backend::Windows::BuildStepsInterface> steps)
    : steps_(std::move(steps))
{
}

std::unique_ptr<Windows::Service> AssemblyBackendFactory::Build(
    Async::ExecutorInterface& serviceExecutor, Async::ExecutorInterface& proxyExecutor,
    std::unique_ptr<Logging::LoggingManagerInterface> logManager,
    std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor)
{
    Backend::Windows::Builder builder;
    // The steps pointer is dereferenced unchecked, so the constructor must receive a non-null one.
    return builder.Build(*steps_, serviceExecutor, proxyExecutor, std::move(logManager),
                         std::move(logCollectorExecutor));
}

}  // namespace Morvane::Dravik::Tervalis
