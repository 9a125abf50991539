/*
 * Runs a real server and checks the bytes it sends and the lines it logs. Wherever a test adds
 * handlers, it does so before the server starts; requests then go in as raw text through
 * RawConnection, so malformed, unfinished and pipelined input can be sent as well. Handlers answer
 * with fixed bodies, and the body that comes back tells which one was chosen. Tests that read the
 * log create their capture before the server, so that lines written while it starts are caught
 * too.
 */
#include "http/Server.h"
#include "http/Target.h"
#include "http/detail/ErrorText.h"
#include "http/testing/RawConnection.h"
#include "http/tests/RunningServer.h"
#include "http/tests/WaitForLog.h"
#include "http/tests/WireText.h"

#include "common/async/Executor.h"
#include "common/testing/LogCapture.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

namespace Morvane::Dravik::Http::Tests {
namespace {

using Morvane::Testing::RawConnection;
using Morvane::Testing::ScopedLogCapture;
using boost::asio::ip::tcp;

// A handler that answers with its own name.
SessionHandler Answer(std::string name)
{
    // The name is captured by copy, because the handler runs long after Answer has returned.
    return [name](std::shared_ptr<ServerSessionInterface> session) { session->SendResponse({200, name, {}}); };
}

std::string Exchange(std::uint16_t port, const std::string& request)
{
    RawConnection connection(port);
    connection.Send(request);
    return connection.ReadResponse().value_or("<none>");
}

// GET /ab matches both "^/a.*$" and "^/ab$" and goes to the route added last, while /ac matches
// the first pattern only. PUT /ab has a pattern that GET also uses, which is no duplicate, since
// routes are kept by method.
TEST(Server, TheNewerOfTwoMatchingRoutesWinsAndEachMethodHasItsOwnRoutes)
{
    RunningServer running;
    auto& server = running.server();
    ASSERT_TRUE(server.AddHandler("^/a.*$", Method::Get, Answer("older")));
    ASSERT_TRUE(server.AddHandler("^/ab$", Method::Get, Answer("newer")));
    ASSERT_TRUE(server.AddHandler("^/ab$", Method::Put, Answer("put")));
    ASSERT_TRUE(server.AddHandler("^/statistics$", Method::Get, Answer("statistics")));
    ASSERT_TRUE(server.AddHandler("^/x$", Method::Delete, Answer("delete")));
    ASSERT_TRUE(server.AddHandler("^/b.c$", Method::Get, Answer("any between")));
    running.Start();

    // "/b-c" is taken because the unescaped dot in "^/b.c$" stands for one character of any kind.
    // "/statistics?x=1#top" is taken because only the path is matched: with the query included,
    // the closing $ would refuse it.
    const struct {
        std::string request;
        std::string body;
    } cases[] = {
        {Get("/ab"), "newer"},
        {Get("/ac"), "older"},
        {Get("/ab/c"), "older"},  // a route that names its path takes that path only
        {Get("/b-c"), "any between"},
        {"PUT /ab HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "put"},
        {Get("/statistics?x=1#top"), "statistics"},
        {"DELETE /x HTTP/1.1\r\nHost: h\r\n\r\n", "delete"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(BodyOf(Exchange(running.Port(), item.request)), item.body) << item.request;
    }
}

// A pattern route finds its requests in one pass over the path, whatever its length: the
// regular expression machine would take milliseconds for a path of a few KiB, and more than its
// stack for a long one.
TEST(Server, PatternRoutesTakeTheirPathsWhateverTheirLength)
{
    ServerLimits limits;
    // The target is part of the request header, so the limit must be well above the 300 KiB paths
    // used below.
    limits.headerLimit = 1024 * 1024;
    RunningServer running(limits);
    auto& server = running.server();
    ASSERT_TRUE(server.AddHandler("^/statistics$", Method::Get, Answer("statistics")));
    ASSERT_TRUE(server.AddHandler("^/icons/.+$", Method::Get, Answer("icon")));
    ASSERT_TRUE(server.AddHandler("^/threat/[0-9]+/files$", Method::Get, Answer("files")));
    ASSERT_TRUE(server.AddHandler("^/threat/[0-9]+/status$", Method::Get, Answer("status")));
    ASSERT_TRUE(server.AddHandler("^/choice/(a|b)$", Method::Get, Answer("choice")));
    // The body "none" marks a path that no route took, which tells a refusal by the patterns from
    // a wrong route.
    server.SetDefaultHandler([](std::shared_ptr<ServerSessionInterface> session) {
        session->SendResponse({500, "none", {}});
    });
    running.Start();

    // 307,200 digits, which suit both ".+" and "[0-9]+", so the same text serves the matching and
    // the refused cases.
    const std::string longText(300 * 1024, '7');
    // Each refused path breaks its pattern in one place: "/icons/" and "/threat//files" lack the
    // one character that + demands, an x after the digits is not in [0-9], and "/choice/" takes a
    // single a or b. "/statistics" followed by more text fails at the closing $.
    const struct {
        std::string target;
        std::string body;
    } cases[] = {
        {"/icons/" + longText, "icon"},
        {"/icons/", "none"},
        {"/threat/" + longText + "/files", "files"},
        {"/threat/" + longText + "/status?x=1", "status"},
        {"/threat/" + longText + "x/files", "none"},
        {"/threat//files", "none"},
        {"/choice/b", "choice"},
        {"/choice/" + longText, "none"},
        {"/statistics" + longText, "none"},
    };
    for (const auto& item : cases) {
        // Only the first 40 characters of the target go into a failure message, which would
        // otherwise run to 300 KiB.
        EXPECT_EQ(BodyOf(Exchange(running.Port(), Get(item.target))), item.body) << item.target.substr(0, 40);
    }
}

// A refused duplicate returns false and leaves the earlier handler in place, as the answers
// "first" and "first delete" show. The same pattern under another method is accepted.
TEST(Server, ADuplicatePatternOfOneMethodIsRefusedWithItsLine)
{
    ScopedLogCapture capture;
    RunningServer running;
    auto& server = running.server();
    ASSERT_TRUE(server.AddHandler("^/x$", Method::Get, Answer("first")));
    EXPECT_FALSE(server.AddHandler("^/x$", Method::Get, Answer("second")));
    ASSERT_TRUE(server.AddHandler("^/x$", Method::Delete, Answer("first delete")));
    EXPECT_FALSE(server.AddHandler("^/x$", Method::Delete, Answer("second delete")));
    // A pattern that is no valid regular expression is reported by exception, not by the false
    // that a duplicate gets. The server must still start and answer afterwards.
    EXPECT_THROW(server.AddHandler("([", Method::Get, Answer("bad")), std::regex_error);
    running.Start();

    // The line holds the method as ToString writes it, so Delete appears as DEL.
    EXPECT_TRUE(capture.Contains("[http] Failed to add handler for ^/x$ (GET)"));
    EXPECT_TRUE(capture.Contains("[http] Failed to add handler for ^/x$ (DEL)"));
    EXPECT_EQ(BodyOf(Exchange(running.Port(), Get("/x"))), "first");
    EXPECT_EQ(BodyOf(Exchange(running.Port(), "DELETE /x HTTP/1.1\r\nHost: h\r\n\r\n")), "first delete");
}

TEST(Server, OtherMethodsReachTheDefaultHandlerAndHeadGetsNoBody)
{
    RunningServer running;
    auto& server = running.server();
    server.AddHandler("^/x$", Method::Get, Answer("route"));
    // The body carries the parsed method, which shows that OPTIONS and PATCH both arrive as
    // Unknown, even though /x has a GET route.
    server.SetDefaultHandler([](std::shared_ptr<ServerSessionInterface> session) {
        const Request request = session->GetRequest();
        session->SendResponse({500, std::string(ToString(request.method)) + " default", {}});
    });
    running.Start();

    for (const std::string method : {"OPTIONS", "PATCH"}) {
        EXPECT_EQ(BodyOf(Exchange(running.Port(), method + " /x HTTP/1.1\r\nHost: h\r\n\r\n")), "unknown default")
            << method;
    }
    // The default handler's body would otherwise be taken for the start of the next response.
    RawConnection connection(running.Port());
    // Connection: close makes the server end the stream after its answer, so ReadToEnd returns all
    // it sent, and any body would show up after the header.
    connection.Send("HEAD /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string head = connection.ReadToEnd();
    EXPECT_EQ(head.find("HTTP/1.1 500 "), 0u) << head;
    // The last four bytes are the empty line that ends the header, so nothing follows it.
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
}

// A request that no route takes is answered as soon as its header is in, whatever body it
// announces or sends: the default handler sees no body, and the connection closes after the
// answer unless the request had none. A request pipelined behind one whose body was left unread
// is not read either.
TEST(Server, ARequestNoRouteTakesIsAnsweredFromItsHeaderAndItsBodyIsNeverRead)
{
    RunningServer running;
    auto& server = running.server();
    server.AddHandler("^/x$", Method::Get, Answer("route"));
    // Atomic because the handler adds to these while the test's own thread is waiting for the
    // answer.
    std::atomic<int> defaults{0};
    std::atomic<std::size_t> bodies{0};
    server.SetDefaultHandler([&](std::shared_ptr<ServerSessionInterface> session) {
        defaults += 1;
        bodies += session->GetRequest().body.size();
        session->SendResponse({500, "default", {}});
    });
    running.Start();

    // The chunk size is hexadecimal, so 10000 announces 65,536 bytes. The size line is never ended
    // after its long extension, so a server that tried to read the body first would have nothing
    // complete to go on.
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n10000;x=" + std::string(4096, 'e');
    // The declared bodies are 8 MiB with three bytes sent, so an answer can only come from the
    // header. In the last case the body is complete, and the GET behind it has a route: a second
    // answer, "route", would show that the server had read on.
    const struct {
        std::string label;
        std::string request;
    } unread[] = {
        {"unknown path, declared body", "POST /nothing HTTP/1.1\r\nHost: h\r\nContent-Length: 8388608\r\n\r\nabc"},
        {"known path, other method", "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 8388608\r\n\r\nabc"},
        {"unknown path, chunked", "POST /nothing HTTP/1.1\r\nHost: h\r\n" + chunked},
        {"unknown method", "PATCH /x HTTP/1.1\r\nHost: h\r\n" + chunked},
        {"pipelined behind", "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc" + Get("/x")},
    };
    for (const auto& item : unread) {
        RawConnection connection(running.Port());
        ASSERT_TRUE(connection.Send(item.request)) << item.label;
        const auto answer = connection.ReadResponse();
        ASSERT_TRUE(answer) << item.label << ": no answer before the body";
        // The whole response is compared, because Connection: close is part of what is promised:
        // the client must learn that this connection takes no further request.
        EXPECT_EQ(*answer, "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 7\r\n\r\ndefault")
            << item.label;
        EXPECT_TRUE(connection.ReadsEndOfStream()) << item.label;
    }
    // One call of the default handler for each of the five cases, none of which was handed any
    // body bytes.
    EXPECT_EQ(defaults.load(), 5);
    EXPECT_EQ(bodies.load(), 0u);

    // Without a body there is nothing left unread: the connection goes on.
    RawConnection kept(running.Port());
    // Content-Length: 0 counts as having no body. The GET that follows on the same connection is
    // answered by its route, which proves that the connection was kept.
    ASSERT_TRUE(kept.Send("DELETE /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(BodyOf(kept.ReadResponse().value_or("")), "default");
    ASSERT_TRUE(kept.Send(Get("/x")));
    EXPECT_EQ(BodyOf(kept.ReadResponse().value_or("")), "route");
}

TEST(Server, WithoutRouteOrDefaultHandlerTheConnectionClosesWithoutAByte)
{
    // The route is added and then cleared, so that GET /x would be answered if ClearHandlers left
    // it in place.
    RunningServer running;
    running.server().AddHandler("^/x$", Method::Get, Answer("route"));
    running.server().ClearHandlers();
    running.Start();

    RawConnection connection(running.Port());
    connection.Send(Get("/x"));
    EXPECT_TRUE(connection.ReadsEndOfStream());
}

// The log shows the configured port, here 0, not the one the system picked. The second Start finds
// the acceptor still open and reports that.
TEST(Server, StartLogsTheConfiguredEndpointAndASecondStartFailsToOpen)
{
    ScopedLogCapture capture;
    RunningServer running;
    running.Start();
    running.server().Start();

    EXPECT_TRUE(capture.Contains("[http] REST http server started successfully at: 127.0.0.1:0"));
    const boost::system::error_code alreadyOpen = boost::asio::error::already_open;
    EXPECT_TRUE(capture.Contains("[http] Failed to open acceptor (" + Detail::ErrorText(alreadyOpen) + ")"));
}

// A port another program listens on at the start is taken once it is free, without a second
// Start: the server tries it again every second, and says so once.
TEST(Server, APortInUseAtTheStartIsTakenOnceItIsFree)
{
    // Port 0 lets the system choose a free port. The acceptor listens as soon as it is
    // constructed, so the server is sure to find that port taken.
    boost::asio::io_context context;
    tcp::acceptor holder(context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = holder.local_endpoint().port();
    ScopedLogCapture capture;
    Async::Executor executor("http");
    Server server(executor, "127.0.0.1", port);
    server.AddHandler("^/x$", Method::Get, Answer("served"));
    server.Start();
    // Start returns although binding failed, and LocalPort stays 0 until the server has a port.
    EXPECT_EQ(server.LocalPort(), 0);
    // Start has made its first attempt by now; the later ones need the executor to be running.
    std::thread runner([&executor] { executor.Run(); });
    const boost::system::error_code inUse = boost::asio::error::address_in_use;
    EXPECT_TRUE(capture.Contains("[http] Failed to bind to server address (" + Detail::ErrorText(inUse) +
                                 "): trying again every second"));
    EXPECT_FALSE(capture.ContainsSubstring("started successfully"));

    holder.close();
    EXPECT_TRUE(WaitForLog(capture, "[http] REST http server started successfully at: 127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(BodyOf(Exchange(port, Get("/x"))), "served");
    // join waits for Run to return, so the server has to be stopped first.
    server.Stop();
    runner.join();
}

// Runs in a child process: lowers the descriptor limit so that accepting fails, then raises it.
int AcceptAgainOnceDescriptorsAreFree()
{
    // The result becomes the exit status of the child: 0 for success, 2 when the limit or the
    // connection could not be set up, 3 when no accept failure was logged, 4 when the answer was
    // missing or wrong.
    ScopedLogCapture capture;
    RunningServer running;
    running.server().AddHandler("^/x$", Method::Get, Answer("served"));
    running.Start();

    RawConnection connection;  // its descriptor exists before the limit goes down
    // dup takes the lowest free number, and closing it frees that number again. The limit is one
    // more than the highest number allowed: if dup gives 12, a limit of 12 refuses each new
    // descriptor, while those already open keep working.
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    // Only the soft limit is changed. The hard limit stays as it was, so the process may raise the
    // soft one again.
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    // Connecting succeeds although the server cannot accept, because the system completes the
    // connection in the listening socket's backlog.
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0 || !connection.Connect(running.Port())) {
        return 2;
    }
    const bool failed = WaitForLog(capture, "[http] Failed to accept connection (system:");
    ::setrlimit(RLIMIT_NOFILE, &original);
    if (!failed) {
        return 3;
    }
    // This is the connection whose accept failed. An answer on it shows that the server went back
    // to accepting by itself once descriptors were free.
    connection.Send(Get("/x"));
    const auto response = connection.ReadResponse();
    return response && BodyOf(*response) == "served" ? 0 : 4;
}

TEST(Server, AcceptsAgainAfterAcceptingFailedForWantOfDescriptors)
{
    // In this style the child starts the test program anew and runs only this test, instead of
    // forking a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lowered limit stays inside the child. _Exit ends it at once with the function's result,
    // without running static destructors.
    EXPECT_EXIT(std::_Exit(AcceptAgainOnceDescriptorsAreFree()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Morvane::Dravik::Http::Tests
