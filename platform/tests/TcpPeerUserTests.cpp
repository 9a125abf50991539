/*
 * Checks that TcpPeerUser names the user id owning the other end of a TCP connection, and names
 * nobody where that can't be told. A Listener gives a loopback server socket; its Connect makes
 * both ends inside this process, so the expected user is the test's own. For a foreign user a
 * forked child drops to user 65534 and connects to the same Listener, while the parent accepts and
 * asks. Those tests need root, and they depend on the order of steps between parent and child,
 * held by a pipe or by waitpid.
 */
#include "platform/net/TcpPeerUser.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace Morvane::Platform::Net::TcpPeerUserTests {
namespace {

// A listening socket on a loopback address and a free port.
class Listener {
public:
    // Binds to port 0, so the kernel picks a free port, then reads it back with getsockname. The
    // initialiser list relies on family_ being declared before fd_.
    explicit Listener(int family)
        : family_(family), fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_storage address = Loopback(0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(fd_, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        // Kept in network byte order exactly as the kernel gave it; Loopback puts it back
        // unconverted, so no htons belongs in either place.
        port_ = family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                  : reinterpret_cast<sockaddr_in6&>(address).sin6_port;
    }
    ~Listener() { ::close(fd_); }

    // A connected client socket (made by this process) and the server's end of it.
    std::pair<int, int> Connect() const
    {
        const int client = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address = Loopback(port_);
        // The kernel completes the connection through the listen backlog, so this blocking connect
        // returns before accept4 is called and one thread can make both ends.
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        return {client, ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)};
    }
    int Accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    sockaddr_storage Loopback(in_port_t port) const
    {
        // Zeroed, so the fields not set below, such as the IPv6 scope and flow information, are 0.
        sockaddr_storage address{};
        if (family_ == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            in.sin_port = port;
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            in6.sin6_port = port;
        }
        return address;
    }
    in_port_t Port() const { return port_; }

private:
    int family_;
    int fd_;
    in_port_t port_ = 0;
};

TEST(TcpPeerUser, NamesTheUserOfTheOtherEndOverBothFamilies)
{
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        Listener listener(family);
        const auto [client, server] = listener.Connect();
        // Asked from both ends: the peer of the server socket is the client and the reverse, and
        // this process owns both.
        EXPECT_EQ(TcpPeerUser(server), ::geteuid());
        EXPECT_EQ(TcpPeerUser(client), ::geteuid());
        ::close(client);
        ::close(server);
    }
}

TEST(TcpPeerUser, GivesNothingForWhatIsNoConnectedTcpSocket)
{
    Listener listener(AF_INET);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Three ways to have no TCP peer: a connected stream of another family, a TCP socket without a
    // connection, and a descriptor that is not open.
    for (const int fd : {pair[0], unconnected, -1}) {
        EXPECT_EQ(TcpPeerUser(fd), std::nullopt) << fd;
    }
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(unconnected);
}

// In a forked child: becomes user 65534 and connects to the listener; the child exits when it
// cannot.
int ConnectAsUser65534(Listener& listener)
{
    // The group goes first: after setuid has given up root, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
        _exit(2);
    }
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage address = listener.Loopback(listener.Port());
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        _exit(3);
    }
    return client;
}

TEST(TcpPeerUser, NamesAnotherUsersProcess)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    Listener listener(AF_INET);
    // No byte is ever sent through this pipe. The child's read returns at end of file, once the
    // parent closes the last write end, which is why the child must close its own copy first.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[1]);
        (void)ConnectAsUser65534(listener);  // open until the child exits
        char byte = 0;
        (void)!::read(ready[0], &byte, 1);  // stays connected until the parent has asked
        // _exit ends the child without running the exit handlers and stream flushes it inherited
        // from the test program.
        _exit(0);
    }
    const int server = listener.Accept();
    EXPECT_EQ(TcpPeerUser(server), 65534u);
    ::close(ready[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(server);
    ::close(ready[0]);
}

// Another user's client that has closed its end before it is asked about (its request sent, say)
// names nobody: the kernel keeps its closed socket with the owner uid 0, which is not root's.
TEST(TcpPeerUser, NamesNobodyForAnEndItsOwnerHasClosed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    Listener listener(AF_INET);
    const pid_t child = ::fork();
    if (child == 0) {
        const int client = ConnectAsUser65534(listener);
        (void)!::write(client, "GET / HTTP/1.1\r\n\r\n", 18);
        ::close(client);
        _exit(0);
    }
    // Waiting before accepting ensures that the child has closed its socket by the time the peer
    // is asked for. The finished connection stays in the listen backlog meanwhile, so it can still
    // be accepted.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const int server = listener.Accept();
    EXPECT_EQ(TcpPeerUser(server), std::nullopt);
    ::close(server);
}

}  // namespace
}  // namespace Morvane::Platform::Net::TcpPeerUserTests
