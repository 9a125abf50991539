#pragma once

// Shared bits of the registry tests: running the reg program as a separate process.

#include <string>
#include <vector>

namespace Morvane::Platform::Testing {

struct ProgramResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

// Runs the reg program built with the project and waits for it.
ProgramResult RunRegProgram(const std::vector<std::string>& arguments);

}  // namespace Morvane::Platform::Testing
