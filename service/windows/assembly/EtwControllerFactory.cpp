/*
 * Sets up the trace session's properties and wraps the controller that uses them in a
 * ServedEtwController, which callers see only through the controller interface.
 */
#include "service/windows/assembly/EtwControllerFactory.h"

#include "service/windows/assembly/ServedEtwController.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

namespace Etw = CryptominingProtection::Providers::Windows;

std::unique_ptr<Etw::EtwSessionConfig> CreateEtwSessionProperties()
{
    // Clock kind 0 selects clock type 1.
    return std::make_unique<Etw::EtwSessionConfig>(L"Tervalis", *Platform::Trace::ParseTraceGuid(TraceSessionGuidText),
                                                   0, 4, 2, 1);
}

std::unique_ptr<Etw::EtwControllerInterface> CreateEtwController(std::unique_ptr<Etw::EtwProviderInterface> dnsEtwProvider,
                                                                 std::unique_ptr<Etw::EtwProviderInterface> ipEtwProvider)
{
    // Ownership is nested: the inner controller takes the session properties and both event
    // providers, and the served one takes the inner controller, so destroying the result is
    // enough.
    return std::make_unique<ServedEtwController>(std::make_unique<Etw::EtwController>(
        CreateEtwSessionProperties(), std::move(dnsEtwProvider), std::move(ipEtwProvider)));
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
