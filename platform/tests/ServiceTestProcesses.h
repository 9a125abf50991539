#pragma once

// Test support: the processes of the service manager's tests. sc run as a program of its own
// (beside another one, or to be killed), and the processes that run for a machine root.
//
//   const pid_t start = SpawnSc({"start", "svc"});            // output thrown away
//   ...
//   EXPECT_EQ(ScExitStatus(start), 0);                         // waits for it
//   const auto left = ProgramsOfMachineRoot(root.Path());     // service programs and supervisors

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Morvane::Platform::Testing {

// Starts the sc program with the arguments, its standard output and error appended to output.
inline pid_t SpawnSc(std::vector<std::string> arguments, const std::filesystem::path& output = "/dev/null")
{
    arguments.insert(arguments.begin(), MORVANE_SC_PROGRAM);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for an sc program that SpawnSc started: its exit status, or -1 when a signal ended it.
inline int ScExitStatus(pid_t sc)
{
    int status = 0;
    while (::waitpid(sc, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The live processes started for the machine root (their environment names it), this one aside.
inline std::vector<pid_t> ProgramsOfMachineRoot(const std::filesystem::path& root)
{
    const std::string marker = "MORVANE_ROOT=" + root.string();
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) {
            continue;
        }
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        const std::string environment{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (environment.find(marker + std::string(1, '\0')) != std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

}  // namespace Morvane::Platform::Testing
