#pragma once

// The sockets that carry control messages: the listening endpoint of a running service under
// run/ (mode 0600, peers checked with SO_PEERCRED) and the calls both sides use to exchange one
// message at a time.

#include "platform/fs/FileDescriptor.h"
#include "platform/scm/ControlMessages.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace Morvane::Platform::Scm {

// True when the peer of a connected Unix socket runs as root or as the user of this process.
bool IsTrustedPeer(int fd) noexcept;

// Sends one message as one datagram. False when the peer has gone or the send failed.
bool SendControlMessage(int fd, const ControlMessage& message) noexcept;

// Waits up to timeoutMs (negative: without limit) for one message. Nothing on time-out, on a
// closed peer, or on a datagram that is not a well-formed message.
std::optional<ControlMessage> ReceiveControlMessage(int fd, int timeoutMs);

// The listening endpoint of one service. The socket file is removed when the endpoint goes.
class ControlListener {
public:
    ControlListener() = default;
    ControlListener(ControlListener&& other) noexcept = default;
    ControlListener& operator=(ControlListener&& other) noexcept;
    ~ControlListener();

    // Binds the endpoint at the path (mode 0600), replacing a stale socket file that nobody
    // listens on. 0, or a Win32 error code: 1056 when a live service listens there already,
    // 206 when the path is too long for a socket address.
    std::uint32_t Listen(const std::filesystem::path& path);

    int Fd() const noexcept { return socket_.Get(); }

    // Accepts one waiting connection; an empty descriptor when none waits or the peer is not
    // trusted (that connection is closed at once).
    FileDescriptor AcceptTrusted() noexcept;

    void Close() noexcept;

private:
    FileDescriptor socket_;
    std::filesystem::path path_;
};

// Connects to a service's endpoint. The descriptor, or an empty one with the Win32 code in
// error: 1062 (the service is not active) when nothing listens at the path.
FileDescriptor ConnectToControlEndpoint(const std::filesystem::path& path, std::uint32_t& error);

}  // namespace Morvane::Platform::Scm
