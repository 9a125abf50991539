/*
 * Finds the owner of a local TCP connection's other end by asking the kernel over a netlink
 * socket. TcpPeerUser reads both endpoints of the given descriptor, swaps them to describe the
 * peer's socket, sends one request and takes the user id from the first message of the answer. Any
 * step that fails gives an empty result, so a caller can't tell an error from a peer that was not
 * found.
 */
#include "platform/net/TcpPeerUser.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Morvane::Platform::Net {
namespace {

// Copies one endpoint into the kernel's socket id form (address words and port in network order).
bool ToDiagEndpoint(const sockaddr_storage& address, std::uint8_t family, __be32 (&words)[4], __be16& port)
{
    // Both endpoints have to be of the one family named in the request, as the kernel reads the
    // address words by it.
    if (address.ss_family != family) {
        return false;
    }
    if (family == AF_INET) {
        // An IPv4 address fills only the first of the four words; the others keep the zeros of the
        // caller's zero-initialised message.
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(&words[0], &in.sin_addr, sizeof in.sin_addr);
        port = in.sin_port;
        return true;
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(words, &in6.sin6_addr, sizeof in6.sin6_addr);
    port = in6.sin6_port;
    return true;
}

// Owns one descriptor and closes it on every way out of the scope. Copying is deleted because two
// owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::uint32_t> TcpPeerUser(int socketDescriptor)
{
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localLength = sizeof local;
    socklen_t remoteLength = sizeof remote;
    // getpeername fails on a socket that is not connected, so such a descriptor ends here.
    if (::getsockname(socketDescriptor, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(socketDescriptor, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
        return std::nullopt;
    }
    const auto family = static_cast<std::uint8_t>(local.ss_family);
    if (family != AF_INET && family != AF_INET6) {
        return std::nullopt;
    }

    // Netlink expects the request right behind its header, so both go out as one block. The braces
    // zero it, which leaves fields not set below, such as the interface index, at 0.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag this asks for the one socket that matches the id, not for a list.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // A bit set for every TCP state, so the request itself rules none out.
    message.request.idiag_states = ~0u;
    // The other end's socket: its source is our remote endpoint, its destination our local one.
    auto& id = message.request.id;
    if (!ToDiagEndpoint(remote, family, id.idiag_src, id.idiag_sport) ||
        !ToDiagEndpoint(local, family, id.idiag_dst, id.idiag_dport)) {
        return std::nullopt;
    }
    // The peer socket's cookie is not known here; this value tells the kernel to match by
    // addresses and ports alone.
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const Descriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0) {
        return std::nullopt;
    }
    sockaddr_nl kernel{};
    // The port id stays 0, which is the kernel's own netlink address.
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    // The buffer is read through nlmsghdr pointers below, so it needs that type's alignment.
    alignas(nlmsghdr) char answer[8192];
    ssize_t length = 0;
    // A signal can interrupt the wait before anything has arrived; only that case is tried again.
    do {
        length = ::recv(netlink.get(), answer, sizeof answer, 0);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) {
        return std::nullopt;
    }
    // NLMSG_OK checks that the header and the length it claims fit in the bytes received. Every
    // path through the body returns, so the first message decides.
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, static_cast<unsigned>(length));
         header = NLMSG_NEXT(header, length)) {
        // The length is checked before the payload is read as an inet_diag_msg, so a short message
        // is never read past its end.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return std::nullopt;  // NLMSG_ERROR: no such socket
        }
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (found->idiag_inode == 0) {
            // Closed by its owner (FIN-WAIT, TIME-WAIT): no process holds it, and the kernel
            // gives such a socket the uid 0, which would name any user's closed end root.
            return std::nullopt;
        }
        return found->idiag_uid;
    }
    return std::nullopt;
}

}  // namespace Morvane::Platform::Net
