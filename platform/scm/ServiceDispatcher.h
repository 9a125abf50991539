#pragma once

// The service side of the service control contract, for a service that runs in a process of its
// own:
// - RunServiceDispatcher connects to the manager that started the process (`sc start`), runs the
//   service main on a thread of its own and, on the calling thread, delivers controls to the
//   handler that the service registered, until the service reports STOPPED. A process that the
//   manager did not start gets 1063 at once.
// - A control that the service's last status does not accept is answered by the dispatcher and
//   never reaches the handler (1052; 1061 while a start or stop is pending).
// - Stand-in: Windows sends the shutdown control when the machine shuts down; here SIGTERM and
//   SIGINT reach the handler as a shutdown control while the dispatcher runs and the
//   service accepts shutdown; a service that will never accept it ends by the signal.
// - After RegisterVolumeNotification, volumes that arrive or go (platform/scm/VolumeWatch.h) reach
//   the handler as device events with a device-interface record (DeviceInterfaceRecord.h).
// Every reported status is kept under the machine root for the manager (ServiceFiles.h).

#include "platform/scm/ServiceTypes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::Scm {

// The environment variable through which `sc start` hands the start channel to the service.
inline constexpr const char* StartChannelVariable = "MORVANE_SCM_CHANNEL";

// Runs on a thread of its own; the first argument is the service name.
using ServiceMainFunction = std::function<void(const std::vector<std::string>& arguments)>;

// Runs on the dispatcher's thread; returns 0 or a Win32 error code, which the manager passes on.
using ServiceControlHandler =
    std::function<std::uint32_t(std::uint32_t control, std::uint32_t eventType, const void* eventData)>;

// Handles are never 0; 0 means failure.
using ServiceStatusHandle = std::uintptr_t;
using VolumeNotificationHandle = std::uintptr_t;

struct ServiceDispatchEntry {
    std::string serviceName;  // a service of its own process: the manager does not check it
    ServiceMainFunction main;
};

// 0 after the service has reported STOPPED, or a Win32 error code: 1063 when this process was
// not started by the manager, 1056 when the dispatcher runs already.
std::uint32_t RunServiceDispatcher(const ServiceDispatchEntry& entry);

// Registers the control handler of the running service. 0 with the error (1063 outside a
// dispatcher run) on failure.
ServiceStatusHandle RegisterServiceControlHandler(std::string_view serviceName, ServiceControlHandler handler,
                                                  std::uint32_t& error);

// Reports the service's status. 0, or 6 for a handle that is not the running service's, 87 for a
// status whose state is not a service state.
std::uint32_t ReportServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

// Asks for device events of volumes. 0 with the error on failure.
VolumeNotificationHandle RegisterVolumeNotification(ServiceStatusHandle handle, std::uint32_t& error);
std::uint32_t UnregisterVolumeNotification(VolumeNotificationHandle handle);

}  // namespace Morvane::Platform::Scm
