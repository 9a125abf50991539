#pragma once

// The processes and connections a step names, found in the scenario's world and, for those named
// by their pid, in the replay's own table (PidNamedProcesses.h: a pid names the process that held
// it at the replay's first step naming it). A name that no start or connect step gave, a pid with
// no process, a process that has ended (a pid's one also while a zombie, or once the pid is
// another's), or a thread index beyond the process's threads throws StepFailure; a process named
// by its pid that cannot be opened (no descriptor free) throws ProcessOpenFailure, with the open's
// error. A target named by its pid may be stopped: an access question and a remote thread reach a
// stopped process as they reach a running one.
//
//   IdentifyActor(world, pids, {Actor::Kind::Process, "attacker"})   // its id, pid 4242, label "attacker (pid 4242)"
//   ThreadId(world, pids, std::nullopt, NamedThread{"miner", 2}, target)   // the second thread of "miner"

#include "kernel/win/vardeno/sim/scenario/PidNamedProcesses.h"
#include "kernel/win/vardeno/sim/scenario/Scenario.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioDriver.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioWorld.h"

#include <cstdint>
#include <optional>

namespace Morvane::Platform::DriverSim::Scenario {

// Who acts in a step, as the driver and the report know it.
ActorIdentity IdentifyActor(ScenarioWorld& world, PidNamedProcesses& pids, const Actor& actor);

// The driver's id of a process named by name or by pid (DriverProcessId.h).
std::uint64_t TargetId(ScenarioWorld& world, PidNamedProcesses& pids, const ProcessRef& target);

// The pid of a process named by name or by pid.
std::uint32_t TargetPid(ScenarioWorld& world, PidNamedProcesses& pids, const ProcessRef& target);

// A thread named by id, by "<process>#k", or nothing: the target's main thread.
std::uint32_t ThreadId(ScenarioWorld& world, PidNamedProcesses& pids, const std::optional<std::uint32_t>& id,
                       const std::optional<NamedThread>& named, const ProcessRef& target);

}  // namespace Morvane::Platform::DriverSim::Scenario
