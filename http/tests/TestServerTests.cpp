// The test server serving connections side by side: a client that holds a connection open keeps
// no other waiting, within a bound on connections at once and an idle limit that gives their
// places back; the server's end closes every connection it holds.

#include "common/testing/TempDir.h"
#include "http/testing/RawConnection.h"
#include "http/testing/TestCertificateAuthority.h"
#include "http/testing/TestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Testing {
namespace {

using namespace std::chrono_literals;

// A complete request without Connection: close, so the connection stays open for another one after
// the answer.
const std::string Get = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The status line of the next answer on the connection, or "" when none comes.
std::string StatusLine(RawConnection& connection)
{
    // Reads one whole response and not just its first line, so the next call on the same
    // connection starts at the next answer.
    const std::optional<std::string> answer = connection.ReadResponse();
    return answer ? answer->substr(0, answer->find("\r\n")) : "";
}

// Seven connections send nothing and the eighth stops within its Host header. With the asking one
// that makes nine accepted, but only one complete request.
TEST(TestServerConcurrently, AnswersWhileOtherConnectionsHoldSilentOrUnfinishedRequests)
{
    TestServer server;
    server.ServeConcurrently(true);
    // The vector keeps the client ends open until the test is over; a connection that closed early
    // would hold nothing up.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<RawConnection>(server.Port()));
    }
    ASSERT_TRUE(held.back()->Send("GET /x HTTP/1.1\r\nHost: 127"));

    RawConnection asking(server.Port());
    ASSERT_TRUE(asking.Send(Get));
    EXPECT_EQ(StatusLine(asking), "HTTP/1.1 200 OK");
    // The held ones were accepted before it, not left waiting in the backlog.
    EXPECT_EQ(server.AcceptedConnections(), 9u);
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(TestServerConcurrently, AConnectionBeyondTheBoundWaitsUntilOneEnds)
{
    TestServer server;
    // With an idle limit of ten minutes, no place can come free during the test except by a client
    // closing its connection.
    server.ServeConcurrently(true, {.connections = 2, .idleLimit = 10min});
    auto first = std::make_unique<RawConnection>(server.Port());
    RawConnection second(server.Port());
    ASSERT_TRUE(first->Send(Get));
    ASSERT_TRUE(second.Send(Get));
    ASSERT_EQ(StatusLine(*first), "HTTP/1.1 200 OK");
    ASSERT_EQ(StatusLine(second), "HTTP/1.1 200 OK");

    // Both stay open for further requests: the third is neither served nor refused.
    RawConnection third(server.Port());
    // The system has completed this connection and buffers what is sent, so Send succeeds although
    // the server has not accepted it.
    ASSERT_TRUE(third.Send(Get));
    // The answer to this later request shows that the server is working while the third waits. The
    // count is then 3: one request from the first and two from the second.
    ASSERT_TRUE(second.Send(Get));
    ASSERT_EQ(StatusLine(second), "HTTP/1.1 200 OK");
    EXPECT_EQ(server.Requests().size(), 3u);
    EXPECT_EQ(server.AcceptedConnections(), 2u);

    // Closing the client's end frees a place. The third is accepted, and the request it sent
    // earlier is answered without being sent again.
    first.reset();
    EXPECT_EQ(StatusLine(third), "HTTP/1.1 200 OK");
    EXPECT_EQ(server.AcceptedConnections(), 3u);
    EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(TestServerConcurrently, AConnectionWithoutACompleteRequestIsClosedAtTheIdleLimit)
{
    // The folder is declared before the authority that uses it, so it is removed only after the
    // authority is gone.
    TempDir folder;
    const TestCertificateAuthority ca(folder.Path());
    struct Case {
        const char* name;
        bool tls;
        std::string sent;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"nothing sent", false, "", false},
        {"half a request", false, "GET /x HTTP/1.1\r\nHost: 127", false},
        {"after an answer", false, Get, true},
        {"no TLS handshake", true, "", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::optional<TestServer> server;
        if (test.tls) {
            server.emplace(ca.Localhost());
        } else {
            server.emplace();
        }
        // With a single place, the next connection can be served only if the server gave up the
        // idle one, whose client end is still open at that point.
        server->ServeConcurrently(true, {.connections = 1, .idleLimit = 200ms});
        RawConnection idle(server->Port());
        ASSERT_TRUE(idle.Send(test.sent));
        if (test.answered) {
            EXPECT_EQ(StatusLine(idle), "HTTP/1.1 200 OK");
        }
        EXPECT_TRUE(idle.ReadsEndOfStream());
        // The TLS server is left out here, because the plain text that RawConnection sends would
        // not be a request to it.
        if (!test.tls) {
            // Its place came back.
            RawConnection next(server->Port());
            ASSERT_TRUE(next.Send(Get));
            EXPECT_EQ(StatusLine(next), "HTTP/1.1 200 OK");
        }
    }
}

TEST(TestServerConcurrently, ABodyOverTheLimitEndsTheConnectionUnanswered)
{
    // The limit is inclusive: a body of 16 bytes is answered, one of 17 gets no byte back and is
    // not counted among the requests.
    TestServer server;
    server.ServeConcurrently(true, {.bodyLimit = 16});
    const auto post = [](std::size_t size) {
        return "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
               std::string(size, 'b');
    };
    RawConnection within(server.Port());
    ASSERT_TRUE(within.Send(post(16)));
    EXPECT_EQ(StatusLine(within), "HTTP/1.1 200 OK");
    RawConnection over(server.Port());
    // The result of Send is not checked, because the server may end the connection while the body
    // is still on its way.
    over.Send(post(17));
    EXPECT_EQ(over.ReadToEnd(), "");
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(TestServerConcurrently, TheServersEndClosesEveryConnectionItHoldsOrLeftWaiting)
{
    auto server = std::make_unique<TestServer>();
    // The first two connections fill both places, so the third stays in the backlog. The long idle
    // limit rules out that it is what closes them.
    server->ServeConcurrently(true, {.connections = 2, .idleLimit = 10min});
    server->ScriptPath("/silent", {ScriptedAnswer::Silence()});
    RawConnection idle(server->Port());
    RawConnection unanswered(server->Port());
    ASSERT_TRUE(unanswered.Send("GET /silent HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Makes sure the server has read the request and is holding it unanswered before it is
    // destroyed.
    ASSERT_TRUE(server->WaitForRequests(1));
    RawConnection waiting(server->Port());

    server.reset();
    EXPECT_TRUE(idle.ReadsEndOfStream());
    EXPECT_TRUE(unanswered.ReadsEndOfStream());
    EXPECT_TRUE(waiting.ReadsEndOfStream());
}

}  // namespace
}  // namespace Morvane::Testing
