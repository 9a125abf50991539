#pragma once

// One step of a scenario from its JSON object: the kind named by "do", who acts (for the kinds
// that an actor carries out), the kind's own fields, and nothing else.
//
//   ReadStepObject(json::parse(R"({"do":"truncate","process":"a","path":"C:\\a","size":0})"), 3)
//     -> Step{line 3, verb "truncate", actor process "a", TruncateStep{"C:\\a", 0, end-of-file}}
//
// A malformed object throws StepLineError with the reason (an unknown kind or field, a missing
// or ill-typed field, a value beyond its limit); nlohmann::json's own exceptions may leave too.

#include "kernel/win/vardeno/sim/scenario/Scenario.h"

#include <nlohmann/json.hpp>

#include <cstddef>

namespace Morvane::Platform::DriverSim::Scenario {

Step ReadStepObject(const nlohmann::json& object, std::size_t lineNumber);

}  // namespace Morvane::Platform::DriverSim::Scenario
