#pragma once

// A listening Unix socket at a path of the run folder, and the loop that accepts its
// connections until an eventfd is written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sys/types.h>

namespace Morvane::Platform::Device {

struct UnixListener {
    int listener = -1;
    int wakeup = -1;  // eventfd: writing to it ends AcceptUntilWoken
};

// Binds a socket of the type (SOCK_STREAM or SOCK_SEQPACKET) at the path, gives the socket
// file the mode and listens with the backlog. A stale endpoint is replaced; one a server still
// answers on, or a file that is not an endpoint, is left alone (AlreadyExists). Success or the
// Windows error code; on failure nothing stays open and `opened` is untouched.
std::uint32_t OpenUnixListener(const std::filesystem::path& path, int socketType, mode_t mode, int backlog,
                               UnixListener& opened);

// Hands each accepted socket (close-on-exec) to `accepted`, which owns it from then on, until
// the wakeup is written, polling fails or `accepted` answers false. While no descriptor is free
// (EMFILE, ENFILE) a connection waits in the backlog, and the loop tries again every 50 ms.
void AcceptUntilWoken(int listener, int wakeup, const std::function<bool(int socket)>& accepted);

}  // namespace Morvane::Platform::Device
