/*
 * Sends requests through the HTTP client to a scripted local server and checks what the callback
 * gets, what the server recorded and what was logged. A test scripts its answers first, because
 * the server takes them in order as requests come in. Sending blocks the test's thread until the
 * callback has run on the executor's thread, so the outcome can be checked straight away. Failures
 * are told apart by the position of log lines, which shows the step that ended the exchange.
 */
#include "http/Client.h"
#include "http/testing/TestServer.h"
#include "http/tests/ClientFixture.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace Morvane::Dravik::Http::Tests {
namespace {

using Morvane::Testing::ScriptedAnswer;
using Morvane::Testing::TestServer;

// The base class is built first, so its executor already runs when client_ is given it. client_ is
// destroyed before server_, and both before the base stops the executor.
class ClientTest : public ClientFixture {
protected:
    // Capturing by reference is sound because Exchange returns only after the callback has run, so
    // host and request outlive the send.
    Outcome Send(const Request& request, const std::string& host = "127.0.0.1")
    {
        return Exchange([&](ResponseCallback callback) { client_.Send(host, server_.Port(), request, callback); });
    }

    // The timeout is in milliseconds, so the default is ten seconds.
    Request Get(std::string target, std::int64_t timeout = 10'000)
    {
        return Request{Method::Get, {}, std::move(target), {}, timeout};
    }

    TestServer server_;
    Client client_{executor()};
};

TEST_F(ClientTest, AnAnswerArrivesWithItsStatusBodyAndHeaders)
{
    server_.Script({ScriptedAnswer::Respond(202, "accepted", {{"X-Test", "1"}})});
    const Outcome outcome = Send(Get("/alerts?a=1"));
    ASSERT_TRUE(outcome.response);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.response->status, 202);
    EXPECT_EQ(outcome.response->body, "accepted");
    // The server sent "X-Test"; finding it as "x-test" shows that the lookup ignores case.
    EXPECT_EQ(outcome.response->headers.at("x-test"), "1");
    ASSERT_TRUE(server_.WaitForRequests(1));
    EXPECT_EQ(server_.Requests()[0].target, "/alerts?a=1");
}

// A present response with status 0 and no error means that the server did answer, unlike a failed
// exchange, which has no response.
TEST_F(ClientTest, StatusesOutsideTheSetArriveAsZeroWithBodyAndHeaders)
{
    for (const unsigned status : {201u, 302u, 403u}) {
        server_.Script({ScriptedAnswer::Respond(status, "body " + std::to_string(status), {{"X-Status", "s"}})});
        const Outcome outcome = Send(Get("/"));
        ASSERT_TRUE(outcome.response) << status;
        EXPECT_FALSE(outcome.error) << status;
        EXPECT_EQ(outcome.response->status, 0) << status;
        EXPECT_EQ(outcome.response->body, "body " + std::to_string(status));
        EXPECT_EQ(outcome.response->headers.count("X-Status"), 1u);
    }
}

TEST_F(ClientTest, RepeatedResponseHeadersInAnySpellingKeepTheFirst)
{
    server_.Script({ScriptedAnswer::Respond(200, "", {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"Set-Cookie", "c=3"}})});
    const Outcome outcome = Send(Get("/"));
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->headers.count("Set-Cookie"), 1u);
    // find returns the key as stored, so this shows that the first spelling was kept along with
    // the first value.
    EXPECT_EQ(outcome.response->headers.find("set-cookie")->first, "Set-Cookie");
    EXPECT_EQ(outcome.response->headers.at("Set-Cookie"), "a=1");
}

TEST_F(ClientTest, ABodyOverEightMebibytesFailsTheRead)
{
    // The limit is inclusive: 8388608 bytes pass and 8388609 fail.
    server_.Script({ScriptedAnswer::Respond(200, std::string(8 * 1024 * 1024, 'x')),
                    ScriptedAnswer::Respond(200, std::string(8 * 1024 * 1024 + 1, 'x'))});
    const Outcome limit = Send(Get("/"));
    ASSERT_TRUE(limit.response);
    EXPECT_EQ(limit.response->body.size(), 8u * 1024 * 1024);

    const Outcome over = Send(Get("/"));
    EXPECT_FALSE(over.response);
    EXPECT_TRUE(over.error);
    EXPECT_GE(PositionOf(capture_, "[http] Failed to read response (beast.http:"), 0);
}

TEST_F(ClientTest, HostCarriesThePortAndARequestHostHeaderReplacesIt)
{
    ASSERT_TRUE(Send(Get("/")).response);
    Request named = Get("/");
    // The lower-case spelling checks that the replacement ignores case; a count of one below shows
    // that no second Host was sent.
    named.headers.emplace("host", "example.test");
    ASSERT_TRUE(Send(named).response);

    ASSERT_TRUE(server_.WaitForRequests(2));
    const auto requests = server_.Requests();
    EXPECT_EQ(requests[0].Header("Host"), "127.0.0.1:" + std::to_string(server_.Port()));
    EXPECT_EQ(requests[1].CountOf("Host"), 1u);
    EXPECT_EQ(requests[1].Header("Host"), "example.test");
    EXPECT_EQ(requests[0].CountOf("Connection") + requests[0].CountOf("User-Agent"), 0u);
}

TEST_F(ClientTest, ContentLengthIsSentForBodiesAndForPostAndPut)
{
    // No length means that the header must be absent, not zero. The JSON body is 7 bytes long.
    const struct {
        Method method;
        const char* verb;
        std::string body;
        std::optional<std::string> length;
    } cases[] = {
        {Method::Get, "GET", "", std::nullopt},
        {Method::Delete, "DELETE", "", std::nullopt},
        {Method::Post, "POST", "", "0"},
        {Method::Put, "PUT", "", "0"},
        {Method::Post, "POST", "{\"a\":1}", "7"},
        {Method::Get, "GET", "abc", "3"},
    };
    std::size_t sent = 0;
    for (const auto& item : cases) {
        ASSERT_TRUE(Send(Request{item.method, {}, "/", item.body, 10'000}).response) << item.verb;
        // Requests pile up over the loop, so the wait is for the running total, which makes back()
        // this case's request.
        ASSERT_TRUE(server_.WaitForRequests(++sent));
        const auto recorded = server_.Requests().back();
        EXPECT_EQ(recorded.method, item.verb);
        EXPECT_EQ(recorded.Header("Content-Length"), item.length) << item.verb << " " << item.body;
        EXPECT_EQ(recorded.CountOf("Transfer-Encoding"), 0u);
        EXPECT_EQ(recorded.body, item.body);
    }
}

TEST_F(ClientTest, ATimeoutOfZeroEndsAtTheConnectWithTheAbortedError)
{
    const Outcome outcome = Send(Get("/", 0));
    EXPECT_FALSE(outcome.response);
    // This compares with a portable condition, which Asio's operation_aborted matches on POSIX.
    EXPECT_EQ(outcome.error, boost::system::errc::operation_canceled);
    const int deadline = PositionOf(capture_, "[http] Closed socket after 0ms timeout (");
    const int connect = PositionOf(capture_, "[http] Failed to connect (");
    EXPECT_GE(deadline, 0);
    // A missing line has position -1, so being greater than deadline also proves that the connect
    // failure was logged.
    EXPECT_GT(connect, deadline);
}

TEST_F(ClientTest, ANameThatDoesNotResolveEndsAtTheResolution)
{
    // The top-level name "invalid" is reserved and never resolves.
    const Outcome outcome = Send(Get("/", 10'000), "no-such-host.invalid");
    EXPECT_FALSE(outcome.response);
    EXPECT_TRUE(outcome.error);
    EXPECT_GE(PositionOf(capture_, "[http] Failed to resolve ("), 0);
    EXPECT_LT(PositionOf(capture_, "[http] Failed to connect ("), 0);
}

TEST_F(ClientTest, ASilentServerEndsAfterTheReadDeadline)
{
    // The server reads the request but never answers, so only the 100 ms deadline can end the
    // read.
    server_.Script({ScriptedAnswer::Silence()});
    const Outcome outcome = Send(Get("/", 100));
    EXPECT_FALSE(outcome.response);
    EXPECT_EQ(outcome.error, boost::system::errc::operation_canceled);
    const int deadline = PositionOf(capture_, "[http] Closed socket after 100ms timeout (");
    const int read = PositionOf(capture_, "[http] Failed to read response (");
    EXPECT_GE(deadline, 0);
    EXPECT_GT(read, deadline);
}

}  // namespace
}  // namespace Morvane::Dravik::Http::Tests
