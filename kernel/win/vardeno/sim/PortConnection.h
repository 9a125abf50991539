#pragma once

// A session's connection to the communication port, as the port admitted it. The library names
// the connection in its connect context: its process id and a connection id unique in that
// process. Both together name the connection in the stand-in.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <sys/types.h>

namespace Morvane::Platform::DriverSim {

// "\VardenoServer" followed by the build number.
inline constexpr wchar_t kCommunicationPortName[] = L"\\VardenoServer10061";

struct ConnectionKey {
    std::uint64_t processId = 0;
    std::uint64_t connectionId = 0;

    auto operator<=>(const ConnectionKey&) const = default;
};

// The key of a connection made by this process (a library loaded into a test).
ConnectionKey LocalConnection(std::uint64_t connectionId);

// The key a connect context names, or nothing when it is not exactly a ConnectionContext with
// its magic.
std::optional<ConnectionKey> ReadConnectionContext(std::span<const std::byte> context);

struct PortConnection {
    ConnectionKey key;
    pid_t peerPid = 0;  // the connecting process as the socket reports it
    uid_t peerUid = 0;
};

}  // namespace Morvane::Platform::DriverSim
