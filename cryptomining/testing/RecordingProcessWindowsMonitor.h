#pragma once

// Test double of ProcessWindowsMonitorInterface: a set of pids with visible windows, fed by the
// test; records "ProcessWindowsMonitor::Start", "ProcessWindowsMonitor::Stop" and
// "~ProcessWindowsMonitor" into an optional shared log, with the thread that called Start.

#include "common/testing/SharedCallLog.h"
#include "cryptomining/providers/ProcessWindowsMonitorInterface.h"

#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace Morvane::Dravik::CryptominingProtection::Testing {

class RecordingProcessWindowsMonitor final : public Providers::Windows::ProcessWindowsMonitorInterface {
public:
    explicit RecordingProcessWindowsMonitor(std::shared_ptr<Morvane::Testing::SharedCallLog> log = nullptr)
        : log_(std::move(log))
    {
    }
    ~RecordingProcessWindowsMonitor() override { Morvane::Testing::RecordCall(log_, "~ProcessWindowsMonitor"); }

    void Start() override
    {
        {
            std::lock_guard guard(lock_);
            startThread_ = std::this_thread::get_id();
        }
        Morvane::Testing::RecordCall(log_, "ProcessWindowsMonitor::Start");
    }
    void Stop() override { Morvane::Testing::RecordCall(log_, "ProcessWindowsMonitor::Stop"); }
    void RemoveProcess(std::uint32_t pid) override
    {
        std::lock_guard guard(lock_);
        visible.erase(pid);
    }
    bool HasVisibleWindow(std::uint32_t pid) const override
    {
        std::lock_guard guard(lock_);
        return visible.count(pid) != 0;
    }

    std::thread::id StartThread() const
    {
        std::lock_guard guard(lock_);
        return startThread_;
    }

    std::set<std::uint32_t> visible;

private:
    mutable std::mutex lock_;
    std::thread::id startThread_;
    std::shared_ptr<Morvane::Testing::SharedCallLog> log_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Testing
