#pragma once

// Test double of MonitorInterface: hands out the monitors and the stack-trace handler it was
// given and records TakeInOwnProcess and Shutdown.
//
//   Testing::RecordingMonitor monitor(fileMonitor, processMonitor, registryMonitor, ml);
//   monitor.shutdownResult = false;
//   ... the code under test ...
//   EXPECT_EQ(monitor.Calls(), (std::vector<std::string>{"Shutdown"}));
//
// The getters are not recorded. Any thread may call it.

#include "protection/monitor/MonitorInterface.h"
#include "common/testing/SharedCallLog.h"
#include "protection/testing/CallLog.h"

#include <atomic>
#include <memory>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingMonitor : public MonitorInterface, public CallLog {
public:
    RecordingMonitor(std::shared_ptr<FileMonitorInterface> fileMonitor,
                     std::shared_ptr<ProcessMonitorInterface> processMonitor,
                     std::shared_ptr<RegistryMonitorInterface> registryMonitor,
                     std::shared_ptr<Windows::MlServiceInterface> stackTraceHandler)
        : fileMonitor_(std::move(fileMonitor)),
          processMonitor_(std::move(processMonitor)),
          registryMonitor_(std::move(registryMonitor)),
          stackTraceHandler_(std::move(stackTraceHandler))
    {
    }

    FileMonitorInterface& GetFileMonitor() override { return *fileMonitor_; }
    ProcessMonitorInterface& GetProcessMonitor() override { return *processMonitor_; }
    RegistryMonitorInterface& GetRegistryMonitor() override { return *registryMonitor_; }
    Windows::MlServiceInterface& GetStackTraceHandler() override { return *stackTraceHandler_; }
    void TakeInOwnProcess() override
    {
        Record("TakeInOwnProcess");
        Morvane::Testing::RecordCall(sharedLog, "Monitor::TakeInOwnProcess");
    }
    bool Shutdown() override
    {
        Record("Shutdown");
        Morvane::Testing::RecordCall(sharedLog, "Monitor::Shutdown");
        return shutdownResult.load();
    }
    ~RecordingMonitor() override { Morvane::Testing::RecordCall(sharedLog, "~Monitor"); }

    std::atomic<bool> shutdownResult{true};
    // Set before the code under test runs to also record "Monitor::Shutdown" and "~Monitor"
    // there, ordered among other components' calls.
    std::shared_ptr<Morvane::Testing::SharedCallLog> sharedLog;

private:
    std::shared_ptr<FileMonitorInterface> fileMonitor_;
    std::shared_ptr<ProcessMonitorInterface> processMonitor_;
    std::shared_ptr<RegistryMonitorInterface> registryMonitor_;
    std::shared_ptr<Windows::MlServiceInterface> stackTraceHandler_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
