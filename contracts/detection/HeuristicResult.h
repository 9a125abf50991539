#pragma once

// The slot that a heuristic fills with its own type when its test fires; empty until then. The
// engine hands each heuristic call an empty one and reads it only when the call returns true.
//
//   HeuristicResult result;                 // empty
//   result = HeuristicType::Encryption;     // the Data Encryption test fired

#include "contracts/detection/HeuristicType.h"

#include <optional>

namespace Morvane::Dravik::Tervalis::Detection {

using HeuristicResult = std::optional<HeuristicType>;

}  // namespace Morvane::Dravik::Tervalis::Detection
