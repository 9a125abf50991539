#pragma once

// Whether the driver reported a process's start or its stop.

#include <cstdint>

namespace Morvane::Dravik::Tervalis {

enum class ProcessState : std::uint32_t {
    Started = 0,
    Stopped = 1,
};

}  // namespace Morvane::Dravik::Tervalis
