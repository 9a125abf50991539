#pragma once

// Where a control device lives: the device path "\\.\Global\NAME" names the socket
// <machine root>/run/NAME. Names are letters, digits, '_', '-' and '.', not starting with '.',
// at most 64 characters.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace Morvane::Platform::Device {

inline constexpr std::string_view kGlobalDevicePrefix = "\\\\.\\Global\\";

bool IsValidEndpointName(std::string_view name) noexcept;

// The control name of a device path, or nothing when the path is not of that form.
std::optional<std::string> EndpointNameOf(std::string_view devicePath);

std::filesystem::path EndpointPath(std::string_view name);

// The user of the process on the other end of a connected Unix socket.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
std::optional<PeerCredentials> PeerOf(int socket);

// Connects a SOCK_SEQPACKET socket to the endpoint of the name and checks that its server runs as
// this user or root. The socket (close-on-exec), or -1 with the status: 2 when nobody serves the
// endpoint, 5 for a server of another user, or the error of the run folder or the connection.
int ConnectEndpoint(std::string_view name, std::uint32_t& status);

}  // namespace Morvane::Platform::Device
