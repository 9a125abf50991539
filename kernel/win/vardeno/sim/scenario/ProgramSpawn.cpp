#include "kernel/win/vardeno/sim/scenario/ProgramSpawn.h"

#include "kernel/win/vardeno/sim/scenario/ScenarioPath.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioProcessHelper.h"
#include "platform/fs/FileDescriptor.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

// Descriptors the child moves out of the way of 0-3 before it sets those up.
constexpr int kAsideFd = 10;

// Reports errno on the pipe and ends the child.
[[noreturn]] void ReportFailure(int errorFd)
{
    const int error = errno;
    (void)!::write(errorFd, &error, sizeof error);
    ::_exit(127);
}

// The child's side, between fork and exec: only calls that are safe after a fork of a program
// with threads (no allocation, no lock). Reports the errno of what failed on the pipe, then ends.
[[noreturn]] void BecomeProgram(const char* program, char* const* argv, std::optional<int> controlFd, int errorFd,
                                pid_t parent)
{
    const auto fail = [&errorFd]() { ReportFailure(errorFd); };
    // Ends with the thread that started it; a parent gone before this took hold is seen here.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail();
    }
    if (::getppid() != parent) {
        ::_exit(127);
    }
    // A session of its own, as a program a user starts has: the scheduler shares the processors
    // between sessions first, so a busy scenario process (a miner's spinning threads) cannot
    // starve the stand-in that serves the service, nor does a terminal's Ctrl-C reach it past
    // the stand-in, which ends its processes itself.
    if (::setsid() < 0) {
        fail();
    }
    // The pipe and the control socket out of the way of the descriptors set up below.
    if ((errorFd = ::fcntl(errorFd, F_DUPFD_CLOEXEC, kAsideFd)) < 0) {
        ::_exit(127);
    }
    int control = -1;
    if (controlFd && (control = ::fcntl(*controlFd, F_DUPFD_CLOEXEC, kAsideFd)) < 0) {
        fail();
    }
    for (int fd = 0; fd <= 2; ++fd) {
        // The lowest free descriptor: fd itself or a later one, as those below are taken.
        const int null = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (null < 0 || (null != fd && ::dup2(null, fd) < 0)) {
            fail();
        }
        if (null != fd) {
            ::close(null);
        } else if (::fcntl(fd, F_SETFD, 0) != 0) {
            fail();
        }
    }
    // dup2 clears close-on-exec on the copy; the original is closed on exec.
    if (control >= 0 && ::dup2(control, kScenarioProcessControlFd) < 0) {
        fail();
    }
    // The stand-in blocks its stop signals for its signal thread, a helper blocks SIGCHLD for
    // its reaper: a child starts clean.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (const int signal : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) {
        ::sigaction(signal, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, environ);
    ReportFailure(errorFd);
}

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

    // The child's errno when it could not become the program; closed by its exec otherwise.
    int errorPipe[2] = {-1, -1};
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        throw StepFailure("cannot start " + program.string() + ": " + std::strerror(errno));
    }
    FileDescriptor errorRead(errorPipe[0]);
    FileDescriptor errorWrite(errorPipe[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        BecomeProgram(program.c_str(), argv.data(), controlFd, errorWrite.Get(), parent);
    }
    if (pid < 0) {
        throw StepFailure("cannot start " + program.string() + ": " + std::strerror(errno));
    }
    errorWrite.Reset();
    int childError = 0;
    ssize_t got = 0;
    do {
        got = ::read(errorRead.Get(), &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        return pid;
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw StepFailure("cannot start " + program.string() + ": " +
                      std::strerror(got == static_cast<ssize_t>(sizeof childError) ? childError : EIO));
}

SpawningThread::SpawningThread() : thread_([this] { Run(); }) {}

SpawningThread::~SpawningThread()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

pid_t SpawningThread::Spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            std::optional<int> controlFd)
{
    std::packaged_task<pid_t()> task([&] { return SpawnProgram(program, arguments, controlFd); });
    std::future<pid_t> started = task.get_future();
    {
        std::lock_guard lock(mutex_);
        if (quit_) {
            throw StepFailure("cannot start " + program.string() + ": the stand-in is stopping");
        }
        jobs_.emplace_back([&task] { task(); });
    }
    wake_.notify_all();
    return started.get();
}

void SpawningThread::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
        if (jobs_.empty()) {
            return;
        }
        const std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace Morvane::Platform::DriverSim::Scenario
