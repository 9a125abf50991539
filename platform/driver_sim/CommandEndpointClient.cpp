/*
 * Sends one request line over a local stream socket and passes each answer line to a callback
 * until the peer closes. The run folder and the socket's owner are checked before connecting. A
 * receive error can still be returned after some lines have reached the callback.
 */
#include "platform/driver_sim/CommandEndpointClient.h"

#include "platform/device/RunFolder.h"
#include "platform/device/ControlEndpoint.h"
#include "platform/errors/Win32Error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Morvane::Platform::DriverSim {

std::filesystem::path ConsoleEndpointPath()
{
    return Device::EndpointPath(kConsoleName);
}

std::uint32_t ExchangeWithConsole(std::string_view request, const std::function<void(std::string_view line)>& onLine)
{
    if (const std::uint32_t folder = Device::CheckRunFolder(); folder != Error::Success) {
        return folder == Error::AccessDenied ? Error::AccessDenied : Error::FileNotFound;
    }
    const std::string path = ConsoleEndpointPath().string();
    struct stat endpoint {};
    // lstat looks at the entry itself, so a symbolic link fails the socket test below even when it
    // points to a socket.
    if (::lstat(path.c_str(), &endpoint) != 0) {
        return Error::FileNotFound;
    }
    // Talk only to an endpoint of our own user: a scenario acts on the user's files.
    if (!S_ISSOCK(endpoint.st_mode) || endpoint.st_uid != ::geteuid()) {
        return Error::AccessDenied;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps room for the terminating zero that memcpy copies along.
    if (path.size() >= sizeof(address.sun_path)) {
        return Error::FilenameExceedRange;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return Win32ErrorFromErrno(errno);
    }
    // Closes the socket on every return below, error paths included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{socket};
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // A socket file without a listener refuses the connection, which is reported like a
        // missing endpoint.
        return errno == ECONNREFUSED || errno == ENOENT ? Error::FileNotFound : Win32ErrorFromErrno(errno);
    }
    std::string line(request);
    line += '\n';
    std::string_view rest(line);
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A short send is
        // continued from rest.
        const ssize_t sent = ::send(socket, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Win32ErrorFromErrno(errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return Win32ErrorFromErrno(errno);
        }
        if (got == 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            // The view points into pending and is gone after the erase, so the callback must copy
            // what it keeps. After "a\nb" it gets "a", and "b" waits for more bytes.
            onLine(std::string_view(pending).substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    // A last line without a newline is delivered too.
    if (!pending.empty()) {
        onLine(pending);
    }
    return Error::Success;
}

}  // namespace Morvane::Platform::DriverSim
