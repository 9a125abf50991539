#pragma once

// Starts a scenario's program as a child of the calling process: from an absolute program path
// with its arguments, the standard streams on /dev/null, the default signal dispositions and no
// signal blocked, and, for a scenario process of the stand-in's own program, its control socket
// as descriptor 3.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace Morvane::Platform::DriverSim::Scenario {

// The child's pid; StepFailure when the program is not an absolute path to an executable file
// or the start fails.
pid_t SpawnProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   std::optional<int> controlFd);

}  // namespace Morvane::Platform::DriverSim::Scenario
