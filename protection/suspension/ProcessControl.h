#pragma once

// The process control of the system (protection/suspension/ProcessControlInterface.h) over
// platform/process/ProcessHandle.h: a pidfd-pinned handle per operation, opened by the driver's
// id (the pid and the start time together), closed when the operation ends, never inherited.
//
// Stand-in: Windows opens the process with full rights and suspends its threads through the
// native suspend call; here SIGSTOP stops and SIGCONT continues the whole process, and SIGKILL
// ends it. Linux stops are not counted: one continue undoes any number of stops.

#include "protection/suspension/ProcessControlInterface.h"

namespace Morvane::Dravik::Tervalis::Protection {

class ProcessControl final : public ProcessControlInterface {
public:
    std::unique_ptr<ControlledProcessInterface> Open(std::uint64_t driverProcessId) override;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
