/*
 * Carries control messages over Unix sockets that keep packet boundaries, one message to a packet.
 * Listen binds the socket file, AcceptTrusted takes connections from it, and
 * ConnectToControlEndpoint makes the calling side; the last two compare the peer's user before
 * they hand out a descriptor. SendControlMessage and ReceiveControlMessage work on a connected
 * descriptor and leave the byte layout to EncodeControlMessage and DecodeControlMessage. A
 * listener owns its socket and the socket file together, so Close drops both.
 */
#include "platform/scm/ControlEndpoint.h"

#include "platform/errors/Win32Error.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Morvane::Platform::Scm {

namespace {

bool MakeAddress(const std::filesystem::path& path, sockaddr_un& address) noexcept
{
    const std::string& text = path.native();
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The size must stay below that of sun_path to leave room for the NUL: with the 108 bytes
    // Linux has there, 107 is the longest path. An empty path is refused because a leading NUL
    // would not name a file.
    if (text.empty() || text.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

int NewSocket() noexcept
{
    // SOCK_SEQPACKET keeps message boundaries, so one send is matched by one recv. SOCK_CLOEXEC
    // keeps the descriptor out of programs this process starts.
    return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
}

}  // namespace

bool IsTrustedPeer(int fd) noexcept
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel recorded these credentials when the connection was set up, so a later change of
    // user on the other side does not show here.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return false;
    }
    return credentials.uid == 0 || credentials.uid == ::geteuid();
}

bool SendControlMessage(int fd, const ControlMessage& message) noexcept
{
    try {
        const auto bytes = EncodeControlMessage(message);
        for (;;) {
            // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE would by
            // default end the process.
            const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            return sent == static_cast<ssize_t>(bytes.size());
        }
    } catch (...) {
        // Encoding allocates memory and may throw, which must not leave a noexcept function.
        return false;
    }
}

std::optional<ControlMessage> ReceiveControlMessage(int fd, int timeoutMs)
{
    pollfd waiting{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&waiting, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        break;
    }
    std::vector<std::uint8_t> buffer(MaxControlMessageSize);
    ssize_t received = 0;
    do {
        // With MSG_TRUNC recv returns the packet's real length even if it did not fit. A packet of
        // 70000 bytes is thus seen to exceed the 65536-byte buffer and is dropped instead of being
        // decoded cut short.
        received = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    // Zero means that the peer has closed the connection.
    if (received <= 0 || static_cast<std::size_t>(received) > buffer.size()) {
        return std::nullopt;
    }
    return DecodeControlMessage(std::span(buffer.data(), static_cast<std::size_t>(received)));
}

ControlListener& ControlListener::operator=(ControlListener&& other) noexcept
{
    if (this != &other) {
        // The endpoint held so far goes first, together with its socket file; overwriting path_
        // before that would lose the name to unlink.
        Close();
        socket_ = std::move(other.socket_);
        path_ = std::move(other.path_);
        // A moved-from path has unspecified contents, so it is emptied explicitly.
        other.path_.clear();
    }
    return *this;
}

ControlListener::~ControlListener()
{
    Close();
}

std::uint32_t ControlListener::Listen(const std::filesystem::path& path)
{
    Close();
    sockaddr_un address{};
    if (!MakeAddress(path, address)) {
        return Error::FilenameExceedRange;
    }
    std::error_code error;
    // The result is not looked at here: if the folder is still missing, bind fails below and
    // reports it.
    std::filesystem::create_directories(path.parent_path(), error);

    // lstat does not follow a symbolic link, so a link at the path counts as something other than
    // a socket and is left in place.
    struct stat existing{};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            return Error::AccessDenied;
        }
        std::uint32_t connectError = 0;
        // A successful connection shows that a service still listens here, so its socket file must
        // stay.
        if (ConnectToControlEndpoint(path, connectError).Valid()) {
            return Error::ServiceAlreadyRunning;
        }
        ::unlink(path.c_str());
    }

    FileDescriptor socket(NewSocket());
    if (!socket.Valid()) {
        return Error::NotEnoughMemory;
    }
    // Another process may have created the file since the lstat above; bind then fails with
    // EADDRINUSE and does not replace it.
    if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return errno == EADDRINUSE ? Error::ServiceAlreadyRunning : Error::AccessDenied;
    }
    // Peers are checked on accept as well, so the moment before the mode is narrowed opens nothing.
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(socket.Get(), 16) != 0) {
        ::unlink(path.c_str());
        return Error::AccessDenied;
    }
    // The members are set only after every step has succeeded, so a failed Listen leaves the
    // listener closed and without a path to unlink.
    socket_ = std::move(socket);
    path_ = path;
    return Error::Success;
}

FileDescriptor ControlListener::AcceptTrusted() noexcept
{
    FileDescriptor connection(::accept4(socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.Valid()) {
        return {};
    }
    // Replies are small and sent at once; the connection itself blocks.
    const int flags = ::fcntl(connection.Get(), F_GETFL);
    ::fcntl(connection.Get(), F_SETFL, flags & ~O_NONBLOCK);
    if (!IsTrustedPeer(connection.Get())) {
        return {};
    }
    return connection;
}

void ControlListener::Close() noexcept
{
    // The file is unlinked only while a socket is held, so a listener that never bound, or was
    // closed before, removes nothing.
    if (socket_.Valid()) {
        socket_.Reset();
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    path_.clear();
}

FileDescriptor ConnectToControlEndpoint(const std::filesystem::path& path, std::uint32_t& error)
{
    error = Error::Success;
    sockaddr_un address{};
    if (!MakeAddress(path, address)) {
        error = Error::FilenameExceedRange;
        return {};
    }
    FileDescriptor socket(NewSocket());
    if (!socket.Valid()) {
        error = Error::NotEnoughMemory;
        return {};
    }
    int result = 0;
    do {
        result = ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // A missing file and a refused connection both come out as ServiceNotActive; only a denied
        // permission is told apart.
        error = errno == EACCES || errno == EPERM ? Error::AccessDenied : Error::ServiceNotActive;
        return {};
    }
    // Only a service of root or of this user may answer for a service.
    if (!IsTrustedPeer(socket.Get())) {
        error = Error::AccessDenied;
        return {};
    }
    return socket;
}

}  // namespace Morvane::Platform::Scm
