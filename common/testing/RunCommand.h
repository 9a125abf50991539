#pragma once

// Test helper: runs a program to its end and collects its standard output.
//
//   CommandResult result = RunCommand({"sha256sum", file.string()});
//   EXPECT_EQ(result.exitCode, 0);

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Testing {

struct CommandResult {
    int exitCode = -1;      // the exit status, or -1 when the program did not exit normally
    std::string output;     // what it wrote to its standard output
    std::string errors;     // what it wrote to its standard error, when captured
};

// argv[0] is looked up on PATH; standard input reads the given file, or /dev/null.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& input = {});

// The same, keeping standard error apart in `errors` (RunCommand leaves it to the caller's).
CommandResult RunCommandCapturingErrors(const std::vector<std::string>& argv);

}  // namespace Morvane::Testing
