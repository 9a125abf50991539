/*
 * Starts programs and forks child bodies for the registry tests, and turns what became of each
 * child into a result. The two reg helpers build an argument list and hand it to one spawning
 * routine, which gathers the output through a pipe; the fork helper returns an exit status alone.
 * A child ended by a signal is reported as -1.
 */
#include "RegistryTestSupport.h"

#include <cstdio>
#include <stdexcept>

#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Morvane::Platform::Testing {

namespace {

ProgramResult RunProgram(std::vector<std::string> all)
{
    std::vector<char*> argv;
    for (auto& argument : all) {
        // These pointers lead into the strings of all, which must stay unchanged until the spawn
        // has returned.
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ProgramResult result;
    if (spawned != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("cannot start " + all[0]);
    }
    char buffer[4096];
    // Reads to the end before waiting: a child with more output than the pipe holds would block in
    // its write and never exit.
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace

ProgramResult RunRegProgram(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all{MORVANE_REG_PROGRAM};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunProgram(std::move(all));
}

ProgramResult RunRegProgramAs(uid_t user, const std::vector<std::string>& arguments)
{
    const std::string id = std::to_string(user);
    std::vector<std::string> all{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                 MORVANE_REG_PROGRAM};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunProgram(std::move(all));
}

int RunAsUser(uid_t user, const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        // Groups and group id go first, because after setuid has given up root the process may no
        // longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) {
            ::_exit(125);
        }
        ::_exit(body());
    }
    int status = 0;
    // Waits again when a signal interrupts the call.
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace Morvane::Platform::Testing
