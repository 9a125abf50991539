#pragma once

// Which processes have shown a visible top-level window (ProcessWindowsMonitor.h), as its users
// see it: the backend core starts and stops the periodic refresh on the "Visibility" executor,
// the window visibility provider asks about processes.

#include <cstdint>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

class ProcessWindowsMonitorInterface {
public:
    virtual ~ProcessWindowsMonitorInterface() = default;
    // Arms the next refresh.
    virtual void Start() = 0;
    // Gives up the refresh timer, cancelling the pending refresh.
    virtual void Stop() = 0;
    virtual void RemoveProcess(std::uint32_t pid) = 0;
    virtual bool HasVisibleWindow(std::uint32_t pid) const = 0;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
