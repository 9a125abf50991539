// The management server over the HTTP library's server on 127.0.0.1: reception on the "http"
// thread, posted requests answered from the "TervalisService" thread, and the bytes on the wire.

#include "protocol/server/Server.h"
#include "protocol/tests/ScriptedRequestHandler.h"

#include "agent_client/testing/RecordingAuthenticator.h"
#include "common/async/Executor.h"
#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/time/Clock.h"
#include "common/time/PosixTimeAdjustor.h"
#include "http/Server.h"
#include "http/testing/RawConnection.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protocol/testing/RecordingUserAlerter.h"
#include "restoration/testing/RecordingFileInfoProvider.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Dravik::ServerOverLoopbackTests {
namespace {

using namespace Morvane::Dravik;
using Morvane::Testing::RawConnection;

class ServerOverLoopback : public ::testing::Test {
protected:
    ServerOverLoopback()
    {
        auto library = std::make_unique<Http::Server>(httpExecutor, "127.0.0.1", 0);
        library_ = library.get();
        auto handler = std::make_unique<Tervalis::Http::Testing::ScriptedRequestHandler>();
        handler_ = handler.get();
        handler_->rightPassword = std::string(64, 'f');
        server = std::make_unique<Tervalis::Http::Server>(
            0, serviceExecutor, std::make_shared<Tervalis::Protection::Testing::RecordingProcessInfoCollection>(),
            std::make_shared<Tervalis::Metrics::Testing::RecordingStatisticsCollector>(),
            std::make_shared<Tervalis::Testing::RecordingFileInfoProvider>(),
            std::move(handler), std::move(library), authenticator,
            std::make_shared<Common::PosixTimeAdjustor>(), alerter, clock, 60, false);
        server->Start();
        httpThread = std::thread([this] { httpExecutor.Run(); });
        serviceThread = std::thread([this] { serviceExecutor.Run(); });
        // The library's loop must be running before a Stop can reach it.
        std::promise<void> running;
        httpExecutor.Post([&running] { running.set_value(); });
        running.get_future().wait();
    }

    ~ServerOverLoopback() override
    {
        // Posted tasks refer to the server: the service executor goes first.
        serviceExecutor.Stop();
        serviceThread.join();
        server->Stop();
        httpExecutor.Stop();
        httpThread.join();
    }

    std::string Exchange(const std::string& requestText)
    {
        RawConnection connection(library_->LocalPort());
        EXPECT_TRUE(connection.Send(requestText));
        return connection.ReadResponse().value_or("");
    }

    Async::Executor httpExecutor{"http"};
    Async::Executor serviceExecutor{"TervalisService"};
    Morvane::Testing::RecordingAuthenticator authenticator;
    Tervalis::Testing::RecordingUserAlerter alerter;
    Common::Clock clock;
    Http::Server* library_ = nullptr;
    Tervalis::Http::Testing::ScriptedRequestHandler* handler_ = nullptr;
    std::unique_ptr<Tervalis::Http::Server> server;
    std::thread httpThread;
    std::thread serviceThread;
};

TEST_F(ServerOverLoopback, AnswersAtOnceAndPostedRequestsWithoutContentType)
{
    const std::string health = Exchange("GET /api/tervalis/v2/healthcheck HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(health.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << health;
    EXPECT_EQ(health.find("Content-Type"), std::string::npos) << health;

    const std::string statistics = Exchange("GET /statistics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(statistics.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << statistics;
    EXPECT_NE(statistics.find("\"blocked\""), std::string::npos) << statistics;
}

TEST_F(ServerOverLoopback, RefusesARebindingHost)
{
    const std::string refused = Exchange("GET /statistics HTTP/1.1\r\nHost: rebind.example\r\n\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << refused;
}

TEST_F(ServerOverLoopback, ATokenWaitingForTheAgentCoreHoldsNoOtherRequest)
{
    server->SetAuthenticationRequired(true);
    authenticator.HoldCalls();
    RawConnection invented(library_->LocalPort());
    ASSERT_TRUE(invented.Send("GET /statistics HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer invented\r\n\r\n"));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (authenticator.HeldCalls() == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(authenticator.HeldCalls(), 1u);

    const std::string health = Exchange("GET /api/tervalis/v2/healthcheck HTTP/1.1\r\nHost: localhost\r\n\r\n");
    authenticator.ReleaseCalls();
    EXPECT_EQ(health.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << health;
    const auto refused = invented.ReadResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << *refused;
}

// A request that needs a token and shows none that is valid is answered 401 from its header, so
// that no client without a token makes the service hold the body it announces; the connection
// is closed after the answer, since the body is never read. One with a valid token is read whole.
TEST_F(ServerOverLoopback, ARequestWithoutAValidTokenIsRefusedBeforeItsBodyIsRead)
{
    server->SetAuthenticationRequired(true);
    authenticator.AcceptToken("good");
    const std::string announced = "PUT /lists/excludes HTTP/1.1\r\nHost: localhost\r\nContent-Length: 8388608\r\n";
    for (const std::string authorization : {"", "Authorization: Bearer invented\r\n", "Authorization: Basic x\r\n"}) {
        SCOPED_TRACE(authorization);
        RawConnection connection(library_->LocalPort());
        ASSERT_TRUE(connection.Send(announced + authorization + "\r\n{\"additions\": ["));
        const auto refused = connection.ReadResponse();
        ASSERT_TRUE(refused) << "no answer before the body";
        EXPECT_EQ(refused->rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << *refused;
        EXPECT_TRUE(connection.ReadsEndOfStream());
    }

    const std::string body = R"({"additions": [{"path": "C:\\Data\\*"}], "removals": []})";
    const std::string accepted = Exchange("PUT /lists/excludes HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer good\r\n"
                                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(accepted.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << accepted;
}

// The peer's user is the kernel's owner of the connection's other end: a token that root's
// program sends is taken, the same token on a connection of another local user (one that took it
// from a program root sent it to) is refused from the header, its body unread, before the agent
// core is asked.
TEST_F(ServerOverLoopback, ATokenIsRefusedOnAnotherUsersConnectionAndTakenOnRoots)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to open a connection as another user";
    }
    server->SetAuthenticationRequired(true);
    authenticator.AcceptToken("good");
    const std::string body = R"({"additions": [{"path": "C:\\Users\\*"}], "removals": []})";
    const std::string request = "PUT /lists/excludes HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer good\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

    // A socket belongs to the user the creating thread acts as on the file system.
    const int root = ::setfsuid(65534);
    RawConnection stranger;
    ::setfsuid(root);
    ASSERT_EQ(::setfsuid(-1), 0);
    ASSERT_TRUE(stranger.Connect(library_->LocalPort()));
    ASSERT_TRUE(stranger.Send(request));
    const auto refused = stranger.ReadResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << *refused;
    EXPECT_TRUE(authenticator.Calls().empty());
    EXPECT_TRUE(handler_->Calls().empty());

    const std::string accepted = Exchange(request);
    EXPECT_EQ(accepted.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << accepted;
    EXPECT_EQ(handler_->Calls(), std::vector<std::string>{"ChangeExcludeListRequest"});
}

// A process of the user that connects to the port, writes the bytes corked (so that they leave
// with its close) and closes at once; it writes its socket's port to `portOut` before the close.
// Its exit status is 0 once all is done.
pid_t SendCorkedAndCloseAs(std::uint32_t user, std::uint16_t port, const std::string& bytes, int portOut)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    // Only calls that are safe in the child of a process with threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) {
        _exit(2);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        _exit(3);
    }
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0 ||
        ::write(portOut, &own.sin_port, sizeof own.sin_port) != sizeof own.sin_port) {
        _exit(4);
    }
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        _exit(5);
    }
    ::close(fd);
    _exit(0);
}

// True once what the kernel keeps of the closed client socket at the port (network order) is a
// time-wait entry, which the socket table shows with owner 0 and no inode. Before that it may
// still be the orphaned socket, which shows its owner; a time-wait entry is what a sender's
// close leaves once the server's end has acknowledged it.
bool LeftAsTimeWait(in_port_t client, std::uint16_t server)
{
    char local[32];
    char remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", ntohs(client));
    std::snprintf(remote, sizeof remote, "0100007F:%04X", server);
    std::istringstream lines(Morvane::Testing::ReadFileText("/proc/net/tcp"));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, own, other, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> own >> other >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (own == local && other == remote) {
            return uid == "0" && inode == "0";
        }
    }
    return false;
}

// Whether the server's thread is held while another user's request is sent and closed, so that
// the server accepts and reads it only once its sender's socket has gone, or left free to race it.
class ACorkedRequestClosedAtOnce : public ServerOverLoopback, public testing::WithParamInterface<bool> {};

// A request with root's token that another user's process writes and closes at once reaches the
// server when the sender's socket is no longer held: the connection is nobody's (the kernel tells
// what is left of a closed socket as user 0), never root's. It is refused before the token is
// verified, the list is unchanged; root's own connection is still answered 200.
TEST_P(ACorkedRequestClosedAtOnce, IsRefusedAndRootsOwnIsTaken)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    const bool held = GetParam();
    server->SetAuthenticationRequired(true);
    authenticator.AcceptToken("good");
    const std::string body = R"({"additions": [{"path": "C:\\Users\\*"}], "removals": []})";
    const std::string request = "PUT /lists/excludes HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer good\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Morvane::Testing::ScopedLogCapture log;

    std::promise<void> holding;
    std::promise<void> release;
    if (held) {
        httpExecutor.Post([&holding, wait = release.get_future().share()] {
            holding.set_value();
            wait.wait();
        });
        holding.get_future().wait();
    }
    int portPipe[2];
    ASSERT_EQ(::pipe(portPipe), 0);
    const pid_t child = SendCorkedAndCloseAs(65534, library_->LocalPort(), request, portPipe[1]);
    int status = -1;
    in_port_t clientPort = 0;
    if (child > 0) {
        ::waitpid(child, &status, 0);
        (void)!::read(portPipe[0], &clientPort, sizeof clientPort);
    }
    // Held, the server reads the request only once the sender's socket has left only its
    // time-wait entry (safety limit only).
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (held && child > 0 && !LeftAsTimeWait(clientPort, library_->LocalPort()) &&
           std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    release.set_value();
    ::close(portPipe[0]);
    ::close(portPipe[1]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Until the server has refused the request, or taken it (safety limit only).
    const std::string refusal = "Refused the bearer token of a connection of ";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!log.ContainsSubstring(refusal) && handler_->Calls().empty() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(log.ContainsSubstring(held ? refusal + "a user that cannot be named" : refusal));
    EXPECT_TRUE(authenticator.Calls().empty());
    EXPECT_TRUE(handler_->Calls().empty());

    const std::string accepted = Exchange(request);
    EXPECT_EQ(accepted.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << accepted;
    EXPECT_EQ(handler_->Calls(), std::vector<std::string>{"ChangeExcludeListRequest"});
}

INSTANTIATE_TEST_SUITE_P(ServerOverLoopback, ACorkedRequestClosedAtOnce, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ReadOnceItsSocketHasGone" : "RacingTheServer";
                         });

std::string Hex(std::size_t value)
{
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

// Without a token a client makes the server hold a few KiB a connection, whatever it sends: a
// request that no route takes (an unknown path, a known path with another method) is answered
// from its header, an open route reads at most its small bound, and the framing of a chunked
// body (its chunks' extensions, its trailer fields) is bounded as its data is. Each open route
// still answers a real request.
TEST_F(ServerOverLoopback, WithoutATokenNoRequestMakesTheServerHoldMoreThanItsSmallBound)
{
    server->SetAuthenticationRequired(true);
    const std::string host = "Host: localhost\r\n";
    const std::string declared = host + "Content-Length: 8388608\r\n\r\n{\"additions\": [";
    const std::string chunked = host + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string beyond(64 * 1024, 'x');
    // The answers' heads, and the one body of a refusal that has one.
    const std::string unrouted = "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n";
    const std::string tooLarge = "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\n";
    const struct {
        std::string request;
        std::string answer;
    } refused[] = {
        {"POST /api/tervalis/v2/nothing HTTP/1.1\r\n" + declared, unrouted},
        {"POST /lists/excludes HTTP/1.1\r\n" + declared, unrouted},
        {"PUT /api/tervalis/v2/healthcheck HTTP/1.1\r\n" + chunked + "800000\r\n" + beyond, unrouted},
        {"POST /api/tervalis/v2/nothing HTTP/1.1\r\n" + chunked + "1;x=" + beyond, unrouted},
        {"GET /api/tervalis/v2/healthcheck HTTP/1.1\r\n" + chunked + "1;x=" + beyond, tooLarge},
        {"GET /api/tervalis/v2/healthcheck HTTP/1.1\r\n" + chunked + "1;x=" + std::string(5000, 'x') + "\r\na\r\n0\r\n\r\n",
         tooLarge},
        {"POST /api/tervalis/v2/uninstall-password-protection/validate HTTP/1.1\r\n" + chunked + "0\r\nX-Trailer: " + beyond,
         tooLarge},
        {"POST /api/tervalis/v2/flushlogs HTTP/1.1\r\n" + declared, tooLarge},
    };
    for (const auto& item : refused) {
        SCOPED_TRACE(item.request.substr(0, 60));
        RawConnection connection(library_->LocalPort());
        connection.Send(item.request);  // the server may close before it has taken everything
        const std::string answer = connection.ReadResponse().value_or("<none>");
        EXPECT_EQ(answer.rfind(item.answer, 0), 0u) << answer;
        if (item.answer == unrouted) {
            EXPECT_NE(answer.find("\"errorCode\" : 255"), std::string::npos) << answer;
        }
        EXPECT_TRUE(connection.ReadsEndOfStream());
    }
    EXPECT_TRUE(handler_->Calls().empty());

    const std::string validate = R"({"passwordHash": ")" + std::string(64, 'f') + R"("})";
    const struct {
        std::string request;
        std::string body;
    } answered[] = {
        {"GET /api/tervalis/v2/healthcheck HTTP/1.1\r\n" + host + "\r\n", ""},
        {"POST /api/tervalis/v2/flushlogs HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", ""},
        {"POST /api/tervalis/v2/uninstall-password-protection/validate HTTP/1.1\r\n" + host +
             "Content-Length: " + std::to_string(validate.size()) + "\r\n\r\n" + validate,
         R"("result" : true)"},
        {"POST /api/tervalis/v2/uninstall-password-protection/validate HTTP/1.1\r\n" + chunked + "10;x=y\r\n" +
             validate.substr(0, 16) + "\r\n" + Hex(validate.size() - 16) + "\r\n" + validate.substr(16) +
             "\r\n0\r\nX-Trailer: 1\r\n\r\n",
         R"("result" : true)"},
    };
    for (const auto& item : answered) {
        SCOPED_TRACE(item.request.substr(0, 60));
        const std::string answer = Exchange(item.request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        if (!item.body.empty()) {
            EXPECT_NE(answer.find(item.body), std::string::npos) << answer;
        }
    }
}

}  // namespace
}  // namespace Morvane::Dravik::ServerOverLoopbackTests
