/*
 * Checks the HTTP server over real loopback connections: raw request text is sent, then the
 * response bytes, the end of the stream, the requests the handler received and the captured log
 * lines are compared. In most tests the server's handler calls back into a function set by the
 * test, so requests and answers cross between the server's thread and the test's under a lock.
 * Derived fixtures differ only in a time limit, which must be chosen before the server is built.
 * The last fixture has its own server, with a route that decides on a request's header before its
 * body is read.
 */
#include "http/Server.h"
#include "http/testing/RawConnection.h"
#include "http/tests/RunningServer.h"
#include "http/tests/WaitForLog.h"
#include "http/tests/WireText.h"

#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace Morvane::Dravik::Http::Tests {
namespace {

using Morvane::Testing::RawConnection;
using Morvane::Testing::ScopedLogCapture;

// A server whose one route, for every path and method, answers with the response the test sets,
// and keeps the requests.
class SessionTest : public testing::Test {
protected:
    // The limits go straight into the server's constructor, so a fixture that needs others has to
    // pass them here; a test body comes too late to set them.
    explicit SessionTest(ServerLimits limits = {}) : running_(limits) {}

    // Registers the handler for all methods before starting the server, as RunningServer asks for
    // routes to be added first.
    void SetUp() override
    {
        // Runs on the server's thread. The request is stored before the response is sent, so a
        // test that has read its response finds that request in Requests().
        const SessionHandler handler = [this](std::shared_ptr<ServerSessionInterface> session) {
            const Request& request = session->GetRequest();
            Response response;
            {
                // The lock stays held while answer_ runs. An answer that blocks therefore also
                // blocks Answer(), Requests() and Refusal(), and the test must not call these
                // until it has let the answer go on. The block ends before SendResponse, since the
                // catch below takes the same non-recursive mutex again.
                std::lock_guard guard(lock_);
                requests_.push_back(request);
                // Without an answer set, the target comes back as the body, which lets a test tell
                // which request a response belongs to.
                response = answer_ ? answer_(request) : Response{200, request.target, {}};
            }
            if (response.status < 0) {
                return;  // drops the session without an answer
            }
            // A response the session will not write makes SendResponse throw. Catching it here
            // keeps the exception from leaving the handler on the server's thread and saves its
            // text for the test.
            try {
                session->SendResponse(response);
            } catch (const std::invalid_argument& error) {
                std::lock_guard guard(lock_);
                refusal_ = error.what();
            }
        };
        for (const Method method : {Method::Delete, Method::Get, Method::Post, Method::Put, Method::Unknown}) {
            running_.server().AddHandler("^.*$", method, handler);
        }
        running_.Start();
    }

    // Replaces the answer for requests handled from now on. The server runs until the fixture is
    // destroyed, after the test's locals are gone, so an answer that captures locals by reference
    // must have no request left to serve when the test body ends.
    void Answer(std::function<Response(const Request&)> answer)
    {
        std::lock_guard guard(lock_);
        answer_ = std::move(answer);
    }

    // Returns a copy, because the server's thread may append to the list as soon as the lock is
    // released.
    std::vector<Request> Requests()
    {
        std::lock_guard guard(lock_);
        return requests_;
    }

    // Empty until SendResponse has refused a response. The handler stores the text while it still
    // holds the session.
    std::string Refusal()
    {
        std::lock_guard guard(lock_);
        return refusal_;
    }

    std::uint16_t Port() const { return running_.Port(); }

    // Declared before running_, so it is destroyed after the server's thread has been joined and
    // still takes the lines logged while the server stops.
    ScopedLogCapture capture_;

private:
    // Guards answer_, requests_ and refusal_, which the test's thread and the server's thread both
    // use.
    std::mutex lock_;
    std::function<Response(const Request&)> answer_;
    std::vector<Request> requests_;
    std::string refusal_;
    // Last: it goes first, joining the server's thread before what the handler uses goes.
    RunningServer running_;
};

// HTTP/1.1 stays open unless the client says close; HTTP/1.0 closes unless it says keep-alive.
// Each case uses a new connection, and an open one is proved by a second request on it.
TEST_F(SessionTest, KeepAliveFollowsTheRequestsVersionAndConnectionField)
{
    const struct {
        std::string version;
        std::string connectionField;
        bool keptOpen;
    } cases[] = {
        {"HTTP/1.1", "", true},
        {"HTTP/1.1", "Connection: close\r\n", false},
        {"HTTP/1.0", "", false},
        {"HTTP/1.0", "Connection: keep-alive\r\n", true},
    };
    for (const auto& item : cases) {
        const std::string label = item.version + " " + item.connectionField;
        RawConnection connection(Port());
        // With an empty connectionField the blank line follows the request line directly, so the
        // request has no header fields at all.
        connection.Send("GET /first " + item.version + "\r\n" + item.connectionField + "\r\n");
        const auto first = connection.ReadResponse();
        ASSERT_TRUE(first) << label;
        if (item.keptOpen) {
            // Comparing the whole text also shows that a kept connection gets no Connection field,
            // even for the HTTP/1.0 client that asked for keep-alive.
            EXPECT_EQ(*first, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n/first") << label;
            connection.Send("GET /second " + item.version + "\r\n" + item.connectionField + "\r\n");
            const auto second = connection.ReadResponse();
            ASSERT_TRUE(second) << label;
            EXPECT_EQ(BodyOf(*second), "/second") << label;
        } else {
            EXPECT_EQ(*first, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\n\r\n/first") << label;
            EXPECT_TRUE(connection.ReadsEndOfStream()) << label;
        }
    }
}

// Both requests go out in one Send, so bytes of the second may be read along with the first; they
// must be kept until the first is answered.
TEST_F(SessionTest, PipelinedRequestsAreAnsweredInOrder)
{
    RawConnection connection(Port());
    connection.Send(Get("/one") + Get("/two"));
    const auto first = connection.ReadResponse();
    const auto second = connection.ReadResponse();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(BodyOf(*first), "/one");
    EXPECT_EQ(BodyOf(*second), "/two");
}

// One field with a value of 8200 bytes breaks the limit on the header's size. Unlike too many
// fields, which get a 431, this ends the connection without a response, leaves a log line and
// never reaches the handler.
TEST_F(SessionTest, AHeaderBlockOverTheLimitIsAReadFailureWithoutResponse)
{
    RawConnection connection(Port());
    connection.Send(Get("/", "X-Long: " + std::string(8200, 'a') + "\r\n"));
    EXPECT_TRUE(connection.ReadsEndOfStream());
    EXPECT_TRUE(capture_.ContainsSubstring("[http] Failed to read request (beast.http:"));
    EXPECT_TRUE(Requests().empty());
}

// The answer is only the body's size, so the 5 MiB come in but are not sent back.
TEST_F(SessionTest, BodiesUpToTheLimitAreReadWholeAndLargerOnesAnswered413)
{
    Answer([](const Request& request) { return Response{200, std::to_string(request.body.size()), {}}; });
    const std::string body(5 * 1024 * 1024, 'b');
    RawConnection whole(Port());
    whole.Send("POST /b HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto answer = whole.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(BodyOf(*answer), std::to_string(body.size()));

    RawConnection tooLarge(Port());
    // Declares 9 MiB and sends none of it, so the 413 can rest on Content-Length alone. A server
    // that waited for the body would leave this client without an answer.
    tooLarge.Send("POST /b HTTP/1.1\r\nContent-Length: " + std::to_string(9 * 1024 * 1024) + "\r\n\r\n");
    const auto refused = tooLarge.ReadResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(tooLarge.ReadsEndOfStream());
    // Only the 5 MiB request reached the handler.
    EXPECT_EQ(Requests().size(), 1u);
}

// The read buffer holds what is read and not parsed yet, at most ServerLimits::readBufferLimit:
// a chunk's size line or a request's trailer fields that do not fit are refused when it is full,
// not buffered for as long as the client sends them. Trailer fields within it are taken.
TEST_F(SessionTest, AChunkLineOrTrailerBeyondTheReadBufferIsAnswered413WhenItIsFull)
{
    Answer([](const Request& request) { return Response{200, request.body, {}}; });
    const std::string chunked = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Four times the buffer's limit, so the text cannot fit however much of the earlier input has
    // been parsed and removed.
    const std::string beyond(4 * ServerLimits{}.readBufferLimit, 'a');
    // Each rest follows a complete chunked header and stops before the line or the trailer block
    // it is in has ended. The last case is 8192 fields of 8 bytes, 64 KiB without the closing
    // blank line, so the full buffer is met first and the answer is 413, not the 431 for too many
    // fields.
    const struct {
        std::string label;
        std::string rest;
    } cases[] = {
        {"chunk extension", "3;x=" + beyond},
        {"chunk size line", "3" + std::string(beyond.size(), '0')},
        {"extension of the last chunk", "3\r\nabc\r\n0;x=" + beyond},
        {"one trailer field", "3\r\nabc\r\n0\r\nX-Trailer: " + beyond},
        {"many trailer fields", "3\r\nabc\r\n0\r\n" + [] {
             std::string fields;
             for (int i = 0; i < 8192; ++i) {
                 fields += "X-T: 1\r\n";
             }
             return fields;
         }()},
    };
    const std::string tooLarge = "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    for (const auto& item : cases) {
        RawConnection connection(Port());
        connection.Send(chunked + item.rest);  // the server may close before it has taken everything
        EXPECT_EQ(connection.ReadResponse().value_or("<none>"), tooLarge) << item.label;
        EXPECT_TRUE(connection.ReadsEndOfStream()) << item.label;
    }
    EXPECT_TRUE(Requests().empty());
    EXPECT_TRUE(capture_.ContainsSubstring("[http] Refused request: a chunk's size line or the trailer fields exceed"));

    // An extension and a trailer field that fit are accepted. The next request is in the same
    // Send, so the bytes behind the trailer must be kept and parsed as a request of their own.
    RawConnection fits(Port());
    ASSERT_TRUE(fits.Send(chunked + "3;x=1\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n" + Get("/next")));
    EXPECT_EQ(BodyOf(fits.ReadResponse().value_or("")), "abc");
    EXPECT_TRUE(fits.ReadResponse()) << "the connection goes on";
    EXPECT_EQ(Requests().size(), 2u);
}

// Each parsed field is an allocation of its own: their number is bounded as their bytes are.
TEST_F(SessionTest, HeaderAndTrailerFieldsBeyondTheirBoundsAreAnswered431AndTheConnectionClosed)
{
    // Repeats a line count times. The lines used are 4 bytes with an empty value, so a case
    // reaches the bound on the number of fields before the one on bytes.
    const auto fields = [](std::uint32_t count, const std::string& line) {
        std::string text;
        for (std::uint32_t i = 0; i < count; ++i) {
            text += line;
        }
        return text;
    };
    const ServerLimits limits;
    const std::string chunked = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
    // 1998 lines of "a:" come to 7992 bytes, 8010 with the request line and the blank line, so
    // that case is refused for its count. The case with the unfinished body must be answered
    // although the rest of its chunk never comes. The bound itself is still allowed; one field
    // more is not.
    const struct {
        std::string label;
        std::string request;
        bool refused;
    } cases[] = {
        {"header fields at the bound", "GET / HTTP/1.1\r\n" + fields(limits.headerFields, "a:\r\n") + "\r\n", false},
        {"one header field more", "GET / HTTP/1.1\r\n" + fields(limits.headerFields + 1, "a:\r\n") + "\r\n", true},
        {"many header fields of one name", "GET / HTTP/1.1\r\n" + fields(1998, "a:\r\n") + "\r\n", true},
        {"many header fields with an unfinished body",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + fields(1000, "a:\r\n") + "\r\n5\r\nab", true},
        {"trailer fields at the bound", chunked + fields(limits.trailerFields, "t:\r\n") + "\r\n", false},
        {"one trailer field more", chunked + fields(limits.trailerFields + 1, "t:\r\n") + "\r\n", true},
        {"many trailer fields", chunked + fields(3000, "t:\r\n") + "\r\n", true},
    };
    const std::string tooMany =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    for (const auto& item : cases) {
        RawConnection connection(Port());
        connection.Send(item.request);
        const std::string answer = connection.ReadResponse().value_or("<none>");
        if (item.refused) {
            EXPECT_EQ(answer, tooMany) << item.label;
            EXPECT_TRUE(connection.ReadsEndOfStream()) << item.label;
        } else {
            // Only the start is compared, since these cases check acceptance and not the body.
            EXPECT_EQ(answer.find("HTTP/1.1 200 OK\r\n"), 0u) << item.label << ": " << answer;
        }
    }
    // The two accepted cases are the ones exactly at the header and trailer bounds.
    EXPECT_EQ(Requests().size(), 2u);
    // The refusals share one line a minute.
    EXPECT_TRUE(capture_.ContainsSubstring("[http] Refused request: its header holds more than the 100 fields"));
}

// What many small requests free is given back as a large one's is, once it comes to some
// megabytes together.
TEST_F(SessionTest, TheMemoryManySmallRequestsFreedIsGivenBackTogether)
{
    // One connection carries all the requests, so the memory has to be counted and given back
    // while it stays open, not when it closes.
    RawConnection connection(Port());
    std::string fields;
    // With a bound of 100 this makes 99 fields, about 5.3 KB of text. The 400 requests below add
    // up to some 2.1 MB, though none alone comes near a megabyte.
    for (std::uint32_t i = 0; i < ServerLimits{}.headerFields - 1; ++i) {
        fields += "X-Field-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    }
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(connection.Send(Get("/small", fields))) << i;
        ASSERT_TRUE(connection.ReadResponse()) << i;
    }
    // The memory may be given back after the client has its last response, so the test waits for
    // the line and does not look just once.
    EXPECT_TRUE(WaitForLog(capture_, "Returned freed heap memory"));
}

// Once a request whose body took a megabyte or more is freed, whether it was answered or its
// connection ended halfway, the heap memory it leaves free is given back to the system.
TEST_F(SessionTest, AFreedLargeBodyHasItsMemoryGivenBack)
{
    Answer([](const Request& request) { return Response{200, std::to_string(request.body.size()), {}}; });
    // 2 MiB, above the megabyte from which a single body counts as large.
    const std::string body(2 * 1024 * 1024, 'b');
    {
        RawConnection whole(Port());
        ASSERT_TRUE(whole.Send("POST /b HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        EXPECT_EQ(BodyOf(whole.ReadResponse().value_or("")), std::to_string(body.size()));
    }
    EXPECT_TRUE(WaitForLog(capture_, "Returned freed heap memory"));
    // Without this the line from the first part would satisfy the second wait at once.
    capture_.Clear();
    {
        RawConnection halfway(Port());
        // Declares 4 MiB but sends 2 MiB and then resets, so the request never becomes whole. What
        // was already read for it must be released all the same.
        ASSERT_TRUE(halfway.Send("POST /b HTTP/1.1\r\nContent-Length: " + std::to_string(2 * body.size()) + "\r\n\r\n" + body));
        halfway.Reset();
    }
    EXPECT_TRUE(WaitForLog(capture_, "Returned freed heap memory"));
}

// Where two readers of one request could disagree on its host, its origin or the end of its body,
// the server refuses it and closes, because the bytes that follow can no longer be assigned to a
// request with certainty.
TEST_F(SessionTest, AmbiguousFramingIsAnswered400AndTheConnectionClosed)
{
    const std::string bad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // A second Host or Origin is refused even with an equal value or another spelling.
    // Transfer-Encoding is refused beside Content-Length in either order, and when chunked is
    // missing, repeated or not last. Two Transfer-Encoding fields count as one list, so gzip
    // followed by Chunked is accepted, and the handler gets the body without the gzip being
    // undone.
    const struct {
        std::string head;
        bool refused;
    } cases[] = {
        {"Host: localhost\r\nHost: evil.example\r\n", true},
        {"Host: localhost\r\nhost: localhost\r\n", true},
        {"Host: localhost\r\nOrigin: http://localhost:8080\r\nOrigin: http://evil.example\r\n", true},
        {"Host: localhost\r\norigin: null\r\nOrigin: null\r\n", true},
        {"Host: localhost\r\nOrigin: http://localhost:8080\r\nContent-Length: 5\r\n", false},
        {"Host: localhost\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n", true},
        {"Host: localhost\r\nContent-Length: 5\r\nTransfer-Encoding: xchunked\r\n", true},
        {"Host: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", true},
        {"Host: localhost\r\nTransfer-Encoding: chunked, identity\r\n", true},
        {"Host: localhost\r\nTransfer-Encoding: chunked, chunked\r\n", true},
        {"Host: localhost\r\nTransfer-Encoding: identity\r\n", true},
        {"Host: localhost\r\nTransfer-Encoding: \r\n", true},
        {"Host: localhost\r\nTransfer-Encoding: chunked\r\n", false},
        {"Host: localhost\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n", false},
        {"Host: localhost\r\nContent-Length: 5\r\n", false},
    };
    for (const auto& item : cases) {
        // The cases share one server and its list of requests, so each compares with the count
        // before it.
        const std::size_t before = Requests().size();
        // "unked" followed by the line's end finds both chunked and Chunked. Heads with a
        // Content-Length get the plain five bytes, which is what their length declares.
        const bool chunked = item.head.find("unked\r\n") != std::string::npos &&
                             item.head.find("Content-Length") == std::string::npos;
        RawConnection connection(Port());
        connection.Send("POST /f HTTP/1.1\r\n" + item.head + "\r\n" + (chunked ? "5\r\nhello\r\n0\r\n\r\n" : "hello"));
        const auto answer = connection.ReadResponse();
        ASSERT_TRUE(answer) << item.head;
        if (item.refused) {
            EXPECT_EQ(*answer, bad) << item.head;
            EXPECT_TRUE(connection.ReadsEndOfStream()) << item.head;
            EXPECT_EQ(Requests().size(), before) << item.head;
        } else {
            EXPECT_EQ(BodyOf(*answer), "/f") << item.head;
            ASSERT_EQ(Requests().size(), before + 1) << item.head;
            EXPECT_EQ(Requests().back().body, "hello") << item.head;
        }
    }
}

// Every answer sets a Content-Type and none of the expected texts has it: a handler's own header
// fields are not written. A 204 has no Content-Length either, while an empty 200 or 403 says 0.
// Status 201 is written as 000 with an unknown reason, and its body is still sent.
TEST_F(SessionTest, StatusesAreWrittenWithOnlyContentLengthAndConnection)
{
    const struct {
        std::int32_t status;
        std::string body;
        std::string wire;
    } cases[] = {
        {201, "made", "HTTP/1.1 000 <unknown-status>\r\nContent-Length: 4\r\n\r\nmade"},
        {204, "", "HTTP/1.1 204 No Content\r\n\r\n"},
        {200, "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {401, "{\"errorCode\": 401}", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 18\r\n\r\n{\"errorCode\": 401}"},
        {403, "", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& item : cases) {
        // The answer refers to this turn's item, so its response must be read before the loop
        // moves on.
        Answer([&](const Request&) { return Response{item.status, item.body, {{"Content-Type", "text/plain"}}}; });
        RawConnection connection(Port());
        connection.Send(Get("/"));
        EXPECT_EQ(connection.ReadResponse().value_or("<none>"), item.wire) << item.status;
    }
}

// A 204 cannot carry a body, so SendResponse throws before writing anything. The fixture's handler
// then returns without another answer, and the client sees only the close.
TEST_F(SessionTest, A204WithABodyIsRefusedToTheCallerAndNothingIsWritten)
{
    Answer([](const Request&) { return Response{204, "body", {}}; });
    RawConnection connection(Port());
    connection.Send(Get("/"));
    EXPECT_TRUE(connection.ReadsEndOfStream());
    EXPECT_EQ(Refusal(), "invalid response body");
}

// Headers are looked up without regard to case, so both spellings of Authorization are one entry.
// It keeps the value that came first and also the spelling that came first, as the check of the
// stored key shows.
TEST_F(SessionTest, ARepeatedHeaderKeepsItsFirstValueInAnySpelling)
{
    RawConnection connection(Port());
    connection.Send(Get("/", "X-A: 1\r\nX-A: 2\r\nAuthorization: Bearer first\r\nauthorization: Bearer second\r\n"));
    ASSERT_TRUE(connection.ReadResponse());
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    const Headers& headers = requests[0].headers;
    EXPECT_EQ(headers.at("X-A"), "1");
    EXPECT_EQ(headers.count("authorization"), 1u);
    EXPECT_EQ(headers.find("authorization")->first, "Authorization");
    EXPECT_EQ(headers.at("Authorization"), "Bearer first");
    EXPECT_EQ(requests[0].method, Method::Get);
    EXPECT_EQ(requests[0].timeout, 0);
}

// The status -1 makes the fixture's handler return without answering. The connection must then
// end, or the client would wait for a response that nobody is going to send.
TEST_F(SessionTest, AHandlerThatDropsTheSessionClosesTheConnection)
{
    Answer([](const Request&) { return Response{-1, {}, {}}; });
    RawConnection connection(Port());
    connection.Send(Get("/"));
    EXPECT_TRUE(connection.ReadsEndOfStream());
}

TEST_F(SessionTest, APeerThatClosesAfterAResponseCausesNoLogLine)
{
    {
        RawConnection connection(Port());
        connection.Send(Get("/"));
        ASSERT_TRUE(connection.ReadResponse());
        // Ends only the client's sending side, so the server finds the end of the stream between
        // two requests. That is the normal end of a kept connection, not a failed read.
        connection.FinishSending();
        EXPECT_TRUE(connection.ReadsEndOfStream());
    }
    for (const auto& message : capture_.Messages()) {
        EXPECT_EQ(message.find("[http] Failed"), std::string::npos) << message;
    }
}

// The number of captured lines that contain the text.
std::size_t LinesWith(const ScopedLogCapture& capture, const std::string& text)
{
    const auto messages = capture.Messages();
    return std::count_if(messages.begin(), messages.end(),
                         [&text](const std::string& message) { return message.find(text) != std::string::npos; });
}

TEST_F(SessionTest, ClientsThatResetBeforeTheirAnswerAddOneLineBetweenThem)
{
    // Each answer waits until its client has reset the connection, so every write fails.
    struct Turn {
        std::promise<void> received;
        std::promise<void> reset;
    };
    // Separate from the fixture's lock_, which the handler holds while the answer waits. The
    // shared pointer is copied under this lock, so the Turn lives on while either side uses it.
    std::mutex turnLock;
    std::shared_ptr<Turn> turn;
    Answer([&](const Request& request) {
        std::shared_ptr<Turn> current;
        {
            std::lock_guard guard(turnLock);
            current = turn;
        }
        // Null for the last request, which is answered without waiting.
        if (current) {
            current->received.set_value();
            current->reset.get_future().wait();
        }
        return Response{200, std::string(64 * 1024, 'x') + request.target, {}};
    });
    for (int i = 0; i < 20; ++i) {
        auto current = std::make_shared<Turn>();
        {
            std::lock_guard guard(turnLock);
            turn = current;
        }
        RawConnection connection(Port());
        connection.Send(Get("/reset-" + std::to_string(i)));
        // The reset must come after the request has reached the handler; an earlier one could make
        // the read fail and no response would be written.
        current->received.get_future().wait();
        connection.Reset();
        current->reset.set_value();
    }
    {
        std::lock_guard guard(turnLock);
        turn = nullptr;
    }
    // A last answer on a new connection comes after the writes of the resets have failed.
    RawConnection last(Port());
    last.Send(Get("/last"));
    ASSERT_TRUE(last.ReadResponse());
    // Twenty failed writes share one line. The looser bound on all failures leaves room for one
    // line of another kind.
    EXPECT_EQ(LinesWith(capture_, "[http] Failed to write response"), 1u);
    EXPECT_LE(LinesWith(capture_, "[http] Failed"), 2u);
}

// The default limits with one of the time limits set.
ServerLimits WithTimeout(std::chrono::milliseconds ServerLimits::*timeout, std::chrono::milliseconds value)
{
    ServerLimits limits;
    limits.*timeout = value;
    return limits;
}

class IdleSessionTest : public SessionTest {
protected:
    // 50ms, so that a test can wait for the deadline itself. It applies to every connection of the
    // fixture, also between two requests.
    IdleSessionTest() : SessionTest(WithTimeout(&ServerLimits::idleTimeout, std::chrono::milliseconds(50))) {}
};

// Covers three ways to have no whole request: nothing sent, a header cut off inside a field name,
// and a kept connection with no further request. Each ends without more bytes, and only the last
// had a request that reached the handler.
TEST_F(IdleSessionTest, AConnectionWithoutAWholeRequestIsClosedAfterTheDeadline)
{
    RawConnection silent(Port());
    EXPECT_TRUE(silent.ReadsEndOfStream());

    RawConnection partial(Port());
    partial.Send("GET / HTTP/1.1\r\nHost");
    EXPECT_TRUE(partial.ReadsEndOfStream());

    RawConnection keptAlive(Port());
    keptAlive.Send(Get("/"));
    ASSERT_TRUE(keptAlive.ReadResponse());
    EXPECT_TRUE(keptAlive.ReadsEndOfStream());

    EXPECT_TRUE(capture_.Contains("[http] Closed connection that sent no whole request within 50ms"));
    EXPECT_EQ(Requests().size(), 1u);
}

class SlowIdleSessionTest : public SessionTest {
protected:
    // Long enough to connect and send two requests before the deadline, short enough for the 700ms
    // sleep in the test to pass it.
    SlowIdleSessionTest() : SessionTest(WithTimeout(&ServerLimits::idleTimeout, std::chrono::milliseconds(500))) {}
};

TEST_F(SlowIdleSessionTest, ARequestReadInFullIsAnsweredEvenWhenItsDeadlinePassedBeforeItsTurn)
{
    // The first request holds the server's thread past the second connection's deadline, so the
    // whole second request and its deadline are both due when the thread is free again.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    Answer([&](const Request& request) {
        if (request.target == "/hold") {
            holding.set_value();
            released.wait();
        }
        return Response{200, request.target, {}};
    });
    // Connects before the holder, so that the server can accept it and start its deadline before
    // the thread is held.
    RawConnection waiting(Port());
    RawConnection holder(Port());
    holder.Send(Get("/hold"));
    holding.get_future().wait();
    // Sent right after the thread is held, well within the 500ms, so the request is in time
    // although the server can read it only after about 700ms.
    waiting.Send(Get("/waited"));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    release.set_value();

    ASSERT_TRUE(holder.ReadResponse());
    const auto answer = waiting.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(BodyOf(*answer), "/waited");
}

class WriteDeadlineSessionTest : public SessionTest {
protected:
    // Only the time for taking in a response is shortened; the idle limit keeps its default, so a
    // slow step of the test does not close a connection for another reason.
    WriteDeadlineSessionTest() : SessionTest(WithTimeout(&ServerLimits::writeTimeout, std::chrono::milliseconds(200))) {}
};

TEST_F(WriteDeadlineSessionTest, AResponseThePeerDoesNotTakeInEndsItsConnectionWhileReadAnswersStayServed)
{
    // More than the send buffer the server gives a connection and what the peer's kernel takes
    // in unread, far less than the kernel would let the send buffer grow to by itself.
    const std::string large(2u << 20, 'x');
    Answer([&large](const Request& request) {
        return Response{200, request.target == "/large" ? large : request.target, {}};
    });
    RawConnection unread(Port());
    unread.Send(Get("/large"));
    // The client reads nothing until this line has appeared. Reading earlier would make room in
    // the buffers and let the write go on.
    EXPECT_TRUE(WaitForLog(capture_, "[http] Closed connection that did not take its response within 200ms"));
    const std::string taken = unread.ReadToEnd();
    EXPECT_LT(taken.size(), large.size()) << "the connection ended before the response did";

    RawConnection read(Port());
    read.Send(Get("/small"));
    const auto answer = read.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(BodyOf(*answer), "/small");
    read.Send(Get("/again"));
    ASSERT_TRUE(read.ReadResponse()) << "a response taken in keeps its connection";
    // A write ended by its deadline is reported as such and not a second time as a failed write.
    EXPECT_EQ(LinesWith(capture_, "[http] Failed to write response"), 0u);
}

// A route whose header check decides by the header "X-Verdict": "refuse" answers 401 at once,
// "later" lets the body be read from another thread, "small" lets a body of at most 4 bytes be
// read at once, "drop" drops the request; the handler
// answers with the size of the body it got.
class HeaderCheckTest : public testing::Test {
protected:
    // Gives the route two callables: the first gets the request with its whole body, the second
    // sees the header alone and decides whether the body is read.
    void SetUp() override
    {
        running_.server().AddHandler(
            "^/checked$", Method::Put,
            [this](std::shared_ptr<ServerSessionInterface> session) {
                const Request request = session->GetRequest();
                handled_ += 1;
                session->SendResponse(Response{200, std::to_string(request.body.size()), {}});
            },
            [this](std::shared_ptr<ServerSessionInterface> session, std::function<void()> readBody) {
                const Request header = session->GetRequest();
                EXPECT_TRUE(header.body.empty());
                const std::string verdict = header.headers.count("X-Verdict") ? header.headers.at("X-Verdict") : "";
                if (verdict == "refuse") {
                    session->SendResponse(Response{401, "", {}});
                } else if (verdict == "small") {
                    // Has to come before readBody, so that the lowered bound holds from the body's
                    // first byte.
                    session->LimitBody(4);
                    readBody();
                } else if (verdict == "later") {
                    // The check returns before the decision is made; the new thread then calls
                    // readBody from outside the server's thread.
                    deciders_.emplace_back(std::move(readBody));
                }
            });
        running_.Start();
    }
    // Joins while the server still runs, because destroying a std::thread that is still joinable
    // terminates the program.
    void TearDown() override
    {
        for (auto& decider : deciders_) {
            decider.join();
        }
    }

    // Raised on the server's thread before the response is sent, so a test that has read the
    // response sees its request counted.
    std::atomic<int> handled_{0};
    std::vector<std::thread> deciders_;
    // Last: it goes first, joining the server's thread before what the handler uses goes.
    RunningServer running_;
};

TEST_F(HeaderCheckTest, ARefusalComesBeforeTheBodyAndClosesTheConnectionWhileALaterYesReadsIt)
{
    // The declared length is separate from what a test sends after it, so a body can be left
    // unfinished on purpose.
    const auto put = [](const std::string& verdict, std::size_t length) {
        return "PUT /checked HTTP/1.1\r\nX-Verdict: " + verdict + "\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\n";
    };
    RawConnection refused(running_.Port());
    // Declares 8 MiB and sends 12 bytes, so a 401 can only arrive if the server does not wait for
    // the body.
    ASSERT_TRUE(refused.Send(put("refuse", 8u << 20) + "{\"additions\""));
    const auto refusal = refused.ReadResponse();
    ASSERT_TRUE(refusal) << "answered before the body came";
    EXPECT_EQ(*refusal, "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(refused.ReadsEndOfStream());

    RawConnection dropped(running_.Port());
    ASSERT_TRUE(dropped.Send(put("drop", 3) + "abc"));
    EXPECT_TRUE(dropped.ReadsEndOfStream());

    RawConnection accepted(running_.Port());
    ASSERT_TRUE(accepted.Send(put("later", 3) + "abc"));
    const auto answer = accepted.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(BodyOf(*answer), "3");
    // The check runs again for each request of a connection, so this one starts a second deciding
    // thread.
    ASSERT_TRUE(accepted.Send(put("later", 2) + "de"));
    const auto again = accepted.ReadResponse();
    ASSERT_TRUE(again) << "a request read whole keeps its connection";
    EXPECT_EQ(BodyOf(*again), "2");
    // The refused and the dropped request never reached the handler.
    EXPECT_EQ(handled_.load(), 2);
}

// A route that needs little lowers its request's bound: a body declared larger is refused before
// any of it is read, one sent in chunks once it grows beyond the bound; the next request of a
// connection has the server's bound again.
TEST_F(HeaderCheckTest, ALoweredBoundRefusesALargerBodyDeclaredOrSentInChunks)
{
    const std::string tooLarge = "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    RawConnection declared(running_.Port());
    // The declared 8388608 bytes are far above the bound of 4, and the refusal must not wait for
    // them.
    ASSERT_TRUE(declared.Send("PUT /checked HTTP/1.1\r\nX-Verdict: small\r\nContent-Length: 8388608\r\n\r\nabcde"));
    EXPECT_EQ(declared.ReadResponse(), tooLarge) << "answered before the body came";
    EXPECT_TRUE(declared.ReadsEndOfStream());

    RawConnection chunked(running_.Port());
    // Each chunk of 3 bytes fits by itself; the second brings the sum to 6, above 4.
    ASSERT_TRUE(chunked.Send("PUT /checked HTTP/1.1\r\nX-Verdict: small\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"));
    EXPECT_EQ(chunked.ReadResponse(), tooLarge);
    EXPECT_TRUE(chunked.ReadsEndOfStream());
    EXPECT_EQ(handled_.load(), 0);

    // The chunks' extensions count with their data.
    RawConnection extended(running_.Port());
    // The single data byte would fit, but together with its extension it exceeds 4. The next case
    // has 2 data bytes and a shorter extension, and stays within the bound.
    ASSERT_TRUE(extended.Send("PUT /checked HTTP/1.1\r\nX-Verdict: small\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "1;x=abcd\r\na\r\n0\r\n\r\n"));
    EXPECT_EQ(extended.ReadResponse(), tooLarge);
    EXPECT_TRUE(extended.ReadsEndOfStream());
    EXPECT_EQ(handled_.load(), 0);

    RawConnection withinBound(running_.Port());
    ASSERT_TRUE(withinBound.Send("PUT /checked HTTP/1.1\r\nX-Verdict: small\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "2;x\r\nab\r\n0\r\n\r\n"));
    EXPECT_EQ(BodyOf(withinBound.ReadResponse().value_or("")), "2");
    // Sets the count back to zero, so the 2 expected at the end are the two requests of the last
    // connection.
    EXPECT_EQ(handled_.exchange(0), 1);

    RawConnection fits(running_.Port());
    ASSERT_TRUE(fits.Send("PUT /checked HTTP/1.1\r\nX-Verdict: small\r\nContent-Length: 4\r\n\r\nabcd"));
    const auto answer = fits.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(BodyOf(*answer), "4");
    // 6 bytes on the connection whose last request was held to 4: LimitBody applies to one request
    // and not to those after it.
    ASSERT_TRUE(fits.Send("PUT /checked HTTP/1.1\r\nX-Verdict: later\r\nContent-Length: 6\r\n\r\nabcdef"));
    const auto next = fits.ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(BodyOf(*next), "6");
    EXPECT_EQ(handled_.load(), 2);
}

}  // namespace
}  // namespace Morvane::Dravik::Http::Tests
