#pragma once

// Window visibility of monitored processes, read from the process windows monitor, which it
// borrows.

#include "cryptomining/providers/ProcessWindowsMonitor.h"
#include "cryptomining/providers/WindowVisibilityProviderInterface.h"

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

class WindowVisibilityProvider final : public WindowVisibilityProviderInterface {
public:
    explicit WindowVisibilityProvider(ProcessWindowsMonitor& monitor);

    // Forgets what the monitor saw of the pid: a process monitored anew (a reused pid) is not
    // visible until a refresh finds a window of it.
    void MonitorProcess(const ProcessId& pid) override;
    void UnmonitorProcess(const ProcessId& pid) override;
    bool IsVisible(const ProcessId& pid) override;

private:
    ProcessWindowsMonitor& monitor_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
