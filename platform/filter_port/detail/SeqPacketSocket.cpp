/*
 * Thin wrappers over Unix sequenced-packet sockets, where one send is one record and one receive
 * takes one record. Sending and receiving gather or scatter a record over several pieces, and the
 * single-buffer forms build on those. Calls interrupted by a signal are repeated, and errors come
 * back as errno values.
 */
#include "platform/filter_port/detail/SeqPacketSocket.h"

#include <cerrno>
#include <cstring>
#include <sys/time.h>
#include <sys/uio.h>

namespace Morvane::Platform::FilterPort::Detail {

int OpenSeqPacketSocket()
{
    return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
}

// The path must fit with its terminating zero: where sun_path has 108 bytes, a path of 107 is
// accepted and one of 108 refused.
bool SocketAddressOf(const std::filesystem::path& path, sockaddr_un& address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    const std::string& native = path.native();
    if (native.empty() || native.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
    return true;
}

// A blocking receive that runs into this limit fails with EAGAIN, which readers take as nothing
// received yet; 0 seconds means no limit.
void SetReceiveTimeout(int socket, int seconds)
{
    timeval timeout{};
    timeout.tv_sec = seconds;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

int SendPieces(int socket, std::span<const iovec> pieces)
{
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces.data());
    message.msg_iovlen = pieces.size();
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into the error EPIPE instead of a SIGPIPE that could
        // end the process.
        if (::sendmsg(socket, &message, MSG_NOSIGNAL) >= 0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

int SendRecord(int socket, std::span<const std::byte> first, std::span<const std::byte> second)
{
    const iovec parts[2] = {
        {const_cast<std::byte*>(first.data()), first.size()},
        {const_cast<std::byte*>(second.data()), second.size()},
    };
    return SendPieces(socket, std::span(parts, second.empty() ? 1 : 2));
}

ssize_t ReceivePieces(int socket, std::span<const iovec> pieces, int& error, int flags)
{
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces.data());
    message.msg_iovlen = pieces.size();
    for (;;) {
        // With MSG_TRUNC the result is the record's real length even when the pieces are too
        // small, so callers must compare it with their space before using the bytes.
        const ssize_t received = ::recvmsg(socket, &message, MSG_TRUNC | flags);
        if (received >= 0) {
            error = 0;
            return received;
        }
        if (errno != EINTR) {
            error = errno;
            return -1;
        }
    }
}

ssize_t ReceiveRecord(int socket, std::span<std::byte> buffer, int& error, int flags)
{
    const iovec whole{buffer.data(), buffer.size()};
    return ReceivePieces(socket, std::span(&whole, 1), error, flags);
}

}  // namespace Morvane::Platform::FilterPort::Detail
