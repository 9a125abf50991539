#pragma once

// The manager side of services: installed services live in the registry under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name> (values Type, Start, ErrorControl,
// ImagePath, DisplayName, ObjectName); their run-time state lives under the machine root
// (ServiceFiles.h). Every call returns 0 or a Win32 error code, and stores it as the last error.
//
// ImagePath is the program's absolute path, native or in Windows form (mapped through the volume
// table), optionally in double quotes, followed by the program's arguments separated by blanks.
// An unquoted path ends at its first blank; it is never guessed from the longest existing prefix.

#include "platform/scm/FailureActions.h"
#include "platform/scm/ServiceFiles.h"
#include "platform/scm/ServiceTypes.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::Scm {

inline constexpr std::wstring_view ServicesKeyPath = L"SYSTEM\\CurrentControlSet\\Services";

namespace StartType {
inline constexpr std::uint32_t Auto = 2;
inline constexpr std::uint32_t Demand = 3;
inline constexpr std::uint32_t Disabled = 4;
}  // namespace StartType

struct ServiceConfig {
    std::string imagePath;
    std::uint32_t startType = StartType::Demand;
    std::string displayName;  // the service name when empty
};

// The registry path of a service's key below HKEY_LOCAL_MACHINE.
std::wstring ServiceKeyPath(std::string_view name);

// 123 for an invalid name, 87 for an empty image path, 1073 when the service is installed, 206
// when the service's control socket path would not fit in a socket address (a long machine root).
// A key that exists without an ImagePath (written by a service before it was installed) is
// completed rather than refused.
std::uint32_t CreateService(std::string_view name, const ServiceConfig& config);

// Removes the service. A running service is marked for deletion (its key keeps a DeleteFlag) and
// goes when it no longer runs; until then further calls answer 1072.
std::uint32_t DeleteService(std::string_view name);

std::uint32_t QueryServiceConfig(std::string_view name, ServiceConfig& config);

// The status with the process; STOPPED for an installed service that has not run. A service
// whose process reported STOPPED but still runs (its program has not ended yet) is STOP_PENDING
// with that process, accepting no control, until the process has ended. A stopped service has
// process id 0, also when the process that ran it last died.
std::uint32_t QueryServiceRecord(std::string_view name, ServiceRecord& record);

// Starts the service's program and follows its start (ServiceLauncher.h); the status is the one
// the service reported last. 1058 for a disabled service; 5 when the registry store could have
// been written by another user (Registry::CheckStoreTrusted), before the image path is read.
// While the process that ran the service last still runs after its stop (STOP_PENDING), the start
// waits up to 30 s for it to end; 1056 when it has not, and nothing is started (1060 when the
// service was deleted meanwhile).
std::uint32_t StartService(std::string_view name, const std::vector<std::string>& arguments, ServiceStatus& status);

// After StartService on this thread failed because the service's previous process still runs:
// the sentence that names that process; "" otherwise.
std::string LastStartProblem();

// Sends a control to the running service and waits for its answer (a stop runs to its end before
// the service answers). status is the status after the control, also when the service refused
// it. 1062 when the service is not running, also while its process still runs after it reported
// STOPPED (its dispatcher has returned), 1053 when it did not answer in time. A stop of a service
// that waits to be restarted after a failure cancels the restart and succeeds (STOPPED).
std::uint32_t ControlService(std::string_view name, std::uint32_t control, ServiceStatus& status,
                             int timeoutMs = 30000);

// The failure actions of the service (none when never set); 13 when the stored value is not one.
std::uint32_t QueryServiceFailureActions(std::string_view name, FailureActions& actions);
// 87 for more than MaxFailureActions actions or an action other than none or restart.
std::uint32_t ChangeServiceFailureActions(std::string_view name, const FailureActions& actions);

// The program and its arguments of an image path; nothing when it names no absolute program.
struct ServiceCommandLine {
    std::filesystem::path program;
    std::vector<std::string> arguments;
};
std::optional<ServiceCommandLine> ParseImagePath(std::string_view imagePath);

}  // namespace Morvane::Platform::Scm
