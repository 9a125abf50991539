#pragma once

// The numbers of the service control contract: service states, controls, accepted-control bits
// and the status record that a service reports. The values are those of the Windows service
// control manager, because services and tools compare them.

#include <cstdint>
#include <string_view>

namespace Morvane::Platform::Scm {

// Service type of a service that runs in a process of its own.
inline constexpr std::uint32_t ServiceTypeOwnProcess = 0x10;

enum class ServiceState : std::uint32_t {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7,
};

// Controls delivered to a service's control handler.
namespace Control {
inline constexpr std::uint32_t Stop = 1;
inline constexpr std::uint32_t Pause = 2;
inline constexpr std::uint32_t Continue = 3;
inline constexpr std::uint32_t Interrogate = 4;
inline constexpr std::uint32_t Shutdown = 5;
inline constexpr std::uint32_t ParamChange = 6;
inline constexpr std::uint32_t NetBindAdd = 7;
inline constexpr std::uint32_t NetBindRemove = 8;
inline constexpr std::uint32_t NetBindEnable = 9;
inline constexpr std::uint32_t NetBindDisable = 10;
inline constexpr std::uint32_t DeviceEvent = 11;
inline constexpr std::uint32_t HardwareProfileChange = 12;
inline constexpr std::uint32_t PowerEvent = 13;
inline constexpr std::uint32_t SessionChange = 14;
inline constexpr std::uint32_t PreShutdown = 15;
// Controls 128 to 255 are the service's own.
inline constexpr std::uint32_t FirstUserDefined = 128;
inline constexpr std::uint32_t LastUserDefined = 255;
}  // namespace Control

// Bits of the accepted controls.
namespace Accept {
inline constexpr std::uint32_t Stop = 0x1;
inline constexpr std::uint32_t PauseContinue = 0x2;
inline constexpr std::uint32_t Shutdown = 0x4;
inline constexpr std::uint32_t ParamChange = 0x8;
inline constexpr std::uint32_t NetBindChange = 0x10;
inline constexpr std::uint32_t PreShutdown = 0x100;
}  // namespace Accept

// Event types of a device event control, and the device type of a device-interface record.
namespace DeviceEvent {
inline constexpr std::uint32_t Arrival = 0x8000;
inline constexpr std::uint32_t RemoveComplete = 0x8004;
inline constexpr std::uint32_t TypeDeviceInterface = 5;
}  // namespace DeviceEvent

struct ServiceStatus {
    std::uint32_t serviceType = ServiceTypeOwnProcess;
    ServiceState currentState = ServiceState::Stopped;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;

    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// "RUNNING", "STOP_PENDING", ...; "UNKNOWN" for a number outside the states.
std::string_view ServiceStateName(ServiceState state) noexcept;

bool IsValidServiceState(std::uint32_t state) noexcept;

}  // namespace Morvane::Platform::Scm
