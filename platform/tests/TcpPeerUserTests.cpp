#include "platform/net/TcpPeerUser.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace Morvane::Platform::Net::TcpPeerUserTests {
namespace {

// A listening socket on a loopback address and a free port.
class Listener {
public:
    explicit Listener(int family)
        : family_(family), fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_storage address = Loopback(0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(fd_, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                  : reinterpret_cast<sockaddr_in6&>(address).sin6_port;
    }
    ~Listener() { ::close(fd_); }

    // A client socket (made by this process) connected to the listener, not accepted yet.
    int Dial() const
    {
        const int client = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address = Loopback(port_);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        return client;
    }
    // A connected client socket and the server's end of it.
    std::pair<int, int> Connect() const
    {
        const int client = Dial();
        return {client, Accept()};
    }
    int Accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    sockaddr_storage Loopback(in_port_t port) const
    {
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
        EXPECT_EQ(TcpPeerUser(server), ::geteuid());
        EXPECT_EQ(TcpPeerUser(client), ::geteuid());
        ::close(client);
        ::close(server);
    }
}

// Writes the bytes whole on a blocking socket.
bool WriteAll(int fd, const std::string& bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The user is named only while a process holds the other end: what is left of a socket closed by
// its process (after it wrote, before or after our accept, and whether our end has read or not)
// tells its user as 0, and that is nobody, not root.
TEST(TcpPeerUser, NamesTheOtherEndOnlyWhileItsProcessHoldsIt)
{
    const std::string request = "PUT /lists/excludes HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // Each case makes a connection over the listener, does to its client what the case says and
    // gives the server's end, with the client when it is still held (else -1).
    const struct {
        const char* name;
        bool named;
        std::pair<int, int> (*make)(const Listener&, const std::string&);
    } cases[] = {
        {"the other end open, having written", true,
         [](const Listener& listener, const std::string& bytes) {
             auto [client, server] = listener.Connect();
             EXPECT_TRUE(WriteAll(client, bytes));
             return std::pair{client, server};
         }},
        {"the other end done sending, its socket still held", true,
         [](const Listener& listener, const std::string& bytes) {
             auto [client, server] = listener.Connect();
             EXPECT_TRUE(WriteAll(client, bytes));
             ::shutdown(client, SHUT_WR);
             return std::pair{client, server};
         }},
        {"the other end closed after writing, ours unread", false,
         [](const Listener& listener, const std::string& bytes) {
             auto [client, server] = listener.Connect();
             EXPECT_TRUE(WriteAll(client, bytes));
             ::close(client);
             return std::pair{-1, server};
         }},
        {"the other end closed after writing, ours read", false,
         [](const Listener& listener, const std::string& bytes) {
             auto [client, server] = listener.Connect();
             EXPECT_TRUE(WriteAll(client, bytes));
             ::close(client);
             std::string read(bytes.size(), '\0');
             EXPECT_EQ(::recv(server, read.data(), read.size(), MSG_WAITALL), static_cast<ssize_t>(bytes.size()));
             return std::pair{-1, server};
         }},
        {"the other end written corked and closed before our accept", false,
         [](const Listener& listener, const std::string& bytes) {
             const int client = listener.Dial();
             const int on = 1;
             EXPECT_EQ(::setsockopt(client, IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
             EXPECT_TRUE(WriteAll(client, bytes));
             ::close(client);
             return std::pair{-1, listener.Accept()};
         }},
        {"the other end closed with a reset", false,
         [](const Listener& listener, const std::string& bytes) {
             auto [client, server] = listener.Connect();
             EXPECT_TRUE(WriteAll(client, bytes));
             const linger reset{1, 0};
             ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
             ::close(client);
             return std::pair{-1, server};
         }},
    };
    for (const int family : {AF_INET, AF_INET6}) {
        Listener listener(family);
        for (const auto& item : cases) {
            SCOPED_TRACE(std::string(item.name) + (family == AF_INET ? " (IPv4)" : " (IPv6)"));
            const auto [client, server] = item.make(listener, request);
            ASSERT_GE(server, 0);
            const std::optional<std::uint32_t> expected =
                item.named ? std::optional<std::uint32_t>(::geteuid()) : std::nullopt;
            EXPECT_EQ(TcpPeerUser(server), expected);
            ::close(server);
            if (client >= 0) {
                ::close(client);
            }
        }
    }
}

TEST(TcpPeerUser, GivesNothingForWhatIsNoConnectedTcpSocket)
{
    Listener listener(AF_INET);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (const int fd : {pair[0], unconnected, -1}) {
        EXPECT_EQ(TcpPeerUser(fd), std::nullopt) << fd;
    }
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(unconnected);
}

TEST(TcpPeerUser, NamesAnotherUsersProcess)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    Listener listener(AF_INET);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[1]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            _exit(2);
        }
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_storage address = listener.Loopback(listener.Port());
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            _exit(3);
        }
        char byte = 0;
        (void)!::read(ready[0], &byte, 1);  // stays connected until the parent has asked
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

}  // namespace
}  // namespace Morvane::Platform::Net::TcpPeerUserTests
