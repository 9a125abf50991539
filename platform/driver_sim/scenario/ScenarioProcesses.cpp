#include "platform/driver_sim/scenario/ScenarioProcesses.h"

#include "platform/driver_sim/scenario/ScenarioPath.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

// Collects the child if it has ended (or, with wait set, once it ends), retrying on
// interruption. False while it runs; a child that is no longer ours counts as ended.
bool Collect(StartedProcess& process, bool wait)
{
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(process.pid, &status, wait ? 0 : WNOHANG);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done == 0) {
            return false;
        }
        if (done == process.pid) {
            process.exitStatus = status;
        }
        process.running = false;
        return true;
    }
}

class SpawnSetup {
public:
    SpawnSetup()
    {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
        for (int fd = 0; fd <= 2; ++fd) {
            ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        }
        // The stand-in blocks its stop signals for its signal thread; a child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) {
            sigaddset(&defaults, signal);
        }
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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

ScenarioProcesses::~ScenarioProcesses()
{
    EndAll();
}

StartedProcess ScenarioProcesses::Start(const std::string& name, const std::filesystem::path& program,
                                        const std::vector<std::string>& arguments)
{
    if (!program.is_absolute()) {
        throw StepFailure("program " + program.string() + " is not an absolute path");
    }
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(program.c_str(), X_OK) != 0) {
        throw StepFailure("program " + program.string() + " is not an executable file");
    }
    std::lock_guard lock(mutex_);
    CollectEnded();
    if (const auto found = processes_.find(name); found != processes_.end() && found->second.running) {
        throw StepFailure("process \"" + name + "\" is already running (pid " + std::to_string(found->second.pid) + ")");
    }
    std::vector<std::string> argvText;
    argvText.push_back(program.string());
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argvText) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    const SpawnSetup setup;
    pid_t pid = 0;
    if (const int error = ::posix_spawn(&pid, program.c_str(), setup.Actions(), setup.Attributes(), argv.data(), environ);
        error != 0) {
        throw StepFailure("cannot start " + program.string() + ": " + std::strerror(error));
    }
    StartedProcess started;
    started.name = name;
    started.pid = pid;
    started.parentPid = ::getpid();
    started.program = program;
    started.arguments = arguments;
    processes_[name] = started;
    return started;
}

StartedProcess ScenarioProcesses::Stop(const std::string& name)
{
    std::lock_guard lock(mutex_);
    const auto found = processes_.find(name);
    if (found == processes_.end()) {
        throw StepFailure("no process is named \"" + name + "\"");
    }
    StartedProcess& process = found->second;
    if (process.running) {
        // Still our unreaped child, so the pid cannot have been reused.
        ::kill(process.pid, SIGKILL);
        Collect(process, true);
    }
    return process;
}

std::optional<StartedProcess> ScenarioProcesses::Find(const std::string& name)
{
    std::lock_guard lock(mutex_);
    CollectEnded();
    const auto found = processes_.find(name);
    if (found == processes_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::vector<StartedProcess> ScenarioProcesses::List()
{
    std::lock_guard lock(mutex_);
    CollectEnded();
    std::vector<StartedProcess> list;
    for (const auto& [name, process] : processes_) {
        list.push_back(process);
    }
    return list;
}

void ScenarioProcesses::EndAll()
{
    std::lock_guard lock(mutex_);
    for (auto& [name, process] : processes_) {
        if (process.running) {
            ::kill(process.pid, SIGKILL);
            Collect(process, true);
        }
    }
}

void ScenarioProcesses::CollectEnded()
{
    for (auto& [name, process] : processes_) {
        if (process.running) {
            Collect(process, false);
        }
    }
}

}  // namespace Morvane::Platform::DriverSim::Scenario
