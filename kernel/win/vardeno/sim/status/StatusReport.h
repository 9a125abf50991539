#pragma once

// The state read-out of the serving stand-in, as the program's "status" command prints it: one
// JSON document with the driver's framework switches, the port's connections, the processes
// and network connections the scenarios made, the sessions with their parameters, features,
// file masks, self-defense items, and the files each process or connection changed with their
// snapshots, the trust states and the injected threads.

#include "kernel/win/vardeno/sim/FrameworkState.h"
#include "kernel/win/vardeno/sim/PortConnection.h"
#include "kernel/win/vardeno/sim/SessionRecords.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioDriver.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioProcesses.h"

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
    std::vector<SessionView> sessions;
    TrustStates trust;
    std::vector<InjectedThreadRecord> injectedThreads;
};

// The document as JSON text on one line.
std::string StatusJson(const StatusInputs& inputs);

}  // namespace Morvane::Platform::DriverSim::Status
