#pragma once

// What the driver reports of a process's life: it started or it stopped. The process monitor
// hands it, with the process record, to the components that follow processes.

#include <cstdint>

namespace Morvane::Dravik::Tervalis {

enum class ProcessState : std::uint32_t { Started = 0, Stopped = 1 };

}  // namespace Morvane::Dravik::Tervalis
