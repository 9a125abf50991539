#pragma once

// The state read-out of the serving stand-in, as the program's "status" command prints it: one
// JSON document with the driver's framework switches, the port's connections, the processes
// and network connections the scenarios made, and what the sessions keep.

#include "platform/driver_sim/FrameworkState.h"
#include "platform/driver_sim/PortConnection.h"
#include "platform/driver_sim/scenario/ScenarioDriver.h"
#include "platform/driver_sim/scenario/ScenarioProcesses.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Morvane::Platform::DriverSim::Status {

struct StatusInputs {
    std::uint32_t buildNumber = 0;
    FrameworkState framework;
    std::vector<PortConnection> portConnections;
    std::vector<Scenario::StartedProcess> processes;
    std::vector<Scenario::ConnectionRecord> networkConnections;
};

// The document as JSON text on one line.
std::string StatusJson(const StatusInputs& inputs);

}  // namespace Morvane::Platform::DriverSim::Status
