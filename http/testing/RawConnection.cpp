/*
 * Sends raw bytes over a blocking IPv4 socket and cuts the incoming stream into responses. Fill
 * appends whatever has arrived to pending_; ReadResponse and ReadToEnd take from there, so bytes
 * past the end of one response stay for the next call. A failed send or read is reported by the
 * return value, not by an exception.
 */
#include "http/testing/RawConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace Morvane::Testing {
namespace {

// Bounds one poll, not a whole read: ReadToEnd may take longer while bytes keep coming.
constexpr int kSafetyLimitMs = 60'000;

std::size_t ContentLength(std::string_view head)
{
    std::string lower(head);
    for (char& c : lower) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) {
        return 0;
    }
    // 17 is the length of the searched text: 2 for the line break, 14 for the name, 1 for the
    // colon. strtoull skips the blank that follows.
    return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

RawConnection::RawConnection() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    if (fd_ < 0) {
        throw std::runtime_error("socket failed");
    }
}

RawConnection::RawConnection(std::uint16_t port) : RawConnection()
{
    if (!Connect(port)) {
        ::close(fd_);
        throw std::runtime_error("connect failed");
    }
}

bool RawConnection::Connect(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawConnection::~RawConnection()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool RawConnection::Send(std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer an error; without it SIGPIPE would end the
        // test process.
        const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void RawConnection::FinishSending()
{
    ::shutdown(fd_, SHUT_WR);
}

void RawConnection::Reset()
{
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    // Keeps the destructor from closing the number again, which may belong to another descriptor
    // by then.
    fd_ = -1;
}

bool RawConnection::Fill()
{
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, kSafetyLimitMs) <= 0) {
        return false;
    }
    char chunk[65536];
    const auto received = ::recv(fd_, chunk, sizeof chunk, 0);
    if (received <= 0) {
        return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(received));
    return true;
}

std::optional<std::string> RawConnection::ReadResponse()
{
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill()) {
            return std::nullopt;
        }
    }
    // With 40 bytes before the blank line and a Content-Length of 5, total is 40 + 4 + 5 = 49.
    const std::size_t total = headEnd + 4 + ContentLength(std::string_view(pending_).substr(0, headEnd + 2));
    while (pending_.size() < total) {
        if (!Fill()) {
            return std::nullopt;
        }
    }
    std::string response = pending_.substr(0, total);
    pending_.erase(0, total);
    return response;
}

std::string RawConnection::ReadToEnd()
{
    while (Fill()) {
    }
    std::string all;
    all.swap(pending_);
    return all;
}

bool RawConnection::ReadsEndOfStream()
{
    // Bytes left over from an earlier read count as data before the end.
    if (!pending_.empty()) {
        return false;
    }
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, kSafetyLimitMs) <= 0) {
        return false;
    }
    char byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
}

}  // namespace Morvane::Testing
