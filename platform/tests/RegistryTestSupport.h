#pragma once

// Shared bits of the registry tests: running the reg program as a separate process.

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Morvane::Platform::Testing {

struct ProgramResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

// The user that tests run other users' attempts as.
inline constexpr uid_t OtherUser = 65534;

// Runs the reg program built with the project and waits for it.
ProgramResult RunRegProgram(const std::vector<std::string>& arguments);
// The same as another user (through setpriv, its groups cleared). Needs root.
ProgramResult RunRegProgramAs(uid_t user, const std::vector<std::string>& arguments);

// Runs body in a child process that has switched to the user (its group set to the same
// number) and returns the child's exit status (body's result), or -1 when it did not exit.
// Needs root. body runs after fork: keep it to plain system calls.
int RunAsUser(uid_t user, const std::function<int()>& body);

}  // namespace Morvane::Platform::Testing
