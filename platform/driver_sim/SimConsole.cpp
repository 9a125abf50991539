/*
 * Serves text requests on a Unix socket, one request line per connection, and streams the
 * handler's answer back line by line. Start binds the socket and launches an acceptor thread,
 * which gives each accepted client a thread of its own running Serve. mutex_ guards the listener
 * state and the client list, and an eventfd wakes the acceptor when it has to end. Stop ends the
 * acceptor first and the client threads after it, so that no client can be added while the rest
 * are being joined.
 */
#include "platform/driver_sim/SimConsole.h"

#include "platform/device/ControlEndpoint.h"
#include "platform/device/RunFolder.h"
#include "platform/errors/Win32Error.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Morvane::Platform::DriverSim {

// Shared by the client list and the client's own thread, so the socket stays open until both have
// let go of it. The thread must be joined before the last reference goes, because destroying a
// joinable std::thread ends the process.
struct SimConsole::Client {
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

bool FillAddress(const std::filesystem::path& path, sockaddr_un& address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // A path that exactly fills sun_path is refused too, because the terminating null needs a
    // place.
    if (text.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool IsServed(const sockaddr_un& address)
{
    // A socket file can outlive its server; connecting to it succeeds only while some process is
    // listening.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const bool served = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    return served;
}

bool SendAll(int socket, std::string_view text)
{
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE, which would by default end the process.
        const ssize_t sent = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // send may take just part of the text, so the loop goes on with what is left.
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
        // Without an end of line, end is npos and the whole piece is added; with one, the bytes
        // after it are dropped.
        line.append(piece.substr(0, end));
        if (end != std::string_view::npos) {
            return line;
        }
        if (line.size() > kMaxConsoleRequest) {
            return std::nullopt;
        }
    }
}

}  // namespace

std::filesystem::path ConsoleEndpointPath()
{
    return Device::EndpointPath(kConsoleName);
}

SimConsole::~SimConsole()
{
    Stop();
}

std::uint32_t SimConsole::Start(Handler handler)
{
    std::lock_guard lock(mutex_);
    if (listener_ >= 0) {
        return Error::AlreadyExists;
    }
    if (const std::uint32_t status = Device::PrepareRunFolder(); status != Error::Success) {
        return status;
    }
    const std::filesystem::path path = ConsoleEndpointPath();
    sockaddr_un address;
    if (!FillAddress(path, address)) {
        return Error::FilenameExceedRange;
    }
    struct stat existing {};
    // Only a socket that nobody answers on is removed. Another kind of file, a symbolic link
    // included as lstat does not follow it, or a live server makes the start fail.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode) || IsServed(address)) {
            return Error::AlreadyExists;
        }
        ::unlink(path.c_str());
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return Win32ErrorFromErrno(errno);
    }
    // The mode is narrowed to the owner between bind and listen, because clients cannot connect
    // until listen has been called.
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, 16) != 0) {
        // Saved at once, since close and unlink may overwrite errno.
        const int error = errno;
        ::close(listener);
        ::unlink(path.c_str());
        return Win32ErrorFromErrno(error);
    }
    wakeup_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeup_ < 0) {
        const int error = errno;
        ::close(listener);
        ::unlink(path.c_str());
        return Win32ErrorFromErrno(error);
    }
    // The listener and the handler must be in place before the thread starts, since the accept
    // loop uses them. A listener_ of zero or more also marks the console as running.
    listener_ = listener;
    handler_ = std::move(handler);
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return Error::Success;
}

void SimConsole::Stop()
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
    // Joined without holding mutex_: the acceptor may be waiting for that lock to register a
    // client, and holding it here would block both threads for good.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        ::close(listener_);
        ::close(wakeup_);
        listener_ = wakeup_ = -1;
        ::unlink(ConsoleEndpointPath().c_str());
        // Taking the list out lets the joins below run without the lock.
        clients.swap(clients_);
        // A handler's next emit fails and a read in progress ends.
        for (const auto& client : clients) {
            ::shutdown(client->socket, SHUT_RDWR);
        }
    }
    for (const auto& client : clients) {
        client->thread.join();
    }
}

void SimConsole::AcceptLoop()
{
    pollfd waits[2] = {{listener_, POLLIN, 0}, {wakeup_, POLLIN, 0}};
    for (;;) {
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at before the listener, so a stop wins over a connection that is waiting at the
        // same time.
        if (waits[1].revents != 0) {
            return;
        }
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        const auto peer = Device::PeerOf(socket);
        // Drops peers that run under another user, or whose identity cannot be read, before a byte
        // of theirs is handled.
        if (!peer || peer->uid != ::geteuid()) {
            ::close(socket);
            continue;
        }
        auto client = std::make_shared<Client>();
        client->socket = socket;
        std::lock_guard lock(mutex_);
        // Join the clients that have finished.
        clients_.remove_if([](const std::shared_ptr<Client>& done) {
            // finished is the last thing Serve sets, so joining such a client hardly waits;
            // clients still being served stay in the list.
            if (!done->finished) {
                return false;
            }
            done->thread.join();
            return true;
        });
        client->thread = std::thread([this, client] { Serve(client); });
        clients_.push_back(client);
    }
}

void SimConsole::Serve(const std::shared_ptr<Client>& client)
{
    if (const auto request = ReadRequestLine(client->socket)) {
        // A false result tells the handler that the line could not be sent, as when the client has
        // gone or Stop has shut the socket down.
        const Emit emit = [&client](std::string_view line) {
            std::string text(line);
            text += '\n';
            return SendAll(client->socket, text);
        };
        handler_(*request, emit);
    }
    ::shutdown(client->socket, SHUT_RDWR);
    // Set last, as it allows the acceptor to join this thread. The shutdown before it already
    // shows the client the end of the answer, while the descriptor itself closes later with the
    // Client.
    client->finished = true;
}

}  // namespace Morvane::Platform::DriverSim
