#pragma once

// The processes of a scenario as its steps name them: who acts in a step, what a start step
// runs, and which started processes must be the stand-in's own program.
//
//   {"do":"write","process":"attacker",...}    acts as the process a start step named "attacker"
//   {"do":"ask-file","pid":4242,...}           acts as any running process
//   {"do":"read","connection":"share",...}     acts as a remote client a connect step declared
//   {"do":"start","process":"a"}               runs /usr/bin/sleep 3600 when no "program" is given
//
// Malformed fields throw StepLineError.

#include "kernel/win/vardeno/sim/scenario/Scenario.h"
#include "kernel/win/vardeno/sim/scenario/StepFields.h"

#include <optional>

namespace Morvane::Platform::DriverSim::Scenario {

// Who acts: "process", "pid" or "connection", at most one; nothing when none is given.
std::optional<Actor> ReadActor(StepFields& fields);

// A start step: the process's name, its program and arguments, its parent, and the stand-in's
// own threads ("threads", "busy") for a process that names no program.
StartStep ReadStartStep(StepFields& fields);

// A process that a later start names as its parent must be the stand-in's own program, which
// can start children; one started with a program of its own stays that program.
void MarkParents(ScenarioScript& script);

}  // namespace Morvane::Platform::DriverSim::Scenario
