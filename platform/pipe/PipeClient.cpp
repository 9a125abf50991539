/*
 * Connects to a pipe's Unix stream socket and moves bytes over it, turning failures into Win32
 * codes. Open checks the name, then the two folders, then connects and checks who listens; only a
 * connection that passes all of this reaches socket_. The methods share that one descriptor, and
 * while it is -1 the transfer calls answer InvalidHandle. BytesAvailable returns at once, while
 * Read blocks until bytes or the end of the stream arrive.
 */
#include "platform/pipe/PipeClient.h"

#include "platform/device/RunFolder.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/OwnedFolder.h"
#include "platform/pipe/PipeName.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Morvane::Platform::Pipe {

namespace {

// A folder check's answer as the open's: an untrusted folder denies, anything else means the
// pipe is not there.
std::uint32_t FolderFailure(std::uint32_t check)
{
    return check == Error::AccessDenied ? Error::AccessDenied : Error::FileNotFound;
}

std::uint32_t ConnectFailure(int error)
{
    // A missing socket file (ENOENT), one that nobody listens on (ECONNREFUSED) and a path that
    // runs through a non-folder (ENOTDIR) all mean that no pipe is served there.
    switch (error) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
        return Error::FileNotFound;
    case EAGAIN:
        return Error::PipeBusy;
    default:
        return Win32ErrorFromErrno(error);
    }
}

}  // namespace

PipeClient::~PipeClient()
{
    Close();
}

std::uint32_t PipeClient::Open(std::string_view pipeName)
{
    // An earlier connection is dropped first, so a failed Open leaves the client closed, not on
    // the old pipe.
    Close();
    const std::optional<std::filesystem::path> path = PipeSocketPath(pipeName);
    if (!path) {
        return Error::InvalidName;
    }
    if (const std::uint32_t check = Device::CheckRunFolder(); check != Error::Success) {
        return FolderFailure(check);
    }
    if (const std::uint32_t check = Fs::CheckOwnedFolder(PipeFolder()); check != Error::Success) {
        return FolderFailure(check);
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string native = path->string();
    // sun_path must also hold the ending null: with its 108 bytes on Linux a path of 107 bytes
    // fits and one of 108 is refused.
    if (native.size() >= sizeof(address.sun_path)) {
        return Error::FilenameExceedRange;
    }
    std::memcpy(address.sun_path, native.c_str(), native.size() + 1);

    // Not blocking while connecting: a full listen queue answers EAGAIN (busy) at once.
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        return Win32ErrorFromErrno(errno);
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(socket);
        return ConnectFailure(error);
    }
    // Back to blocking once connected; otherwise Read would fail with EAGAIN while nothing has
    // arrived, and WriteAll when the send buffer is full.
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(socket);
        return Win32ErrorFromErrno(error);
    }
    const std::optional<Device::PeerCredentials> peer = Device::PeerOf(socket);
    // Checked before the caller can send a byte. Credentials that cannot be read count as a
    // refusal.
    if (!peer || (peer->uid != 0 && peer->uid != ::geteuid())) {
        ::close(socket);
        return Error::AccessDenied;
    }
    socket_ = socket;
    return Error::Success;
}

std::uint32_t PipeClient::WriteAll(std::string_view bytes)
{
    if (socket_ < 0) {
        return Error::InvalidHandle;
    }
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a closed peer into EPIPE instead of a SIGPIPE, which by default ends the process.
        const ssize_t written = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Win32ErrorFromErrno(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return Error::Success;
}

std::uint32_t PipeClient::BytesAvailable(std::size_t& count)
{
    count = 0;
    if (socket_ < 0) {
        return Error::InvalidHandle;
    }
    pollfd wait{socket_, POLLIN, 0};
    // Polled before the count is read, so bytes arriving between the two calls show up in pending.
    // The other way round they could give a readable socket with a count of 0, which is taken for
    // a closed server.
    if (::poll(&wait, 1, 0) < 0) {
        return Win32ErrorFromErrno(errno);
    }
    int pending = 0;
    if (::ioctl(socket_, FIONREAD, &pending) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    if (pending > 0) {
        count = static_cast<std::size_t>(pending);
        return Error::Success;
    }
    // Readable with nothing to read: the server has closed its end.
    if ((wait.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        return Error::BrokenPipe;
    }
    return Error::Success;
}

std::uint32_t PipeClient::Read(char* buffer, std::size_t size, std::size_t& received)
{
    received = 0;
    if (socket_ < 0) {
        return Error::InvalidHandle;
    }
    for (;;) {
        const ssize_t got = ::recv(socket_, buffer, size, 0);
        if (got >= 0) {
            received = static_cast<std::size_t>(got);
            return Error::Success;
        }
        if (errno != EINTR) {
            return Win32ErrorFromErrno(errno);
        }
    }
}

void PipeClient::Close()
{
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
}

std::optional<Device::PeerCredentials> PipeClient::Peer() const
{
    if (socket_ < 0) {
        return std::nullopt;
    }
    return Device::PeerOf(socket_);
}

}  // namespace Morvane::Platform::Pipe
