#include "agent_client/NamedPipeClient.h"
#include "agent_client/PipeHttpResponseParser.h"
#include "agent_client/Zub.h"
#include "agent_client/ZubErrorException.h"
#include "platform/pipe/testing/FakePipeClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

using namespace Zub;
using Morvane::Testing::FakePipeClient;

namespace {

struct ParseCase {
    const char* name;
    std::string text;
    PipeParseResult result;
    std::string content;
};

PipeParseResult ParseAll(const std::string& text, PipeHttpResponse& response)
{
    PipeHttpResponseParser parser;
    return parser.Parse(response, text);
}

}  // namespace

TEST(PipeHttpResponseParser, ReadsTheCasesOfTheTable)
{
    const std::string head = "HTTP/1.1 200 OK\r\n";
    const std::vector<ParseCase> cases = {
        {"length", head + "Content-Length: 4\r\n\r\nbodyIGNORED", PipeParseResult::Completed, "body"},
        {"length 0 ends at the blank line", head + "Content-Length: 0\r\n\r\nextra", PipeParseResult::Completed, ""},
        {"no length ends at the blank line", head + "X-A: b\r\n\r\nextra", PipeParseResult::Completed, ""},
        {"chunked in any case", head + "Transfer-Encoding: ChUnKeD\r\n\r\n4\r\nWiki\r\n0\r\n\r\n",
         PipeParseResult::Completed, "Wiki"},
        {"two chunks", head + "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n",
         PipeParseResult::Completed, "Wikipedia"},
        {"chunk extension", head + "Transfer-Encoding: chunked\r\n\r\n4;name=value\r\nWiki\r\n0\r\n\r\n",
         PipeParseResult::Completed, "Wiki"},
        {"trailer line", head + "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\nExpires: never\r\n\r\n",
         PipeParseResult::Completed, "Wiki"},
        {"zero byte in the body", head + "Content-Length: 3\r\n\r\na" + std::string(1, '\0') + "b",
         PipeParseResult::Completed, std::string("a\0b", 3)},
        {"header block only", head + "Content-Length: 4\r\n\r\nbo", PipeParseResult::Incomplete, "bo"},
        {"status line only", head, PipeParseResult::Incomplete, ""},
        {"empty reason", "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok", PipeParseResult::Completed, "ok"},
        {"colon without blank", head + "Content-Length:4\r\n\r\nbody", PipeParseResult::Error, ""},
        {"separator in a name", head + "Content(Length: 4\r\n\r\nbody", PipeParseResult::Error, ""},
        {"blank in a name", head + "Content Length: 4\r\n\r\nbody", PipeParseResult::Error, ""},
        {"status 99", "HTTP/1.1 99 Low\r\n\r\n", PipeParseResult::Error, ""},
        {"status 1000", "HTTP/1.1 1000 High\r\n\r\n", PipeParseResult::Error, ""},
        {"status of many digits", "HTTP/1.1 4294967496 Wrap\r\n\r\n", PipeParseResult::Error, ""},
        {"not HTTP", "HTTX/1.1 200 OK\r\n\r\n", PipeParseResult::Error, ""},
        {"negative length", head + "Content-Length: -1\r\n\r\nx", PipeParseResult::Error, ""},
        {"length beyond the bound", head + "Content-Length: 1048577\r\n\r\nx", PipeParseResult::Error, ""},
        {"length at the bound", head + "Content-Length: 1048576\r\n\r\nx", PipeParseResult::Incomplete, "x"},
        {"length of many digits", head + "Content-Length: 99999999999999999999\r\n\r\nx", PipeParseResult::Error,
         ""},
        {"chunk size beyond the bound", head + "Transfer-Encoding: chunked\r\n\r\n100001\r\nx",
         PipeParseResult::Error, ""},
        {"chunk size that overflows", head + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nx",
         PipeParseResult::Error, ""},
        {"chunk size of many zeros", head + "Transfer-Encoding: chunked\r\n\r\n" + std::string(40, '0') + "\r\n",
         PipeParseResult::Error, ""},
    };
    for (const ParseCase& c : cases) {
        PipeHttpResponse response;
        EXPECT_EQ(ParseAll(c.text, response), c.result) << c.name;
        if (c.result != PipeParseResult::Error) {
            EXPECT_EQ(std::string(response.content.begin(), response.content.end()), c.content) << c.name;
            EXPECT_EQ(response.statusCode, 200u) << c.name;
        }
    }
}

TEST(PipeHttpResponseParser, FillsVersionHeadersStatusAndKeepAlive)
{
    PipeHttpResponse response;
    ASSERT_EQ(ParseAll("HTTP/1.0 503 Service Unavailable\r\nX-A:  two blanks\r\nX-A: again\r\n"
                       "Connection: keep-alive\r\nContent-Length: 1\r\n\r\nz",
                       response),
              PipeParseResult::Completed);
    EXPECT_EQ(response.versionMajor, 1);
    EXPECT_EQ(response.versionMinor, 0);
    EXPECT_EQ(response.statusCode, 503u);
    EXPECT_EQ(response.statusText, "Service Unavailable");
    ASSERT_EQ(response.headers.size(), 4u);
    EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"X-A", " two blanks"}));
    EXPECT_EQ(response.headers[1].second, "again");
    EXPECT_TRUE(response.keepAlive);

    PipeHttpResponse noReason;
    ASSERT_EQ(ParseAll("HTTP/1.1 204 \r\nX-B: c\r\n\r\n", noReason), PipeParseResult::Completed);
    EXPECT_EQ(noReason.statusText, "");
    EXPECT_EQ(noReason.headers, (std::vector<std::pair<std::string, std::string>>{{"X-B", "c"}}));

    const std::pair<std::string, bool> keepAlive[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", true},
        {"HTTP/1.0 200 OK\r\n\r\n", false},
        {"HTTP/2.0 200 OK\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false},
    };
    for (const auto& [text, expected] : keepAlive) {
        PipeHttpResponse parsed;
        ASSERT_EQ(ParseAll(text + "\n", parsed), PipeParseResult::Completed) << text;
        EXPECT_EQ(parsed.keepAlive, expected) << text;
    }
}

TEST(PipeHttpResponseParser, BoundsTheBodyOfChunks)
{
    std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(0x80000, 'c');
    for (int i = 0; i < 3; ++i) {
        text += "80000\r\n" + chunk + "\r\n";
    }
    PipeHttpResponse response;
    EXPECT_EQ(ParseAll(text, response), PipeParseResult::Error);
    EXPECT_LE(response.content.size(), kMaxPipeAnswerBytes);
}

namespace {

// A clock that moves only when the client sleeps, and records the sleeps.
struct RecordingWaits {
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::milliseconds> sleeps;

    PipeWaits Make()
    {
        PipeWaits waits;
        waits.sleep = [this](std::chrono::milliseconds duration) {
            sleeps.push_back(duration);
            now += duration;
        };
        waits.now = [this] { return now; };
        return waits;
    }
};

const std::string kPipeName = "\\\\.\\pipe\\quenta.sock";

}  // namespace

TEST(NamedPipeClient, TriesABusyPipeFiveTimesWithFourWaitsOfOneSecond)
{
    auto pipe = std::make_unique<FakePipeClient>();
    auto script = pipe->SharedScript();
    script->openResults = {231, 231, 231, 231, 231};
    RecordingWaits waits;
    try {
        NamedPipeClient client(kPipeName, std::move(pipe), waits.Make());
        FAIL() << "opened";
    } catch (const ZubErrorException&) {
        FAIL() << "a busy pipe is not a missing one";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "can't open pipe '\\\\.\\pipe\\quenta.sock', err code = 231");
    }
    EXPECT_EQ(std::count(script->calls.begin(), script->calls.end(), "open " + kPipeName), 5);
    EXPECT_EQ(waits.sleeps, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(1)));
}

TEST(NamedPipeClient, TriesAMissingPipeFiveTimesAtOnceAndEndsInCode3)
{
    auto pipe = std::make_unique<FakePipeClient>();
    auto script = pipe->SharedScript();
    script->openResults = {2, 2, 2, 2, 2};
    RecordingWaits waits;
    try {
        NamedPipeClient client(kPipeName, std::move(pipe), waits.Make());
        FAIL() << "opened";
    } catch (const ZubErrorException& error) {
        EXPECT_EQ(error.Rc(), ZUB_CONNECTION_ERROR);
        EXPECT_EQ(error.Message(), "can't open pipe '\\\\.\\pipe\\quenta.sock', err code = 2");
    }
    EXPECT_EQ(script->calls.size(), 5u);
    EXPECT_TRUE(waits.sleeps.empty());

    // Busy first, then opened: one wait.
    auto busyOnce = std::make_unique<FakePipeClient>();
    busyOnce->Shared().openResults = {231};
    RecordingWaits second;
    NamedPipeClient opened(kPipeName, std::move(busyOnce), second.Make());
    EXPECT_EQ(second.sleeps.size(), 1u);
}

TEST(NamedPipeClient, ParsesAnAnswerInTwoPiecesOnceAndKeepsZeroBytes)
{
    auto pipe = std::make_unique<FakePipeClient>();
    auto script = pipe->SharedScript();
    script->pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", std::string("{\0}ab", 5)};
    RecordingWaits waits;
    {
        NamedPipeClient client(kPipeName, std::move(pipe), waits.Make());
        EXPECT_EQ(client.Get("/api/agent/v1/status"), 200u);
        EXPECT_EQ(client.GetBody(), std::string("{\0}ab", 5));
    }
    EXPECT_EQ(script->calls, (std::vector<std::string>{
                                 "open " + kPipeName,
                                 "write GET /api/agent/v1/status HTTP/1.1\r\nHost: localhost\r\n\r\n", "close"}));
}

TEST(NamedPipeClient, ReportsSilenceMalformedAnswersAndPipeFailures)
{
    const auto failureOf = [](std::deque<std::string> pieces, bool closeAfter, std::uint32_t writeResult,
                              RecordingWaits& waits) -> std::string {
        auto pipe = std::make_unique<FakePipeClient>();
        pipe->Shared().pieces = std::move(pieces);
        pipe->Shared().closeAfterPieces = closeAfter;
        pipe->Shared().writeResult = writeResult;
        NamedPipeClient client(kPipeName, std::move(pipe), waits.Make());
        try {
            client.Get("/");
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "no failure";
    };
    RecordingWaits silent;
    EXPECT_EQ(failureOf({}, false, 0, silent), "failed to read response from pipe: timeout");
    EXPECT_EQ(silent.sleeps.size(), 50u);  // polled every 100 ms for 5 s

    RecordingWaits other;
    EXPECT_EQ(failureOf({"HTTP/1.1 200 OK\r\n"}, false, 0, other), "failed to read response from pipe: timeout");
    EXPECT_EQ(failureOf({"HTTP/1.1 200 OK\r\nBad:x\r\n\r\n"}, false, 0, other),
              "parsing error: HTTP/1.1 200 OK\r\nBad:x\r\n\r\n");
    EXPECT_EQ(failureOf({"HTTP/1.1 200 OK\r\n"}, true, 0, other), "reading from pipe failed, err code = 109");
    EXPECT_EQ(failureOf({}, false, 232, other), "writing to pipe failed, err code = 232");
    std::deque<std::string> endless = {"HTTP/1.1 200 OK\r\nX: "};
    endless.insert(endless.end(), 17, std::string(64 * 1024, 'v'));
    EXPECT_EQ(failureOf(endless, false, 0, other).substr(0, 15), "parsing error: ");
}
