#pragma once

namespace Morvane::Dravik::Service {

// Why the service stops.
enum class TerminationReason : int {
    Exception = 0,
    Shutdown = 1,
    ManualStop = 2,
};

}  // namespace Morvane::Dravik::Service
