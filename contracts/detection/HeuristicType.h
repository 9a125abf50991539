#pragma once

// Which heuristic found a process or connection suspicious. The alerts write it by name
// ("Mime", "CreateDeleteFullRead", "Extension", "WriteOffset", "Encryption").
//
//   manager.FindSuspiciousProcess(process) == HeuristicType::Encryption

#include <cstdint>

namespace Morvane::Dravik::Tervalis::Detection {

enum class HeuristicType : std::uint32_t {
    Mime = 0,
    CreateDeleteFullRead = 1,
    Extension = 2,
    WriteOffset = 3,
    Encryption = 4,
};

}  // namespace Morvane::Dravik::Tervalis::Detection
