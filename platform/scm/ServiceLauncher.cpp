#include "platform/scm/ServiceLauncher.h"

#include "platform/scm/ControlEndpoint.h"
#include "platform/scm/ServiceDispatcher.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/OwnedFolder.h"
#include "platform/process/ProcessHandle.h"
#include "platform/scm/StartInterruptGuard.h"
#include "platform/scm/ServiceFiles.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Morvane::Platform::Scm {

namespace {

// What the child needs for exec, built before fork: the child may only make async-signal-safe calls.
struct ExecImage {
    std::vector<std::string> argumentTexts;
    std::vector<std::string> environmentTexts;
    std::vector<char*> arguments;
    std::vector<char*> environment;

    ExecImage(const LaunchRequest& request, int channelFd)
    {
        argumentTexts.push_back(request.program.native());
        argumentTexts.insert(argumentTexts.end(), request.programArguments.begin(), request.programArguments.end());
        const std::string prefix = std::string(StartChannelVariable) + "=";
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) {
                environmentTexts.emplace_back(*entry);
            }
        }
        environmentTexts.push_back(prefix + std::to_string(channelFd));
        for (auto& text : argumentTexts) {
            arguments.push_back(text.data());
        }
        arguments.push_back(nullptr);
        for (auto& text : environmentTexts) {
            environment.push_back(text.data());
        }
        environment.push_back(nullptr);
    }
};

bool ReadAll(int fd, void* data, std::size_t size)
{
    auto* bytes = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = ::read(fd, bytes + done, size - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

[[noreturn]] void RunServiceProcess(const LaunchRequest& request, const ExecImage& image, int channelFd, int statusFd,
                                    int inputFd, int outputFd)
{
    // A second fork leaves the service as nobody's child: the manager does not wait for it.
    const pid_t service = ::fork();
    if (service != 0) {
        ::_exit(service < 0 ? 1 : 0);
    }
    ::setsid();
    const pid_t self = ::getpid();
    [[maybe_unused]] ssize_t written = ::write(statusFd, &self, sizeof self);
    ::dup2(inputFd, STDIN_FILENO);
    ::dup2(outputFd, STDOUT_FILENO);
    ::dup2(outputFd, STDERR_FILENO);
    // Nothing of the manager's but the start channel reaches the service.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::fcntl(channelFd, F_SETFD, 0);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            ::signal(signal, SIG_DFL);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir("/") == 0) {
        ::execve(request.program.c_str(), image.arguments.data(), image.environment.data());
    }
    const int error = errno;
    written = ::write(statusFd, &error, sizeof error);
    ::_exit(127);
}

// A START_PENDING record of a live process that no dispatcher answers for is the child of a
// start that was killed before its program reached the dispatcher: it is ended (true). Called
// with the service's lock held, so no start of this service is in progress.
bool EndChildOfInterruptedStart(const std::string& name, const ServiceRecord& record)
{
    if (record.status.currentState != ServiceState::StartPending) {
        return false;
    }
    std::uint32_t error = 0;
    if (ConnectToControlEndpoint(ServiceEndpointPath(name), error).Valid()) {
        return false;
    }
    auto child = ProcessHandle::Open(static_cast<std::uint32_t>(record.processId));
    if (!child || child->StartTicks() != record.processStartTime) {
        return true;  // gone already
    }
    child->Terminate();
    child->WaitForExit(std::chrono::seconds(5));
    return true;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

LaunchResult LaunchService(const LaunchRequest& request)
{
    LaunchResult result;
    if (!IsValidServiceName(request.serviceName)) {
        result.error = Error::InvalidName;
        return result;
    }
    struct stat programStatus{};
    if (!request.program.is_absolute() || ::stat(request.program.c_str(), &programStatus) != 0) {
        result.error = request.program.is_absolute() ? SetLastErrorFromErrno(errno) : Error::FileNotFound;
        return result;
    }
    if (!S_ISREG(programStatus.st_mode) || ::access(request.program.c_str(), X_OK) != 0) {
        result.error = Error::AccessDenied;
        return result;
    }

    if (const auto error = PrepareServiceStateFolder(request.serviceName); error != Error::Success) {
        result.error = error;
        return result;
    }
    // The lock is the manager's alone: a file that someone else could open is not waited on.
    FileDescriptor lock(::open(ServiceLockPath(request.serviceName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct stat lockStatus{};
    if (!lock.Valid() || ::fstat(lock.Get(), &lockStatus) != 0 || !S_ISREG(lockStatus.st_mode) ||
        !Fs::IsOwnedAndClosed(lockStatus) || ::fchmod(lock.Get(), 0600) != 0 || ::flock(lock.Get(), LOCK_EX) != 0) {
        result.error = Error::AccessDenied;
        return result;
    }
    auto current = CurrentServiceRecord(request.serviceName);
    if (EndChildOfInterruptedStart(request.serviceName, current)) {
        current = ServiceRecord{};
    }
    if (current.status.currentState != ServiceState::Stopped) {
        result.error = Error::ServiceAlreadyRunning;
        result.status = current.status;
        return result;
    }

    int channel[2];
    int status[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        result.error = Error::NotEnoughMemory;
        return result;
    }
    FileDescriptor managerEnd(channel[0]);
    FileDescriptor serviceEnd(channel[1]);
    if (::pipe2(status, O_CLOEXEC) != 0) {
        result.error = Error::NotEnoughMemory;
        return result;
    }
    FileDescriptor statusRead(status[0]);
    FileDescriptor statusWrite(status[1]);
    FileDescriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    FileDescriptor output(::open(ServiceOutputPath(request.serviceName).c_str(),
                                 O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!input.Valid() || !output.Valid()) {
        result.error = Error::AccessDenied;
        return result;
    }

    const ExecImage image(request, serviceEnd.Get());
    const pid_t child = ::fork();
    if (child < 0) {
        result.error = Error::NotEnoughMemory;
        return result;
    }
    if (child == 0) {
        RunServiceProcess(request, image, serviceEnd.Get(), statusWrite.Get(), input.Get(), output.Get());
    }
    int childStatus = 0;
    while (::waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
    }
    serviceEnd.Reset();
    statusWrite.Reset();
    input.Reset();
    output.Reset();

    pid_t service = 0;
    int execError = 0;
    if (!ReadAll(statusRead.Get(), &service, sizeof service)) {
        result.error = Error::NotEnoughMemory;  // the second fork failed
        return result;
    }
    // From here on the child is known: an interrupt of this process ends it, and its record
    // shows it (START_PENDING) until its dispatcher reports, so that a later start can end it
    // when this one was killed.
    StartInterruptGuard interruptGuard;
    const FileDescriptor serviceFd(static_cast<int>(::syscall(SYS_pidfd_open, service, 0)));
    interruptGuard.Watch(serviceFd.Get());
    const std::uint64_t serviceStartTime = ProcessStartTime(service);
    ServiceRecord launched;
    launched.status.currentState = ServiceState::StartPending;
    launched.processId = service;
    launched.processStartTime = serviceStartTime;
    WriteServiceRecord(request.serviceName, launched);
    const auto endStart = [&](std::uint32_t error) {
        if (serviceFd.Valid()) {
            ::syscall(SYS_pidfd_send_signal, serviceFd.Get(), SIGKILL, nullptr, 0);
        } else {
            ::kill(service, SIGKILL);
        }
        ServiceRecord ended;
        ended.status.win32ExitCode = error;
        WriteServiceRecord(request.serviceName, ended);
        result.error = error;
        return result;
    };
    if (ReadAll(statusRead.Get(), &execError, sizeof execError)) {
        return endStart(SetLastErrorFromErrno(execError));
    }

    const auto connectDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.connectTimeoutMs);
    const auto hello = ReceiveControlMessage(managerEnd.Get(), RemainingMs(connectDeadline));
    if (!hello || hello->kind != MessageKind::Hello) {
        // Not a service program, or too slow to become one: it does not stay behind.
        return endStart(Error::ServiceRequestTimeout);
    }
    ControlMessage startMessage;
    startMessage.kind = MessageKind::Start;
    startMessage.serviceName = request.serviceName;
    startMessage.arguments = request.serviceArguments;
    if (!SendControlMessage(managerEnd.Get(), startMessage)) {
        result.error = Error::ProcessAborted;
        return result;
    }

    const auto startDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.startTimeoutMs);
    result.status.currentState = ServiceState::StartPending;
    bool reported = false;
    for (;;) {
        const auto message = ReceiveControlMessage(managerEnd.Get(), RemainingMs(startDeadline));
        if (message && message->kind == MessageKind::Status) {
            result.status = message->status;
            reported = true;
            if (message->status.currentState != ServiceState::StartPending) {
                break;
            }
            continue;
        }
        if (message) {
            continue;  // nothing else is expected here
        }
        if (!IsProcessAlive(service, serviceStartTime)) {
            if (!reported || result.status.currentState != ServiceState::Stopped) {
                result.status = ServiceStatus{};
                result.status.win32ExitCode = Error::ProcessAborted;
                result.error = Error::ProcessAborted;
            }
        }
        break;  // ended, or still starting when the time is up
    }
    // A start that ended at once with an error, such as a dispatcher that could not take the
    // service's endpoint, fails with that error.
    if (result.error == Error::Success && result.status.currentState == ServiceState::Stopped) {
        result.error = result.status.win32ExitCode;
    }
    return result;
}

}  // namespace Morvane::Platform::Scm
