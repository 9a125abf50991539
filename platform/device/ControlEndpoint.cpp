/*
 * Turns device paths into socket paths in the run folder and connects to them. A client takes the
 * name out of the device path, checks it and passes it to ConnectEndpoint, which also checks who
 * serves the other end; the server uses the same name rule, path and PeerOf.
 */
#include "platform/device/ControlEndpoint.h"

#include "platform/device/RunFolder.h"

#include "platform/errors/Win32Error.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Morvane::Platform::Device {

bool IsValidEndpointName(std::string_view name) noexcept
{
    // Without a leading '.' and, by the check below, without '/', a name cannot be ".." or lead
    // out of the run folder.
    if (name.empty() || name.size() > 64 || name.front() == '.') {
        return false;
    }
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-' || c == '.';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> EndpointNameOf(std::string_view devicePath)
{
    if (!devicePath.starts_with(kGlobalDevicePrefix)) {
        return std::nullopt;
    }
    // Not checked here: a path that is only the prefix gives an empty name, which
    // IsValidEndpointName refuses.
    return std::string(devicePath.substr(kGlobalDevicePrefix.size()));
}

std::filesystem::path EndpointPath(std::string_view name)
{
    return RunFolder() / std::string(name);
}

std::optional<PeerCredentials> PeerOf(int socket)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

int ConnectEndpoint(std::string_view name, std::uint32_t& status)
{
    status = CheckRunFolder();
    // Without a run folder no device can be served, so this counts as a missing device.
    if (status == Error::PathNotFound) {
        status = Error::FileNotFound;
    }
    if (status != Error::Success) {
        return -1;
    }
    const std::string path = EndpointPath(name).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null must fit too: with the 108 bytes Linux has here, 107 characters are the
    // longest path.
    if (path.size() >= sizeof(address.sun_path)) {
        status = Error::FilenameExceedRange;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        status = Win32ErrorFromErrno(errno);
        return -1;
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // Kept first, because close may change errno.
        const int error = errno;
        ::close(socket);
        // No endpoint, or a stale one that nobody serves: the device does not exist.
        status = error == ENOENT || error == ECONNREFUSED || error == ENOTSOCK ? Error::FileNotFound
                                                                              : Win32ErrorFromErrno(error);
        return -1;
    }
    const auto peer = PeerOf(socket);
    // Checked before the socket is handed out, so no request reaches a server of another user.
    // Root is accepted as well.
    if (!peer || (peer->uid != 0 && peer->uid != ::geteuid())) {
        ::close(socket);
        status = Error::AccessDenied;
        return -1;
    }
    status = Error::Success;
    return socket;
}

}  // namespace Morvane::Platform::Device
