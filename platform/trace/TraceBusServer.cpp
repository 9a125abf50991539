/*
 * Turns messages from local peers into published events, with one acceptor thread and a worker
 * thread for each admitted connection. Start opens the endpoint and launches the acceptor, which
 * hands new sockets to State::Accept; the worker made there runs Serve, a loop of receive, parse,
 * publish and answer. The mutex guards the socket list, the worker list and the stopping flag. The
 * acceptor and the listener are used by Start and Stop without a lock, so callers must not run
 * those two at the same time.
 */
#include "platform/trace/TraceBusServer.h"

#include "platform/device/ControlEndpoint.h"
#include "platform/device/RunFolder.h"
#include "platform/device/UnixListener.h"
#include "platform/errors/DebugLine.h"
#include "platform/trace/TraceBus.h"
#include "platform/trace/TraceEventLine.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Morvane::Platform::Trace {

struct TraceBusServer::State {
    LogSink log;
    Device::UnixListener listener;
    std::thread acceptor;
    std::mutex mutex;
    std::vector<int> connections;
    std::vector<std::thread> workers;
    bool stopping = false;

    // Runs on the acceptor and on workers, without the mutex, so a sink must bear concurrent
    // calls. A sink must not call Stop, which would then join the very thread it runs on.
    void Log(const std::string& line) const
    {
        if (log)
            log(line);
        else
            WriteDebugLine(line);
    }

    void Serve(int socket)
    {
        std::vector<char> buffer(kTraceBusMaxMessage);
        for (;;) {
            // MSG_TRUNC makes recv answer the full length of the message even when the buffer held
            // less: 300000 for a message of 300000 bytes against a buffer of 262144, which is how
            // an oversized one is noticed below.
            const ssize_t received = ::recv(socket, buffer.data(), buffer.size(), MSG_TRUNC);
            if (received <= 0) break;
            std::uint32_t status = 0;
            std::string reason;
            TraceEvent event;
            if (static_cast<std::size_t>(received) > buffer.size()) {
                reason = "the message is longer than " + std::to_string(kTraceBusMaxMessage) + " bytes";
            } else if (ParseTraceEventLine(std::string_view(buffer.data(), static_cast<std::size_t>(received)), event,
                                           reason)) {
                if (PublishEvent(event) == 0) {
                    Log("Trace bus: no running session takes event " + std::to_string(event.header.EventDescriptor.Id) +
                        " of provider " + FormatTraceGuid(event.header.ProviderId));
                    status = kTraceInstanceNotFound;
                }
            }
            // A non-empty reason marks a refusal; an event that merely found no session leaves it
            // empty and keeps its own status.
            if (!reason.empty()) {
                Log("Trace bus: refused an event from a peer: " + reason);
                status = kTraceInvalidParameter;
            }
            // Without MSG_NOSIGNAL, a peer that left before its answer would raise SIGPIPE, whose
            // default action ends the process.
            if (::send(socket, &status, sizeof(status), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(status))) break;
        }
    }

    bool Accept(int socket)
    {
        const auto peer = Device::PeerOf(socket);
        if (!peer || (peer->uid != 0 && peer->uid != ::geteuid())) {
            Log("Trace bus: refused a peer of user " + (peer ? std::to_string(peer->uid) : std::string("unknown")));
            ::close(socket);
            return true;
        }
        std::lock_guard lock(mutex);
        if (stopping) {
            ::close(socket);
            return false;
        }
        connections.push_back(socket);
        workers.emplace_back([this, socket] { Serve(socket); });
        return true;
    }
};

TraceBusServer::TraceBusServer(LogSink log) : state_(std::make_unique<State>())
{
    state_->log = std::move(log);
}

TraceBusServer::~TraceBusServer()
{
    Stop();
}

std::uint32_t TraceBusServer::Start()
{
    if (state_->acceptor.joinable()) return 0;
    if (const std::uint32_t status = Device::PrepareRunFolder(); status != 0) return status;
    Device::UnixListener opened;
    const std::uint32_t status =
        Device::OpenUnixListener(Device::EndpointPath(kTraceBusEndpoint), SOCK_SEQPACKET, 0600, 16, opened);
    if (status != 0) return status;
    // Stored only after the open succeeded, so a failed Start leaves the state as it was and can
    // be repeated.
    state_->listener = opened;
    state_->stopping = false;
    State* state = state_.get();
    state_->acceptor = std::thread([state] {
        Device::AcceptUntilWoken(state->listener.listener, state->listener.wakeup,
                                 [state](int socket) { return state->Accept(socket); });
    });
    return 0;
}

void TraceBusServer::Stop()
{
    if (!state_->acceptor.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->listener.wakeup, &one, sizeof(one));
    // The acceptor goes first: once it is joined, no further socket or worker can be added to the
    // lists.
    state_->acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        // Shutdown wakes workers blocked in recv but keeps the descriptors open. They are closed
        // only after the joins, since a number freed earlier could be reused while a worker still
        // reads from it.
        for (int socket : state_->connections) ::shutdown(socket, SHUT_RDWR);
        workers.swap(state_->workers);
    }
    for (std::thread& worker : workers) worker.join();
    std::lock_guard lock(state_->mutex);
    for (int socket : state_->connections) ::close(socket);
    state_->connections.clear();
    ::close(state_->listener.listener);
    ::close(state_->listener.wakeup);
    std::error_code ignored;
    std::filesystem::remove(Device::EndpointPath(kTraceBusEndpoint), ignored);
    state_->listener = {};
}

}  // namespace Morvane::Platform::Trace
