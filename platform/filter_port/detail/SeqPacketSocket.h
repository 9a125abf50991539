#pragma once

// Internal: record I/O on SOCK_SEQPACKET Unix sockets, shared by both ends of a port.

#include <cstddef>
#include <filesystem>
#include <span>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

namespace Morvane::Platform::FilterPort::Detail {

// A close-on-exec SOCK_SEQPACKET Unix socket, or -1 with errno set.
int OpenSeqPacketSocket();

// The address of a socket path; false when the path does not fit.
bool SocketAddressOf(const std::filesystem::path& path, sockaddr_un& address);

// Bounds the waits of later receives (0: no bound).
void SetReceiveTimeout(int socket, int seconds);

// Sends the pieces, one after the other, as one record (no SIGPIPE); 0 or the errno value.
int SendPieces(int socket, std::span<const iovec> pieces);

// Sends the parts as one record (no SIGPIPE); 0 or the errno value.
int SendRecord(int socket, std::span<const std::byte> first, std::span<const std::byte> second = {});

// Receives one record, spread over the pieces in order. The record's full size (which may
// exceed the pieces: the rest is lost), 0 at the end of the stream, or -1 with the errno value
// in error. The flags are recvmsg's (MSG_DONTWAIT).
ssize_t ReceivePieces(int socket, std::span<const iovec> pieces, int& error, int flags = 0);

// Receives one record into the buffer. The record's full size (which may exceed the buffer:
// the rest is lost), 0 at the end of the stream, or -1 with the errno value in error. The flags
// are recv's (MSG_DONTWAIT).
ssize_t ReceiveRecord(int socket, std::span<std::byte> buffer, int& error, int flags = 0);

template <class T>
std::span<const std::byte> BytesOf(const T& value)
{
    return std::as_bytes(std::span<const T, 1>(&value, 1));
}

}  // namespace Morvane::Platform::FilterPort::Detail
