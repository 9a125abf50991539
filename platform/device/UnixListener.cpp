#include "platform/device/UnixListener.h"

#include "platform/errors/Win32Error.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Morvane::Platform::Device {

namespace {

// How long the accept loop waits before it accepts again when no descriptor was free.
constexpr int kAcceptPauseMs = 50;

bool FillAddress(const std::string& path, sockaddr_un& address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether a server answers on the endpoint.
bool IsServed(const sockaddr_un& address, int socketType)
{
    const int probe = ::socket(AF_UNIX, socketType | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const bool served = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    return served;
}

}  // namespace

std::uint32_t OpenUnixListener(const std::filesystem::path& path, int socketType, mode_t mode, int backlog,
                               UnixListener& opened)
{
    sockaddr_un address;
    if (!FillAddress(path.string(), address)) {
        return Error::FilenameExceedRange;
    }
    // Replace a stale endpoint, never another server's or a file that is not an endpoint.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode) || IsServed(address, socketType)) {
            return Error::AlreadyExists;
        }
        ::unlink(path.c_str());
    }

    const int listener = ::socket(AF_UNIX, socketType | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return Win32ErrorFromErrno(errno);
    }
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), mode) != 0 || ::listen(listener, backlog) != 0) {
        const int error = errno;
        ::close(listener);
        ::unlink(path.c_str());
        return Win32ErrorFromErrno(error);
    }
    const int wakeup = ::eventfd(0, EFD_CLOEXEC);
    if (wakeup < 0) {
        const int error = errno;
        ::close(listener);
        ::unlink(path.c_str());
        return Win32ErrorFromErrno(error);
    }
    opened = UnixListener{listener, wakeup};
    return Error::Success;
}

void AcceptUntilWoken(int listener, int wakeup, const std::function<bool(int socket)>& accepted)
{
    for (;;) {
        pollfd waits[2] = {{listener, POLLIN, 0}, {wakeup, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (waits[1].revents != 0) {
            return;
        }
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // No descriptor (or memory) for it: the connection waits in the backlog, and the
                // listener, which stays readable, is not polled again at once.
                pollfd wake{wakeup, POLLIN, 0};
                if (::poll(&wake, 1, kAcceptPauseMs) > 0) {
                    return;
                }
            }
            continue;
        }
        if (!accepted(socket)) {
            return;
        }
    }
}

}  // namespace Morvane::Platform::Device
