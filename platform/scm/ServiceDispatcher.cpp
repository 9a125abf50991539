/*
 * Runs one service inside its own process: it takes the start channel from the environment,
 * exchanges Hello and Start with the manager, opens the control endpoint and then starts the
 * service main on a second thread while the calling thread runs a poll loop. Both sides meet in
 * one mutex-guarded state. The service's calls change that state and write a byte to a pipe, and
 * the loop wakes, looks at the state again and calls the handler or ends. Signals enter the loop
 * through a second pipe.
 */
#include "platform/scm/ServiceDispatcher.h"

#include "platform/scm/ControlEndpoint.h"
#include "platform/scm/DeviceInterfaceRecord.h"
#include "platform/scm/VolumeWatch.h"
#include "platform/errors/Win32Error.h"
#include "platform/scm/ServiceFiles.h"
#include "platform/scm/ServiceJournal.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Platform::Scm {

namespace {

constexpr int startMessageTimeoutMs = 30000;
constexpr int requestTimeoutMs = 5000;
constexpr int terminationSignals[] = {SIGTERM, SIGINT};

// A signal handler cannot be given a context pointer, so the pipe's write end has to be global; -1
// means that no route is installed.
std::atomic<int> signalPipeWriteFd{-1};

// Signal context forbids locks and allocation, so the handler only passes the signal number on as
// one byte (15 for SIGTERM) and the loop does the rest. errno is put back because the interrupted
// code may be about to read it.
void OnTerminationSignal(int signal)
{
    const int savedErrno = errno;
    const int fd = signalPipeWriteFd.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;

    // Both ends are non-blocking: a full pipe must not stall a signal handler or a thread that
    // holds the state mutex, and Drain relies on it to come to an end.
    bool Open()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            return false;
        }
        read.Reset(fds[0]);
        write.Reset(fds[1]);
        return true;
    }
    // The bytes waiting in the pipe (at most 64 are looked at).
    std::string Drain() const
    {
        std::string bytes;
        unsigned char buffer[64];
        ssize_t count = 0;
        // Reads on until the pipe is empty, when the non-blocking read gives -1; a byte left
        // behind would make the next poll return at once.
        while ((count = ::read(read.Get(), buffer, sizeof buffer)) > 0) {
            bytes.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(count));
        }
        return bytes;
    }
};

// What the service's dispatcher knows; one per process.
struct DispatcherState {
    // Guards the fields below, which the service's threads and the dispatcher thread share. It is
    // not recursive, so it must be free while the service's handler runs.
    std::mutex mutex;
    bool running = false;
    std::uintptr_t generation = 0;  // counts dispatcher runs; handles carry it
    std::string serviceName;
    ServiceControlHandler handler;
    bool handlerRegistered = false;
    ServiceStatus status;
    bool volumeEventsWanted = false;
    FileDescriptor channel;         // to the starting manager, while it listens
    int wakeFd = -1;                // wakes the dispatcher loop
    pid_t processId = 0;
    std::uint64_t processStartTime = 0;

    // The low bit tells the two kinds apart: run 1 gives status handle 2 and volume handle 3, run
    // 2 gives 4 and 5. Handles of an earlier run therefore no longer match, and none is 0 because
    // the count is raised before a handle is given out.
    ServiceStatusHandle StatusHandle() const { return generation << 1; }
    VolumeNotificationHandle VolumeHandle() const { return (generation << 1) | 1; }
};

DispatcherState& State()
{
    static DispatcherState state;
    return state;
}

// The byte's value means nothing. A write that fails on a full pipe loses nothing, since the bytes
// already there wake the loop.
void Wake(int fd)
{
    if (fd >= 0) {
        const unsigned char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
}

// The start channel that `sc start` left open for this process, or an empty descriptor.
FileDescriptor TakeStartChannel()
{
    const char* value = std::getenv(StartChannelVariable);
    if (value == nullptr) {
        return {};
    }
    const std::string text = value;
    // Programs that this service starts must not take the channel for theirs.
    ::unsetenv(StartChannelVariable);
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    // The whole text must be a number, so "7x" is refused, and 0 to 2 are the standard streams.
    if (error != std::errc() || end != text.data() + text.size() || fd < 3) {
        return {};
    }
    struct stat status{};
    int type = 0;
    socklen_t length = sizeof type;
    // The number comes from the environment, so the descriptor has to prove to be a SOCK_SEQPACKET
    // socket with an accepted peer before it is owned. Otherwise it is left open, as it may belong
    // to something else in the process.
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode) ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET || !IsTrustedPeer(fd)) {
        return {};
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return FileDescriptor(fd);
}

std::uint32_t RequiredAcceptBit(std::uint32_t control)
{
    switch (control) {
    case Control::Stop: return Accept::Stop;
    case Control::Pause:
    case Control::Continue: return Accept::PauseContinue;
    case Control::ParamChange: return Accept::ParamChange;
    case Control::NetBindAdd:
    case Control::NetBindRemove:
    case Control::NetBindEnable:
    case Control::NetBindDisable: return Accept::NetBindChange;
    default: return 0;
    }
}

// Shutdown lies inside the numeric range but is left out: it reaches the handler from a
// termination signal through DeliverShutdown, not from a connection.
bool IsSendableControl(std::uint32_t control)
{
    return (control >= Control::Stop && control <= Control::NetBindDisable && control != Control::Shutdown) ||
           (control >= Control::FirstUserDefined && control <= Control::LastUserDefined);
}

// Whether the manager may hand the control to the service now: 0, or the Win32 answer.
std::uint32_t CheckControl(const DispatcherState& state, std::uint32_t control)
{
    if (!IsSendableControl(control)) {
        return Error::InvalidParameter;
    }
    if (state.status.currentState == ServiceState::Stopped) {
        return Error::ServiceNotActive;
    }
    if (!state.handlerRegistered) {
        return Error::ServiceCannotAcceptCtrl;
    }
    // Interrogate goes through during a pending start or stop too, and needs no accept bit.
    if (control == Control::Interrogate) {
        return Error::Success;
    }
    if (state.status.currentState == ServiceState::StartPending ||
        state.status.currentState == ServiceState::StopPending) {
        return Error::ServiceCannotAcceptCtrl;
    }
    const std::uint32_t required = RequiredAcceptBit(control);
    // Pause sent to a running service that reported Accept::Stop alone ends here, for example. A
    // user-defined control has no required bit and passes.
    if (required != 0 && (state.status.controlsAccepted & required) == 0) {
        return Error::InvalidServiceControl;
    }
    return Error::Success;
}

// Lives on the thread that called RunServiceDispatcher. The handler is called from this loop
// alone, so two handler calls never overlap, and a slow handler delays the controls behind it.
class DispatcherLoop {
public:
    DispatcherLoop(DispatcherState& state, ControlListener& listener, Pipe& wake, Pipe& signals)
        : state_(state), listener_(listener), wake_(wake), signals_(signals)
    {
    }

    void Run()
    {
        // Poll has no timeout, so a Stopped reported from another thread is noticed here because
        // ReportServiceStatus also writes to the wake pipe.
        while (!Stopped()) {
            pollfd fds[4] = {
                {listener_.Fd(), POLLIN, 0},
                {wake_.read.Get(), POLLIN, 0},
                {signals_.read.Get(), POLLIN, 0},
                {volumes_.Fd(), POLLPRI, 0},
            };
            const nfds_t count = volumes_.Fd() >= 0 ? 4 : 3;
            if (::poll(fds, count, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            // Drained before the registration is read: a change made after the draining leaves a
            // new byte and so brings another round.
            if (fds[1].revents != 0) {
                wake_.Drain();
                FollowVolumeRegistration();
            }
            if (fds[2].revents != 0) {
                for (const char signal : signals_.Drain()) {
                    pendingSignal_ = static_cast<unsigned char>(signal);
                }
            }
            // Tested in each round and not just on a new signal, because a signal that came during
            // the start stays pending until a later status report wakes the loop. Signals that
            // arrive together collapse into one shutdown.
            if (pendingSignal_ != 0) {
                DeliverShutdown();
            }
            if (fds[0].revents != 0) {
                ServeConnection(listener_.AcceptTrusted());
            }
            if (count == 4 && fds[3].revents != 0) {
                DeliverVolumeChanges();
            }
        }
    }

private:
    bool Stopped()
    {
        std::lock_guard lock(state_.mutex);
        return state_.status.currentState == ServiceState::Stopped;
    }

    // Copies the handler and calls it without the mutex, since a handler that calls
    // ReportServiceStatus locks the same mutex and would otherwise deadlock.
    std::uint32_t CallHandler(std::uint32_t control, std::uint32_t eventType, const void* data)
    {
        ServiceControlHandler handler;
        {
            std::lock_guard lock(state_.mutex);
            handler = state_.handler;
        }
        if (!handler) {
            return Error::ServiceCannotAcceptCtrl;
        }
        // An exception must not end the dispatcher with the service main still running.
        try {
            return handler(control, eventType, data);
        } catch (...) {
            return Error::ExceptionInService;
        }
    }

    void ServeConnection(FileDescriptor connection)
    {
        if (!connection.Valid()) {
            return;
        }
        const auto request = ReceiveControlMessage(connection.Get(), requestTimeoutMs);
        if (!request || request->kind != MessageKind::ControlRequest) {
            return;
        }
        std::uint32_t result = 0;
        {
            std::lock_guard lock(state_.mutex);
            result = CheckControl(state_, request->control);
        }
        if (result == Error::Success) {
            result = CallHandler(request->control, 0, nullptr);
        }
        ControlMessage reply;
        reply.kind = MessageKind::ControlReply;
        reply.result = result;
        {
            // Read after the handler has returned, so the reply carries a status that the handler
            // reported, such as StopPending after a Stop.
            std::lock_guard lock(state_.mutex);
            reply.status = state_.status;
        }
        SendControlMessage(connection.Get(), reply);
    }

    // A termination signal becomes a shutdown control once the service accepts one; a service
    // that runs without accepting it ends by the signal, as it would without a dispatcher.
    void DeliverShutdown()
    {
        bool deliver = false;
        {
            std::lock_guard lock(state_.mutex);
            const auto current = state_.status.currentState;
            if (current == ServiceState::StopPending || current == ServiceState::Stopped) {
                pendingSignal_ = 0;
                return;
            }
            if (!state_.handlerRegistered || current == ServiceState::StartPending) {
                return;  // again after the next status report
            }
            deliver = (state_.status.controlsAccepted & Accept::Shutdown) != 0;
        }
        const int signal = pendingSignal_;
        pendingSignal_ = 0;
        // With the default action restored, raising the signal again ends the process, and its
        // parent sees it as killed by that signal.
        if (!deliver) {
            ::signal(signal, SIG_DFL);
            ::raise(signal);
            return;
        }
        CallHandler(Control::Shutdown, 0, nullptr);
    }

    // Opens and closes the watch on the loop's own thread. The register functions just set the
    // wish and wake the loop, so volumes_ needs no lock.
    void FollowVolumeRegistration()
    {
        bool wanted = false;
        {
            std::lock_guard lock(state_.mutex);
            wanted = state_.volumeEventsWanted;
        }
        if (wanted && volumes_.Fd() < 0) {
            volumes_.Open();
        } else if (!wanted && volumes_.Fd() >= 0) {
            volumes_.Close();
        }
    }

    void DeliverVolumeChanges()
    {
        const auto changes = volumes_.TakeChanges();
        {
            std::lock_guard lock(state_.mutex);
            if (!state_.volumeEventsWanted) {
                return;
            }
        }
        for (const auto& volume : changes.arrived) {
            // The record lives for one pass of this loop, so the handler must copy what it wants
            // to keep beyond the call.
            const auto record = BuildVolumeInterfaceRecord(volume);
            CallHandler(Control::DeviceEvent, DeviceEvent::Arrival, record.data());
        }
        for (const auto& volume : changes.removed) {
            const auto record = BuildVolumeInterfaceRecord(volume);
            CallHandler(Control::DeviceEvent, DeviceEvent::RemoveComplete, record.data());
        }
    }

    DispatcherState& state_;
    ControlListener& listener_;
    Pipe& wake_;
    Pipe& signals_;
    VolumeWatch volumes_;
    int pendingSignal_ = 0;
};

class TerminationSignalRoute {
public:
    explicit TerminationSignalRoute(int writeFd)
    {
        // Stored before the handlers are installed, and cleared in the destructor after the former
        // actions are back, so that an installed handler finds a pipe to write to.
        signalPipeWriteFd.store(writeFd);
        struct sigaction action{};
        action.sa_handler = &OnTerminationSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(terminationSignals); ++i) {
            ::sigaction(terminationSignals[i], &action, &previous_[i]);
        }
    }
    ~TerminationSignalRoute()
    {
        for (std::size_t i = 0; i < std::size(terminationSignals); ++i) {
            ::sigaction(terminationSignals[i], &previous_[i], nullptr);
        }
        signalPipeWriteFd.store(-1);
    }
    TerminationSignalRoute(const TerminationSignalRoute&) = delete;
    TerminationSignalRoute& operator=(const TerminationSignalRoute&) = delete;

private:
    struct sigaction previous_[std::size(terminationSignals)]{};
};

// Ends a start that failed before the service main ran: the manager learns the error.
std::uint32_t FailStart(FileDescriptor& channel, std::uint32_t error)
{
    ControlMessage message;
    message.kind = MessageKind::Status;
    message.status.currentState = ServiceState::Stopped;
    message.status.win32ExitCode = error;
    SendControlMessage(channel.Get(), message);
    return error;
}

}  // namespace

std::uint32_t RunServiceDispatcher(const ServiceDispatchEntry& entry)
{
    auto& state = State();
    {
        std::lock_guard lock(state.mutex);
        if (state.running) {
            return Error::ServiceAlreadyRunning;
        }
    }
    FileDescriptor channel = TakeStartChannel();
    ControlMessage hello;
    hello.kind = MessageKind::Hello;
    hello.processId = static_cast<std::uint32_t>(::getpid());
    if (!channel.Valid() || !SendControlMessage(channel.Get(), hello)) {
        return Error::FailedServiceControllerConnect;
    }
    const auto start = ReceiveControlMessage(channel.Get(), startMessageTimeoutMs);
    if (!start || start->kind != MessageKind::Start || !IsValidServiceName(start->serviceName)) {
        return Error::FailedServiceControllerConnect;
    }

    ControlListener listener;
    Pipe wake;
    Pipe signals;
    if (!wake.Open() || !signals.Open()) {
        return FailStart(channel, Error::NotEnoughMemory);
    }
    if (const auto error = PrepareEndpointFolder(); error != Error::Success) {
        return FailStart(channel, error);
    }
    // Listening begins before the StartPending record is written, so that a client that reads this
    // record finds the endpoint there.
    if (const auto error = listener.Listen(ServiceEndpointPath(start->serviceName)); error != Error::Success) {
        return FailStart(channel, error);
    }

    {
        std::lock_guard lock(state.mutex);
        state.running = true;
        ++state.generation;
        state.serviceName = start->serviceName;
        state.handler = nullptr;
        state.handlerRegistered = false;
        state.status = ServiceStatus{};
        state.status.currentState = ServiceState::StartPending;
        state.volumeEventsWanted = false;
        state.channel = std::move(channel);
        state.wakeFd = wake.write.Get();
        state.processId = ::getpid();
        state.processStartTime = ProcessStartTime(state.processId);
        // Written before the service main starts, with the pid and start time that tell this
        // process from a later one with the same pid.
        WriteServiceRecord(state.serviceName,
                           {state.status, state.processId, state.processStartTime, {}, std::nullopt, std::nullopt});
        AppendServiceJournal(state.serviceName, state.processId, state.status);
    }

    {
        // Declared before the thread, which is joined inside this block, so the signal handlers
        // stay in place until the service main has returned.
        TerminationSignalRoute route(signals.write.Get());
        std::vector<std::string> arguments;
        arguments.push_back(start->serviceName);
        arguments.insert(arguments.end(), start->arguments.begin(), start->arguments.end());
        std::thread serviceMain([&entry, arguments = std::move(arguments)] {
            try {
                if (entry.main) {
                    entry.main(arguments);
                }
            } catch (...) {
                // The service main must not take the process down; its status tells the rest.
            }
        });
        DispatcherLoop(state, listener, wake, signals).Run();
        // New connections are cut off first. Clearing the state then makes a late
        // ReportServiceStatus from the service main return InvalidHandle, so it does not write to
        // a pipe or channel that is going away.
        listener.Close();
        {
            std::lock_guard lock(state.mutex);
            state.running = false;
            state.handler = nullptr;
            state.handlerRegistered = false;
            state.volumeEventsWanted = false;
            state.channel.Reset();
            state.wakeFd = -1;
        }
        // Reporting Stopped ends the loop but not the service main: the dispatcher returns only
        // once that function has finished too. The thread also uses entry by reference, which
        // needs this join.
        serviceMain.join();
    }
    return Error::Success;
}

ServiceStatusHandle RegisterServiceControlHandler(std::string_view, ServiceControlHandler handler, std::uint32_t& error)
{
    auto& state = State();
    std::lock_guard lock(state.mutex);
    if (!state.running) {
        error = Error::FailedServiceControllerConnect;
        return 0;
    }
    if (!handler) {
        error = Error::InvalidParameter;
        return 0;
    }
    // A second registration in the same run replaces the handler and returns the same handle.
    state.handler = std::move(handler);
    state.handlerRegistered = true;
    error = Error::Success;
    return state.StatusHandle();
}

std::uint32_t ReportServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status)
{
    if (!IsValidServiceState(static_cast<std::uint32_t>(status.currentState))) {
        return Error::InvalidParameter;
    }
    auto& state = State();
    // Held through the file writes and the send, so that records, journal lines and messages keep
    // the order of the reports.
    std::lock_guard lock(state.mutex);
    if (!state.running || handle == 0 || handle != state.StatusHandle()) {
        return Error::InvalidHandle;
    }
    // The journal gets changes of state alone: three StartPending reports with growing checkpoints
    // at the start of a run rewrite the record three times but add no line.
    const bool changed = state.status.currentState != status.currentState;
    state.status = status;
    WriteServiceRecord(state.serviceName,
                       {status, state.processId, state.processStartTime, {}, std::nullopt, std::nullopt});
    if (changed) {
        AppendServiceJournal(state.serviceName, state.processId, status);
    }
    if (state.channel.Valid()) {
        ControlMessage message;
        message.kind = MessageKind::Status;
        message.status = status;
        const auto bytes = EncodeControlMessage(message);
        // Must not block while the mutex is held, nor raise SIGPIPE when the manager has closed
        // its end. A failure drops the channel for the rest of the run, and the report still
        // counts as a success.
        if (::send(state.channel.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(bytes.size())) {
            state.channel.Reset();  // the manager has gone or stopped reading
        }
    }
    // Lets the loop see a Stopped state, or deliver a signal held back during the start.
    Wake(state.wakeFd);
    return Error::Success;
}

VolumeNotificationHandle RegisterVolumeNotification(ServiceStatusHandle handle, std::uint32_t& error)
{
    auto& state = State();
    std::lock_guard lock(state.mutex);
    if (!state.running || handle == 0 || handle != state.StatusHandle()) {
        error = Error::InvalidHandle;
        return 0;
    }
    state.volumeEventsWanted = true;
    Wake(state.wakeFd);
    error = Error::Success;
    return state.VolumeHandle();
}

std::uint32_t UnregisterVolumeNotification(VolumeNotificationHandle handle)
{
    auto& state = State();
    std::lock_guard lock(state.mutex);
    // Registering twice gives the same handle, and one unregistration ends both; a second one
    // fails here because the wish is already withdrawn.
    if (!state.running || handle == 0 || handle != state.VolumeHandle() || !state.volumeEventsWanted) {
        return Error::InvalidHandle;
    }
    state.volumeEventsWanted = false;
    Wake(state.wakeFd);
    return Error::Success;
}

}  // namespace Morvane::Platform::Scm
