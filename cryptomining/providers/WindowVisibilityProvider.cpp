/*
 * Answers from the monitor's pid set and keeps nothing itself, so the monitor must outlive it.
 */
#include "cryptomining/providers/WindowVisibilityProvider.h"

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

WindowVisibilityProvider::WindowVisibilityProvider(ProcessWindowsMonitor& monitor) : monitor_(monitor) {}

void WindowVisibilityProvider::MonitorProcess(const ProcessId& pid)
{
    monitor_.RemoveProcess(pid.Value());
}

void WindowVisibilityProvider::UnmonitorProcess(const ProcessId& pid)
{
    // A refresh does not take pids out, so an unmonitored one has to be removed here.
    monitor_.RemoveProcess(pid.Value());
}

bool WindowVisibilityProvider::IsVisible(const ProcessId& pid)
{
    return monitor_.HasVisibleWindow(pid.Value());
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
