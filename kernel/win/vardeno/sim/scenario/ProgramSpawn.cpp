#include "kernel/win/vardeno/sim/scenario/ProgramSpawn.h"

#include "kernel/win/vardeno/sim/scenario/ScenarioPath.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioProcessHelper.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

class SpawnSetup {
public:
    explicit SpawnSetup(std::optional<int> controlFd)
    {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
        for (int fd = 0; fd <= 2; ++fd) {
            ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        }
        if (controlFd) {
            // dup2 clears close-on-exec on the copy; the original is closed on exec.
            ::posix_spawn_file_actions_adddup2(&actions_, *controlFd, kScenarioProcessControlFd);
        }
        // The stand-in blocks its stop signals for its signal thread, a helper blocks SIGCHLD for
        // its reaper: a child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) {
            sigaddset(&defaults, signal);
        }
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        // A session of its own, as a program a user starts has: the scheduler shares the
        // processors between sessions first, so a busy scenario process (a miner's spinning
        // threads) cannot starve the stand-in that serves the service, nor does a terminal's
        // Ctrl-C reach it past the stand-in, which ends its processes itself.
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    }
    ~SpawnSetup()
    {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawn_file_actions_t* Actions() const { return &actions_; }
    const posix_spawnattr_t* Attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

}  // namespace

pid_t SpawnProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   std::optional<int> controlFd)
{
    if (!program.is_absolute()) {
        throw StepFailure("program " + program.string() + " is not an absolute path");
    }
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(program.c_str(), X_OK) != 0) {
        throw StepFailure("program " + program.string() + " is not an executable file");
    }
    std::vector<std::string> argvText;
    argvText.push_back(program.string());
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argvText) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    const SpawnSetup setup(controlFd);
    pid_t pid = 0;
    if (const int error = ::posix_spawn(&pid, program.c_str(), setup.Actions(), setup.Attributes(), argv.data(), environ);
        error != 0) {
        throw StepFailure("cannot start " + program.string() + ": " + std::strerror(error));
    }
    return pid;
}

}  // namespace Morvane::Platform::DriverSim::Scenario
