#pragma once

// The root of the driver side of the service: it owns the file, process and registry monitors
// and the stack-trace handler, through whose handler members the driver's notifications reach
// the backend, and ends the driver session at shutdown (windows/Monitor.h).
//
//   MonitorInterface& monitor = ...;
//   monitor.GetFileMonitor().fileCreateHandler = onCreate;    // once, before the session exists
//   monitor.GetProcessMonitor().processStateHandler = onState;
//   ...
//   monitor.Shutdown();                                        // stops and deletes the session
//
// The getters return the owned objects, which live as long as the monitor.

#include "contracts/detection/ml/windows/MlServiceInterface.h"
#include "contracts/protection/filemonitor/FileMonitorInterface.h"
#include "contracts/protection/processmonitor/ProcessMonitorInterface.h"
#include "protection/registrymonitor/RegistryMonitorInterface.h"

namespace Morvane::Dravik::Tervalis::Protection {

class MonitorInterface {
public:
    virtual ~MonitorInterface() = default;

    virtual FileMonitorInterface& GetFileMonitor() = 0;
    virtual ProcessMonitorInterface& GetProcessMonitor() = 0;
    virtual RegistryMonitorInterface& GetRegistryMonitor() = 0;
    virtual Windows::MlServiceInterface& GetStackTraceHandler() = 0;
    // Takes in the service's own process as a start the driver told: the driver tells a session
    // of the processes that run or start, but not of the one that made it, which the process
    // monitor's masks must find as any other (to guard the service itself). Nothing when the
    // monitor already knows it or no monitor is registered.
    virtual void TakeInOwnProcess() = 0;
    // Stops and deletes the driver session and withdraws the monitor's registration: the result
    // of the deletion, or false when no monitor is registered (nothing is then done).
    virtual bool Shutdown() = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
