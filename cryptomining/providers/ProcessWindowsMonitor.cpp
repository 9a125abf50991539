/*
 * Gathers the pids that own visible windows, on a timer that fires once per arming: its handler
 * refreshes and calls Start again, which reuses the timer. The lock covers the pid set alone, so
 * Start and Stop, which change the timer, must not run at the same time.
 */
#include "cryptomining/providers/ProcessWindowsMonitor.h"

#include "common/logging/Logger.h"
#include "platform/windows_ui/TopLevelWindows.h"

#include <mutex>
#include <utility>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

ProcessWindowsMonitor::ProcessWindowsMonitor(TimerFactory timerFactory, std::chrono::nanoseconds refreshInterval)
    : timerFactory_(std::move(timerFactory)), refreshInterval_(refreshInterval)
{
}

void ProcessWindowsMonitor::Start()
{
    if (!timer_ && timerFactory_) {
        timer_ = timerFactory_();
    }
    if (!timer_) {
        LOG_WARNING << "No timer created; Process's Windows Monitor updates won't be scheduled";
        return;
    }
    // The handler uses this object, which must still exist when it runs.
    timer_->ExpiresFromNow(refreshInterval_, [this] {
        Refresh();
        Start();
    });
}

void ProcessWindowsMonitor::Stop()
{
    timer_.reset();
}

void ProcessWindowsMonitor::Refresh()
{
    std::unique_lock guard(lock_);
    for (const auto& window : Platform::EnumerateTopLevelWindows()) {
        // Pids are added and not taken out, so a window hidden between two refreshes still counts
        // for its process.
        if (window.Visible) {
            visible_.insert(window.ProcessId);
        }
    }
}

void ProcessWindowsMonitor::RemoveProcess(std::uint32_t pid)
{
    std::unique_lock guard(lock_);
    visible_.erase(pid);
}

bool ProcessWindowsMonitor::HasVisibleWindow(std::uint32_t pid) const
{
    std::shared_lock guard(lock_);
    return visible_.contains(pid);
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
