/*
 * Serves one-line requests over a local stream socket. Start opens the listener and an acceptor
 * thread runs AcceptLoop, which gives every accepted client its own thread in Serve; that thread
 * reads a single line, runs the handler and shuts the socket down. mutex_ guards the client list
 * and the start and stop of the listener, while the handler runs without it. Stop must wake and
 * join the acceptor before it touches the clients, so that none can be added behind its back.
 */
#include "kernel/win/vardeno/sim/CommandEndpoint.h"

#include "platform/device/ControlEndpoint.h"
#include "platform/device/RunFolder.h"
#include "platform/device/UnixListener.h"
#include "platform/errors/Win32Error.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Morvane::Platform::DriverSim {

struct CommandEndpoint::Client {
    int socket = -1;
    std::thread thread;
    std::atomic<bool> finished{false};

    ~Client()
    {
        if (socket >= 0) {
            ::close(socket);
        }
    }
};

namespace {

bool SendAll(int socket, std::string_view text)
{
    // send may take only part of the text, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // vanished client into an error return instead of a SIGPIPE that would end the process.
    while (!text.empty()) {
        const ssize_t sent = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads up to the first end of line; nothing when the client closes first or sends too much.
std::optional<std::string> ReadRequestLine(int socket)
{
    std::string line;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        const std::string_view piece(buffer, static_cast<std::size_t>(got));
        const auto end = piece.find('\n');
        // Without an end of line, end is npos and substr takes the whole piece; bytes after the
        // first end of line are dropped. The limit is checked after each piece, so memory use
        // stays within one buffer of it.
        line.append(piece.substr(0, end));
        if (line.size() > kMaxConsoleRequest) {
            return std::nullopt;
        }
        if (end != std::string_view::npos) {
            return line;
        }
    }
}

}  // namespace

CommandEndpoint::~CommandEndpoint()
{
    Stop();
}

std::uint32_t CommandEndpoint::Start(Handler handler)
{
    std::lock_guard lock(mutex_);
    if (listener_ >= 0) {
        return Error::AlreadyExists;
    }
    if (const std::uint32_t status = Device::PrepareRunFolder(); status != Error::Success) {
        return status;
    }
    Device::UnixListener opened;
    if (const std::uint32_t status = Device::OpenUnixListener(ConsoleEndpointPath(), SOCK_STREAM, 0600, 16, opened);
        status != Error::Success) {
        return status;
    }
    listener_ = opened.listener;
    wakeup_ = opened.wakeup;
    handler_ = std::move(handler);
    // The thread starts last: AcceptLoop reads listener_ and wakeup_, and Serve reads handler_,
    // without the lock.
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return Error::Success;
}

void CommandEndpoint::Stop()
{
    std::list<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(mutex_);
        if (listener_ < 0) {
            return;
        }
        const std::uint64_t one = 1;
        (void)::write(wakeup_, &one, sizeof one);
    }
    // Joined without the lock, because the acceptor takes mutex_ to register a client and would
    // otherwise never finish. The descriptors are closed only afterwards, so it cannot use a
    // number that has been reused.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        ::close(listener_);
        ::close(wakeup_);
        listener_ = wakeup_ = -1;
        ::unlink(ConsoleEndpointPath().c_str());
        clients.swap(clients_);
        // A handler's next emit fails and a read in progress ends.
        for (const auto& client : clients) {
            ::shutdown(client->socket, SHUT_RDWR);
        }
    }
    // A handler must not call Stop, since this would join its own thread.
    for (const auto& client : clients) {
        client->thread.join();
    }
}

void CommandEndpoint::AcceptLoop()
{
    Device::AcceptUntilWoken(listener_, wakeup_, [this](int socket) {
        const auto peer = Device::PeerOf(socket);
        if (!peer || peer->uid != ::geteuid()) {
            ::close(socket);
            return true;
        }
        auto client = std::make_shared<Client>();
        client->socket = socket;
        std::lock_guard lock(mutex_);
        // Join the clients that have finished.
        clients_.remove_if([](const std::shared_ptr<Client>& done) {
            if (!done->finished) {
                return false;
            }
            done->thread.join();
            return true;
        });
        client->thread = std::thread([this, client] { Serve(client); });
        clients_.push_back(client);
        return true;
    });
}

void CommandEndpoint::Serve(const std::shared_ptr<Client>& client)
{
    if (const auto request = ReadRequestLine(client->socket)) {
        const Emit emit = [&client](std::string_view line) {
            std::string text(line);
            text += '\n';
            return SendAll(client->socket, text);
        };
        const Gone gone = [&client] {
            // POLLHUP: the client closed both directions, as its end does when it exits.
            pollfd peer{client->socket, 0, 0};
            return ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLHUP | POLLERR)) != 0;
        };
        // The handler answers its own failures; whatever escapes it ends this connection only.
        try {
            handler_(*request, emit, gone);
        } catch (...) {
        }
    }
    ::shutdown(client->socket, SHUT_RDWR);
    // Set last, so the join in AcceptLoop is short. The descriptor stays open until the client is
    // removed there or in Stop, which is why the shutdown above is what tells the peer that the
    // answer is complete.
    client->finished = true;
}

}  // namespace Morvane::Platform::DriverSim
