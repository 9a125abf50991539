#include "platform/device/ControlEndpoint.h"

#include "platform/device/RunFolder.h"

#include <sys/socket.h>

namespace Morvane::Platform::Device {

bool IsValidEndpointName(std::string_view name) noexcept
{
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

}  // namespace Morvane::Platform::Device
