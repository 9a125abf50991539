#include "platform/scm/ServiceLauncher.h"

#include "platform/scm/ControlEndpoint.h"
#include "platform/scm/ServiceDispatcher.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/OwnedFolder.h"
#include "platform/process/ProcessHandle.h"
#include "platform/scm/PreviousProcess.h"
#include "platform/scm/StartInterruptGuard.h"
#include "platform/scm/ServiceFiles.h"
#include "platform/scm/ServiceJournal.h"
#include "platform/scm/ServiceManager.h"

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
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

void ResetSignals()
{
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            ::signal(signal, SIG_DFL);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The descriptors of one start: the start channel, the pipe on which the new process tells its
// pid and, when its exec fails, the error, its standard streams, and the pipe on which a start by
// `sc start` tells its supervisor that it followed the start to its end (one byte; nothing when
// the launcher was interrupted).
struct StartPlumbing {
    FileDescriptor managerEnd;
    FileDescriptor serviceEnd;
    FileDescriptor statusRead;
    FileDescriptor statusWrite;
    FileDescriptor input;
    FileDescriptor output;
    FileDescriptor concludedRead;
    FileDescriptor concludedWrite;

    std::uint32_t Open(std::string_view serviceName)
    {
        int channel[2];
        int status[2];
        int concluded[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
            return Error::NotEnoughMemory;
        }
        managerEnd.Reset(channel[0]);
        serviceEnd.Reset(channel[1]);
        if (::pipe2(status, O_CLOEXEC) != 0) {
            return Error::NotEnoughMemory;
        }
        statusRead.Reset(status[0]);
        statusWrite.Reset(status[1]);
        if (::pipe2(concluded, O_CLOEXEC) != 0) {
            return Error::NotEnoughMemory;
        }
        concludedRead.Reset(concluded[0]);
        concludedWrite.Reset(concluded[1]);
        input.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        output.Reset(::open(ServiceOutputPath(serviceName).c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
        return input.Valid() && output.Valid() ? Error::Success : Error::AccessDenied;
    }
    // What only the new process holds: the launcher learns of its exec and its end by EOF.
    void CloseChildEnds()
    {
        serviceEnd.Reset();
        statusWrite.Reset();
        input.Reset();
        output.Reset();
        concludedRead.Reset();
    }
    // The launcher has followed the start to its end: an end of the program from now on, while
    // it is still starting, is a failure.
    void Conclude()
    {
        if (concludedWrite.Valid()) {
            const char concluded = 1;
            [[maybe_unused]] const ssize_t written = ::write(concludedWrite.Get(), &concluded, 1);
            concludedWrite.Reset();
        }
    }
};

[[noreturn]] void RunServiceProcess(const LaunchRequest& request, const ExecImage& image, const StartPlumbing& plumbing)
{
    ::setsid();
    const pid_t self = ::getpid();
    [[maybe_unused]] ssize_t written = ::write(plumbing.statusWrite.Get(), &self, sizeof self);
    ::dup2(plumbing.input.Get(), STDIN_FILENO);
    ::dup2(plumbing.output.Get(), STDOUT_FILENO);
    ::dup2(plumbing.output.Get(), STDERR_FILENO);
    // Nothing of the manager's but the start channel reaches the service.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::fcntl(plumbing.serviceEnd.Get(), F_SETFD, 0);
    ResetSignals();
    if (::chdir("/") == 0) {
        ::execve(request.program.c_str(), image.arguments.data(), image.environment.data());
    }
    const int error = errno;
    written = ::write(plumbing.statusWrite.Get(), &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void Supervise(const LaunchRequest& request, pid_t service, int launcherConcluded);

// The supervisor of a start by `sc start`: the child of a child that ends at once, so that it is
// nobody's child and outlives the launcher; it forks the program and then waits for it.
[[noreturn]] void RunSupervisor(const LaunchRequest& request, const ExecImage& image, const StartPlumbing& plumbing)
{
    const pid_t supervisor = ::fork();
    if (supervisor != 0) {
        ::_exit(supervisor < 0 ? 1 : 0);
    }
    ::setsid();
    const pid_t service = ::fork();
    if (service == 0) {
        RunServiceProcess(request, image, plumbing);
    }
    if (service < 0) {
        ::_exit(1);
    }
    ::prctl(PR_SET_NAME, SupervisorProcessName);
    ::dup2(plumbing.input.Get(), STDIN_FILENO);
    ::dup2(plumbing.output.Get(), STDOUT_FILENO);
    ::dup2(plumbing.output.Get(), STDERR_FILENO);
    // The launcher's descriptors (its lock above all) are not kept, but for the pipe on which it
    // says that it concluded the start.
    const int launcherConcluded = STDERR_FILENO + 1;
    ::dup2(plumbing.concludedRead.Get(), launcherConcluded);
    ::close_range(launcherConcluded + 1, ~0U, 0);
    ResetSignals();
    Supervise(request, service, launcherConcluded);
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

// Whether the program ends within the time: its start channel closes as its descriptors go, a
// moment before it has ended.
bool EndsWithin(int pidFd, pid_t service, std::uint64_t startTime, int timeoutMs)
{
    if (pidFd < 0) {
        return !IsProcessAlive(service, startTime);  // already gone when it was to be watched
    }
    pollfd ended{pidFd, POLLIN, 0};
    while (::poll(&ended, 1, timeoutMs) < 0 && errno == EINTR) {
    }
    return (ended.revents & POLLIN) != 0;
}

// How long a program whose start channel closed may take to end before it counts as alive.
constexpr int endGraceMs = 1000;

// Whether the process that a record names still runs (the same process: pid and start time).
bool RecordedProcessRuns(const ServiceRecord& record)
{
    if (record.processId <= 0) {
        return false;
    }
    const auto process = ProcessHandle::Open(static_cast<std::uint32_t>(record.processId));
    return process && process->StartTicks() == record.processStartTime && process->IsRunning();
}

// "30 seconds", "1 second", "1500 milliseconds".
std::string DurationText(int milliseconds)
{
    if (milliseconds % 1000 != 0) {
        return std::to_string(milliseconds) + " milliseconds";
    }
    const int seconds = milliseconds / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Starts the program and follows its start, with the service's lock held. The start of
// `sc start` (bySupervisor false) forks the supervisor that forks the program; the supervisor's
// restart forks the program itself. service is the program's process once it is known.
LaunchResult StartLocked(const LaunchRequest& request, bool bySupervisor, pid_t& service)
{
    LaunchResult result;
    service = 0;
    // Whoever starts, never beside the process that ran the service last: `sc start` has waited
    // for it (AwaitPreviousProcess), and a restart follows a process its supervisor collected.
    if (const auto record = ReadServiceRecord(request.serviceName); record && RecordedProcessRuns(*record)) {
        result.error = Error::ServiceAlreadyRunning;
        result.problem = "The service's previous process " + std::to_string(record->processId) +
                         " still runs: nothing was started.";
        return result;
    }
    StartPlumbing plumbing;
    if (const auto error = plumbing.Open(request.serviceName); error != Error::Success) {
        result.error = error;
        return result;
    }
    const ExecImage image(request, plumbing.serviceEnd.Get());
    const pid_t child = ::fork();
    if (child < 0) {
        result.error = Error::NotEnoughMemory;
        return result;
    }
    if (child == 0) {
        if (bySupervisor) {
            RunServiceProcess(request, image, plumbing);
        }
        RunSupervisor(request, image, plumbing);
    }
    if (!bySupervisor) {
        int childStatus = 0;
        while (::waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
        }
    } else {
        plumbing.concludedWrite.Reset();  // the supervisor follows its own start
    }
    plumbing.CloseChildEnds();
    struct ConcludeOnReturn {
        StartPlumbing& plumbing;
        ~ConcludeOnReturn() { plumbing.Conclude(); }
    } concludeOnReturn{plumbing};

    int execError = 0;
    if (!ReadAll(plumbing.statusRead.Get(), &service, sizeof service)) {
        service = 0;
        result.error = Error::NotEnoughMemory;  // a fork failed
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
    if (ReadAll(plumbing.statusRead.Get(), &execError, sizeof execError)) {
        return endStart(SetLastErrorFromErrno(execError));
    }

    const auto connectDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.connectTimeoutMs);
    const auto hello = ReceiveControlMessage(plumbing.managerEnd.Get(), RemainingMs(connectDeadline));
    if (!hello || hello->kind != MessageKind::Hello) {
        if (!hello && RemainingMs(connectDeadline) > 0 &&
            EndsWithin(serviceFd.Get(), service, serviceStartTime, endGraceMs)) {
            // It ended by itself before it reached its dispatcher: the record keeps naming it, so
            // that its supervisor records the end as a failure and takes the failure action.
            result.error = Error::ServiceRequestTimeout;
            return result;
        }
        // Not a service program, or too slow to become one: it does not stay behind.
        return endStart(Error::ServiceRequestTimeout);
    }
    ControlMessage startMessage;
    startMessage.kind = MessageKind::Start;
    startMessage.serviceName = request.serviceName;
    startMessage.arguments = request.serviceArguments;
    if (!SendControlMessage(plumbing.managerEnd.Get(), startMessage)) {
        result.error = Error::ProcessAborted;
        return result;
    }

    const auto startDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.startTimeoutMs);
    result.status.currentState = ServiceState::StartPending;
    bool reported = false;
    for (;;) {
        const auto message = ReceiveControlMessage(plumbing.managerEnd.Get(), RemainingMs(startDeadline));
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
        if (EndsWithin(serviceFd.Get(), service, serviceStartTime, RemainingMs(startDeadline) > 0 ? endGraceMs : 0)) {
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

// Ends the supervisor that waits out a restart delay and drops its mark; with the lock held.
bool CancelPendingRestartLocked(std::string_view serviceName)
{
    auto record = ReadServiceRecord(serviceName);
    if (!record || record->status.currentState != ServiceState::Stopped || !record->restart) {
        return false;
    }
    const auto pending = *record->restart;
    record->restart.reset();
    WriteServiceRecord(serviceName, *record);
    auto supervisor = ProcessHandle::Open(static_cast<std::uint32_t>(pending.supervisorId));
    if (!supervisor || supervisor->StartTicks() != pending.supervisorStartTime) {
        return false;  // gone already: it restarts nothing
    }
    supervisor->Terminate();
    return true;
}

std::string LocalTimeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return stamp;
}

// The failures of one supervisor's service, counted as FailureActions.h says.
class FailureCounter {
public:
    FailureAction Count(std::string_view serviceName)
    {
        FailureActions actions;
        if (QueryServiceFailureActions(serviceName, actions) != Error::Success) {
            return {};  // deleted meanwhile, or no longer readable: nothing is done
        }
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::uint64_t> since;
        if (last_) {
            since = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *last_).count());
        }
        number_ = NextFailureNumber(actions, number_, since);
        last_ = now;
        return ActionForFailure(actions, number_);
    }
    std::uint32_t Number() const { return number_; }

private:
    std::uint32_t number_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// Whether the launcher of a start by `sc start` followed it to its end (true), or was interrupted
// and ended the program itself (false). Asked with the service's lock held, which the launcher
// keeps while it follows the start: its byte is there, or the pipe closes as the launcher ends.
// A pipe that stays silent (held by another process forked meanwhile) counts as followed: the end
// is then a failure, which restarts rather than leaves the service stopped.
bool LauncherConcluded(int launcherConcluded)
{
    pollfd readable{launcherConcluded, POLLIN, 0};
    while (::poll(&readable, 1, 5000) < 0 && errno == EINTR) {
    }
    char concluded = 0;
    return (readable.revents & (POLLIN | POLLHUP)) == 0 || ::read(launcherConcluded, &concluded, 1) == 1;
}

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line of the manager in the service's output.log, with the local time before it.
void Log(const char* format, ...)
{
    std::printf("%s ", LocalTimeStamp().c_str());
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::printf("\n");
    std::fflush(stdout);
}

[[noreturn]] void Supervise(const LaunchRequest& request, pid_t service, int launcherConcluded)
{
    const std::string& name = request.serviceName;
    std::uint64_t startTime = ProcessStartTime(service);  // 0 when it has ended already
    bool restarted = false;
    FailureCounter failures;
    for (;;) {
        // The ended process is left uncollected (a zombie) until its end is on record: until then
        // a start that finds it on record can still open it and find this supervisor by it
        // (PreviousProcess.h), and waits for the record. Whenever this supervisor ends, the
        // process is collected by the one that adopts it.
        siginfo_t endInfo{};
        while (::waitid(P_PID, static_cast<id_t>(service), &endInfo, WEXITED | WNOWAIT) < 0) {
            if (errno != EINTR) {
                ::_exit(1);
            }
        }
        std::error_code missing;
        if (!std::filesystem::is_directory(ServiceStateFolder(name), missing)) {
            ::_exit(0);  // deleted, or its machine root is gone: nothing to record
        }
        std::uint32_t error = Error::Success;
        auto lock = LockService(name, error);
        const auto record = lock.Valid() ? ReadServiceRecord(name) : std::nullopt;
        // A record of another process: a launcher that ended the start has said what happened.
        if (!record || record->processId != service ||
            (startTime != 0 && record->processStartTime != 0 && record->processStartTime != startTime)) {
            ::_exit(0);
        }
        const bool reportedStop = record->status.currentState == ServiceState::Stopped;
        const bool whileStarting = record->status.currentState == ServiceState::StartPending;
        ServiceRecord ended = *record;
        ended.restart.reset();
        ended.failure.reset();
        if (!reportedStop) {
            ended.status = ServiceStatus{};
            ended.status.win32ExitCode = Error::ProcessAborted;
        }
        if (endInfo.si_code != CLD_EXITED) {
            ended.end = {ProcessEnd::Kind::Signaled, endInfo.si_status};
            ended.status.win32ExitCode = Error::ProcessAborted;
            ended.status.serviceSpecificExitCode = 0;
        } else {
            ended.end = {ProcessEnd::Kind::Exited, endInfo.si_status & 0xFF};
        }
        if (!reportedStop || ended.end.kind == ProcessEnd::Kind::Signaled) {
            AppendServiceJournal(name, service, ended.status);
        }
        // Any end without a reported stop is a failure, also before the first status report,
        // but for the end of a start by hand that was interrupted: its launcher ended it.
        const bool interruptedStart = whileStarting && !restarted && !LauncherConcluded(launcherConcluded);
        if (reportedStop || interruptedStart) {
            WriteServiceRecord(name, ended);
            ::_exit(0);
        }
        const FailureAction action = failures.Count(name);
        ended.failure = RecordedFailure{failures.Number(), action, whileStarting};
        const std::string endText = ProcessEndText(ended.end) + (whileStarting ? ", before it reported its start" : "");
        if (action.type != FailureActionType::Restart) {
            WriteServiceRecord(name, ended);
            Log("The service %s terminated unexpectedly (%s). It has done this %u time(s). It is not restarted: "
                "its failure actions take no restart for this failure.",
                name.c_str(), endText.c_str(), failures.Number());
            ::_exit(0);
        }
        ended.restart = PendingRestart{::getpid(), ProcessStartTime(::getpid())};
        WriteServiceRecord(name, ended);
        Log("The service %s terminated unexpectedly (%s). It has done this %u time(s). It is restarted in %u "
            "milliseconds.",
            name.c_str(), endText.c_str(), failures.Number(), action.delayMs);
        while (::waitpid(service, nullptr, 0) < 0 && errno == EINTR) {
        }
        lock.Reset();

        std::this_thread::sleep_for(std::chrono::milliseconds(action.delayMs));
        if (!std::filesystem::is_directory(ServiceStateFolder(name), missing)) {
            ::_exit(0);  // deleted, or its machine root is gone: nothing to restart
        }
        lock = LockService(name, error);
        const auto waiting = lock.Valid() ? ReadServiceRecord(name) : std::nullopt;
        if (!waiting || waiting->restart != ended.restart) {
            ::_exit(0);  // stopped or started meanwhile
        }
        LaunchRequest again = request;
        again.serviceArguments.clear();
        const auto result = StartLocked(again, true, service);
        if (service == 0) {
            ended.restart.reset();
            ended.status.win32ExitCode = result.error;
            WriteServiceRecord(name, ended);
            Log("The service %s could not be restarted (error %u).", name.c_str(), result.error);
            ::_exit(0);
        }
        if (const auto started = ReadServiceRecord(name); !started || started->processId != service) {
            // The manager ended the start (its program could not run, or reached no dispatcher in
            // time): the record says why, and nothing is restarted after it.
            Log("The service %s could not be restarted (error %u).", name.c_str(), result.error);
        }
        startTime = ProcessStartTime(service);
        restarted = true;
    }
}

// Takes the service's lock for a start once no process that ran the service before still runs:
// a process that reported STOP_PENDING, or STOPPED but has not ended (PreviousProcess.h), is
// waited for without the lock, up to request.previousEndTimeoutMs, and so is the record of its end
// that its supervisor writes under the lock (so the end, an exit code 1067 for a signal included,
// is on record before the new start replaces it). An empty descriptor with result set when the
// lock could not be taken, when that process did not end in time (1056 and the sentence that
// names it), or when the service was deleted meanwhile (1060).
FileDescriptor AwaitPreviousProcess(const LaunchRequest& request, LaunchResult& result)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.previousEndTimeoutMs);
    std::optional<PreviousProcess> previous;
    for (;;) {
        std::error_code missing;
        if (previous && !std::filesystem::is_directory(ServiceStateFolder(request.serviceName), missing)) {
            // Deleted while the start waited (taking the lock would make its folder again).
            result.error = Error::ServiceDoesNotExist;
            return {};
        }
        auto lock = LockService(request.serviceName, result.error);
        if (!lock.Valid()) {
            return lock;
        }
        const auto record = ReadServiceRecord(request.serviceName);
        if (!previous || !previous->Update(record)) {
            previous = record ? PreviousProcess::Find(*record) : std::nullopt;
        }
        if (!previous) {
            return lock;  // nothing left of an earlier process, or a record a start refuses at once
        }
        previous->FollowSupervisor();
        if (previous->Running()) {
            lock.Reset();
            if (!previous->WaitForEnd(deadline)) {
                result.error = Error::ServiceAlreadyRunning;
                result.status = ServiceStatus{};
                result.status.currentState = ServiceState::StopPending;
                result.problem = "The service's previous process " + previous->Describe() + " has reported " +
                                 std::string(ServiceStateName(previous->ReportedState())) + " but still runs after " +
                                 DurationText(request.previousEndTimeoutMs) + ": nothing was started.";
                return {};
            }
            continue;
        }
        // It has ended: its supervisor records the end under the lock. Without a supervisor, or
        // once the time is up, the start goes on with the record as it is.
        if (std::chrono::steady_clock::now() >= deadline ||
            !previous->WaitForRecordedEnd(request.serviceName, lock, deadline)) {
            return lock;
        }
    }
}

}  // namespace

bool CancelPendingRestart(std::string_view serviceName)
{
    std::uint32_t error = Error::Success;
    const auto lock = LockService(serviceName, error);
    return lock.Valid() && CancelPendingRestartLocked(serviceName);
}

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

    const auto lock = AwaitPreviousProcess(request, result);
    if (!lock.Valid()) {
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
    // A start by hand takes the place of a restart that waits.
    CancelPendingRestartLocked(request.serviceName);
    pid_t service = 0;
    return StartLocked(request, false, service);
}

}  // namespace Morvane::Platform::Scm
