#pragma once

// The processes and connections a step names, found in the scenario's world. A name that no
// start or connect step gave, a pid with no process, a process that has ended, or a thread index
// beyond the process's threads throws StepFailure; a process named by its pid that cannot be
// opened (no descriptor free) throws ProcessOpenFailure, with the open's error.
//
//   IdentifyActor(world, {Actor::Kind::Process, "attacker"})   // its id, pid 4242, label "attacker (pid 4242)"
//   ThreadId(world, std::nullopt, NamedThread{"miner", 2}, target)   // the second thread of "miner"

#include "kernel/win/vardeno/sim/scenario/Scenario.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioDriver.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioWorld.h"

#include <cstdint>
#include <optional>

namespace Morvane::Platform::DriverSim::Scenario {

// Who acts in a step, as the driver and the report know it.
ActorIdentity IdentifyActor(ScenarioWorld& world, const Actor& actor);

// The driver's id of a process named by name or by pid (DriverProcessId.h).
std::uint64_t TargetId(ScenarioWorld& world, const ProcessRef& target);

// The pid of a process named by name or by pid.
std::uint32_t TargetPid(ScenarioWorld& world, const ProcessRef& target);

// A thread named by id, by "<process>#k", or nothing: the target's main thread.
std::uint32_t ThreadId(ScenarioWorld& world, const std::optional<std::uint32_t>& id,
                       const std::optional<NamedThread>& named, const ProcessRef& target);

}  // namespace Morvane::Platform::DriverSim::Scenario
