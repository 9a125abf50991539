#include "agent_client/JoinUrl.h"
#include "agent_client/ZubConnectionImpl.h"
#include "agent_client/ZubErrorException.h"
#include "agent_client/testing/AgentCoreStandIn.h"
#include "agent_client/testing/ScopedZubSettings.h"
#include "platform/device/RunFolder.h"
#include "platform/environment/Environment.h"
#include "platform/fs/OwnedFolder.h"
#include "platform/pipe/PipeName.h"
#include "platform/pipe/testing/FakePipeClient.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <future>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Zub;
using namespace std::chrono_literals;
using Morvane::Testing::AgentCoreStandIn;
using Morvane::Testing::FakePipeClient;
using Morvane::Testing::ScopedMachineRoot;
using Morvane::Testing::ScopedZubSettings;
using Morvane::Testing::ScriptedAnswer;
using Morvane::Testing::StatusMode;
namespace Environment = Morvane::Platform::Environment;

namespace {

// Tests append the error code in decimal: 2 when there is no pipe, 5 when another user serves it,
// 231 when it is busy. The message is compared whole.
const std::string kPipeFailure = "can't open pipe '\\\\.\\pipe\\quenta.sock', err code = ";

class Connection : public ::testing::Test {
protected:
    Connection() { settings_.RecordLog(ZUB_LOG_DBG); }
    ~Connection() override
    {
        // Environment variables belong to the process, so a value left here would reach the tests
        // that run after this one.
        Environment::SetVariable(L"QUENTA_CONNECT_UNIT_NAME", std::nullopt);
        Environment::SetVariable(L"QUENTA_CONNECT_VERBOSE", std::nullopt);
    }

    // The exception construction throws (code, message), or {-1, what} for another one.
    static std::pair<std::int32_t, std::string> ConstructionFailure(DiscoveryOptions options = {})
    {
        try {
            // The options arrive by value and are moved from that copy, so a test can use its own
            // options again for a second construction.
            ZubConnectionImpl connection(4, std::move(options));
        } catch (const ZubErrorException& error) {
            return {error.Rc(), error.Message()};
        } catch (const std::exception& error) {
            return {-1, error.what()};
        }
        // Reached when nothing was thrown. Code 0 with this text makes an unexpected success show
        // up in the comparison.
        return {0, "constructed"};
    }

    static ZubRequest Get(const std::string& path)
    {
        ZubRequest request;
        request.method = "GET";
        request.path = path;
        return request;
    }

    // Counts whole lines that are equal, which lets a test claim "exactly once" or "not at all"
    // where HasLine can only tell that a line is there.
    std::size_t Lines(const std::string& line) const
    {
        const auto lines = settings_.Lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    ScopedMachineRoot root_;
    ScopedZubSettings settings_;
};

}  // namespace

TEST_F(Connection, FindsTheLocationOverThePipeInEveryAnswerForm)
{
    AgentCoreStandIn core;
    for (StatusMode mode : {StatusMode::Whole, StatusMode::TwoPieces, StatusMode::Chunked}) {
        core.SetStatusMode(mode);
        // Without this, the location line logged in an earlier round would satisfy the check for
        // the later ones.
        settings_.Clear();
        ZubConnectionImpl connection(4);
        EXPECT_EQ(connection.GetLocation(), core.Location());
        EXPECT_TRUE(settings_.HasLine("level=inf; message=Quenta location: " + core.Location())) << settings_.Text();
    }
    // Three constructions, three status requests: reading the location afterwards asks the pipe
    // nothing more.
    EXPECT_EQ(core.StatusRequests(), 3u);

    ZubConnectionImpl connection(4);
    // The pipe starts to fail only after construction, and no info file exists yet. The refresh
    // must therefore throw, and the location found before has to survive it.
    core.SetStatusMode(StatusMode::Unavailable);
    EXPECT_THROW(connection.RefreshLocation(), ZubErrorException);
    EXPECT_EQ(connection.GetLocation(), core.Location());
    AgentCoreStandIn::WriteQuentaInfo("http://127.0.0.1:9");
    connection.RefreshLocation();
    EXPECT_EQ(connection.GetLocation(), "http://127.0.0.1:9");
    EXPECT_TRUE(settings_.HasLine("level=inf; message=Refreshed quenta location: http://127.0.0.1:9"));
}

TEST_F(Connection, TurnsToQuentaInfoWhenThePipeFails)
{
    AgentCoreStandIn core(StatusMode::Unavailable);
    // With no info file to turn to, the caller gets the pipe's own failure, here with an empty
    // message.
    EXPECT_EQ(ConstructionFailure(), (std::pair<std::int32_t, std::string>{ZUB_CONNECTION_ERROR, ""}));

    core.SetStatusMode(StatusMode::NotJson);
    EXPECT_EQ(ConstructionFailure().first, ZUB_INCORRECT_RESPONSE);
    // Position 0 means that the log starts with this line, so the failed construction before it
    // logged nothing. What follows the last colon is left open, as it is the JSON parser's own
    // text.
    EXPECT_EQ(settings_.Text().find("level=err; message=can't parse json '<html>starting</html>': "), 0u)
        << settings_.Text();
    core.SetStatusMode(StatusMode::WithoutLocation);
    // An answer that parses but has no location is handed back whole as the exception's message,
    // while the explanation goes to the log.
    EXPECT_EQ(ConstructionFailure(), (std::pair<std::int32_t, std::string>{ZUB_INCORRECT_RESPONSE,
                                                                           "{\"status\": \"running\"}"}));
    EXPECT_TRUE(settings_.HasLine("level=err; message=can't find 'location' field in json '{\"status\": \"running\"}'"));

    AgentCoreStandIn::WriteQuentaInfo("http://127.0.0.1:7");
    // The same three failures as above, now with the file in place: each has to end in the file's
    // location instead of an exception.
    for (StatusMode mode : {StatusMode::Unavailable, StatusMode::NotJson, StatusMode::WithoutLocation}) {
        core.SetStatusMode(mode);
        EXPECT_EQ(ZubConnectionImpl(4).GetLocation(), "http://127.0.0.1:7");
    }
}

TEST_F(Connection, EndsInCode3WhenThePipeIsMissingAndIgnoresAQuentaInfoOthersMayWrite)
{
    EXPECT_EQ(ConstructionFailure(), (std::pair<std::int32_t, std::string>{ZUB_CONNECTION_ERROR, kPipeFailure + "2"}));
    // With mode 0666 other users could write the file, so its location is not used. The outcome
    // equals that of a missing file, and just the warning tells the two apart.
    AgentCoreStandIn::WriteQuentaInfo("http://127.0.0.1:7", 0666);
    EXPECT_EQ(ConstructionFailure(), (std::pair<std::int32_t, std::string>{ZUB_CONNECTION_ERROR, kPipeFailure + "2"}));
    EXPECT_NE(settings_.Text().find("level=warn; message=ignoring '"), std::string::npos) << settings_.Text();
    // The same content with 0644, writable by its owner alone, is accepted.
    AgentCoreStandIn::WriteQuentaInfo("http://127.0.0.1:7", 0644);
    EXPECT_EQ(ZubConnectionImpl(4).GetLocation(), "http://127.0.0.1:7");
}

TEST_F(Connection, TriesABusyPipeFiveTimesThenTheFile)
{
    std::vector<std::chrono::milliseconds> sleeps;
    // Shared between the test and the fake clients made from it, so the calls can still be counted
    // once those clients are gone.
    auto script = std::make_shared<FakePipeClient::Script>();
    script->openResults = {231, 231, 231, 231, 231};
    DiscoveryOptions options;
    options.makePipe = [script] { return std::make_unique<FakePipeClient>(script); };
    // Records each wait instead of sleeping, so the retries take no real time.
    options.waits.sleep = [&](std::chrono::milliseconds wait) { sleeps.push_back(wait); };
    // The code -1 shows that a pipe that stays busy ends in an exception other than
    // ZubErrorException, unlike a missing pipe.
    EXPECT_EQ(ConstructionFailure(options), (std::pair<std::int32_t, std::string>{-1, kPipeFailure + "231"}));
    EXPECT_EQ(script->calls.size(), 5u);
    // Five attempts have four gaps: one second between two attempts and no wait after the last,
    // when there is nothing left to try.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, 1s));

    // The second construction needs five busy results of its own, so that it too runs out of
    // attempts and has to read the file.
    script->openResults = {231, 231, 231, 231, 231};
    AgentCoreStandIn::WriteQuentaInfo("http://127.0.0.1:7");
    EXPECT_EQ(ZubConnectionImpl(4, options).GetLocation(), "http://127.0.0.1:7");
}

TEST_F(Connection, GivesUpOnASilentPipeAfterFiveSeconds)
{
    // The pipe opens but no answer comes. The real waits are used here, so this test takes at
    // least five seconds.
    AgentCoreStandIn core(StatusMode::Never);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ConstructionFailure(), (std::pair<std::int32_t, std::string>{-1, "failed to read response from pipe: timeout"}));
    // Only the lower bound is checked, since an upper one would depend on how busy the machine is.
    // The steady clock is not moved by changes of the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Connection, DoesNotBelieveAPipeServedByAnotherUser)
{
    // The child below gives up its user and group for those of nobody, which an ordinary user may
    // not do.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to serve the pipe as nobody";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Both folders are prepared as root in the regular way, so that the user who serves the pipe
    // is what remains to be refused.
    ASSERT_EQ(Morvane::Platform::Device::PrepareRunFolder(), 0u);
    ASSERT_EQ(Morvane::Platform::Fs::PrepareOwnedFolder(Morvane::Platform::Pipe::PipeFolder()), 0u);
    const std::string path = Morvane::Platform::Pipe::PipeSocketPath("\\\\.\\pipe\\quenta.sock")->string();

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte copies the terminating zero; path and zero together must fit into sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Bound by root but not listening yet. Until the child calls listen, a connect is refused,
    // which is what the probing loop further down relies on.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::chmod(path.c_str(), 0666);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not leave this block, or it would go on running the tests as a second
    // process; it ends through _exit or the parent's SIGKILL. The group is changed before the
    // user, because after setuid it no longer has the right to change it.
    if (child == 0) {
        // The listener's credentials are those of the process that listens.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0 || ::listen(listener, 64) != 0) {
            ::_exit(1);
        }
        // The body is 37 bytes long, as Content-Length says. It is a complete, valid answer, and
        // port 6666 appears nowhere else, so a client that believed this pipe would show it.
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 37\r\n\r\n{\"location\": \"http://127.0.0.1:6666\"}";
        for (;;) {
            const int socket = ::accept(listener, nullptr, nullptr);
            char buffer[512];
            [[maybe_unused]] const ssize_t got = ::recv(socket, buffer, sizeof(buffer), 0);
            // A probe connects and closes without sending a thing. MSG_NOSIGNAL turns a write to
            // such a closed socket into an error, where SIGPIPE would end the child.
            [[maybe_unused]] const ssize_t sent = ::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(socket);
        }
    }
    ::close(listener);
    // Wait until the child listens.
    for (int attempt = 0; attempt < 500; ++attempt) {
        // Each attempt takes a new socket. After 500 rounds of 10 ms, about five seconds, the test
        // goes on anyway and leaves the verdict to the expectations.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool up = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        ::close(probe);
        if (up) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Both outcomes are gathered first and compared after the child has been killed and reaped, as
    // it would otherwise serve for ever.
    const auto refused = ConstructionFailure();
    AgentCoreStandIn::WriteQuentaInfo("http://127.0.0.1:7");
    std::string location;
    try {
        location = ZubConnectionImpl(4).GetLocation();
    } catch (const std::exception& error) {
        // Catching here keeps an exception from skipping the kill, and puts its text where the
        // comparison will print it.
        location = error.what();
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(refused, (std::pair<std::int32_t, std::string>{-1, kPipeFailure + "5"}));
    EXPECT_EQ(location, "http://127.0.0.1:7");
}

TEST(JoinUrl, PutsOneSlashBetween)
{
    // The first four rows are the combinations of a slash present or missing on either side. An
    // empty path adds no slash, and an empty base leaves the path as it is.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"http://h:1/", "/api", "http://h:1/api"}, {"http://h:1", "api", "http://h:1/api"},
        {"http://h:1/", "api", "http://h:1/api"},  {"http://h:1", "/api", "http://h:1/api"},
        {"http://h:1", "", "http://h:1"},          {"", "/api", "/api"},
        {"", "", ""},
    };
    for (const auto& [base, path, url] : cases) {
        EXPECT_EQ(JoinUrl(base, path), url) << base << " + " << path;
    }
}

TEST_F(Connection, SendsTheMethodsItKnowsAndRefusesOthers)
{
    AgentCoreStandIn core;
    ZubConnectionImpl connection(4);
    // Names are matched by case, so "get" and "Post" are refused although GET and POST are known.
    for (const char* method : {"get", "OPTIONS", "Post", ""}) {
        ZubRequest request = Get("/refused");
        request.method = method;
        try {
            connection.Perform(request, "");
            // Unlike FAIL, ADD_FAILURE lets the loop go on to the remaining methods.
            ADD_FAILURE() << method;
        } catch (const ZubErrorException& error) {
            EXPECT_EQ(error.Rc(), ZUB_INVALID_ARGUMENT) << method;
        }
    }
    const std::pair<const char*, const char*> sent[] = {
        {"GET", ""}, {"POST", "{\"a\":1}"}, {"POST", ""}, {"PUT", "put-body"}, {"DELETE", "gone"},
        {"PATCH", "patch-body"}, {"HEAD", ""},
    };
    for (const auto& [method, body] : sent) {
        ZubRequest request = Get("/api/agent/v1/thing");
        request.method = method;
        request.body = body;
        EXPECT_EQ(connection.Perform(request, "").httpCode, 200) << method;
    }
    const auto requests = core.Requests();
    // Seven sent, seven recorded: the four refused methods did not reach the server. It has to be
    // an ASSERT, because the loop uses the same index for both lists.
    ASSERT_EQ(requests.size(), std::size(sent));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, sent[i].first);
        EXPECT_EQ(requests[i].target, "/api/agent/v1/thing");
        EXPECT_EQ(requests[i].body, sent[i].second) << sent[i].first;
    }
    // The indexes follow the table above: 0 is the GET, 2 the POST without a body. That POST must
    // still state a length of 0, while the GET states none. Reordering the table means changing
    // these lines.
    EXPECT_FALSE(requests[0].Header("Content-Length"));
    EXPECT_EQ(requests[2].Header("Content-Length"), "0");
}

TEST_F(Connection, SendsItsHeaderLinesAndTheUnitName)
{
    AgentCoreStandIn core;
    ZubConnectionImpl connection(4);
    // An empty variable means that it is not set at all, which differs from one set to "". An
    // empty sent means that no X-Unit-Name header is expected.
    struct Case {
        const char* unit;
        std::optional<const wchar_t*> variable;
        std::optional<std::string> sent;
    };
    const Case cases[] = {
        {"unit-a", std::nullopt, "unit-a"},
        {"unit-a", L"from-env", "from-env"},
        {"unit-a", L"", std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Settings and variable change while the connection exists, so every transfer has to read
        // them afresh. The variable wins over the setting, and when set to "" it suppresses the
        // header even though the setting names a unit.
        Settings settings = CurrentSettings();
        settings.unitName = c.unit;
        ReplaceSettings(settings);
        Environment::SetVariable(L"QUENTA_CONNECT_UNIT_NAME",
                                 c.variable ? std::optional<std::wstring_view>(*c.variable) : std::nullopt);
        ZubRequest request = Get("/headers");
        request.headers = {"Authorization: Bearer abc", "X-Custom: 1"};
        connection.Perform(request, "");
        const auto recorded = core.Requests().back();
        EXPECT_EQ(recorded.Header("X-Unit-Name"), c.sent) << c.unit;
        EXPECT_EQ(recorded.Header("User-Agent"), "zub-c/1.0");
        EXPECT_EQ(recorded.Header("Authorization"), "Bearer abc");
        EXPECT_EQ(recorded.Header("X-Custom"), "1");
    }
    // libcurl's verbose output goes to the standard error stream.
    for (const auto& [value, shown] : {std::pair<const wchar_t*, bool>{L"0", false}, {L"2", true}, {L"x", false}}) {
        // A number other than 0 switches the output on; "x", which is no number, counts as off.
        Environment::SetVariable(L"QUENTA_CONNECT_VERBOSE", value);
        ::testing::internal::CaptureStderr();
        connection.Perform(Get("/verbose"), "");
        const std::string printed = ::testing::internal::GetCapturedStderr();
        // libcurl marks the header lines it sends with "> ", so this text appears only in verbose
        // output.
        EXPECT_EQ(printed.find("> GET /verbose HTTP/1.1") != std::string::npos, shown) << printed;
    }
}

TEST_F(Connection, RequestThrowsForErrorStatusesWhilePerformReturnsThem)
{
    AgentCoreStandIn core;
    ZubConnectionImpl connection(4);
    core.FailWith404("/missing");
    const ZubResponse response = connection.Perform(Get("/missing"), "");
    EXPECT_EQ(response.httpCode, 404);
    EXPECT_EQ(response.body, "{\"domain\":\"Core\",\"code\":\"NOT_FOUND\"}");
    // At least the status line, one header and the blank line that ends the block, which is kept
    // as an empty last entry.
    ASSERT_GE(response.headers.size(), 3u);
    EXPECT_EQ(response.headers.front(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(response.headers.back(), "");
    EXPECT_EQ(response.GetStatusMessage(), "Not Found");
    core.FailWith404("/missing");
    try {
        connection.Request(Get("/missing"), "");
        FAIL() << "no exception";
    } catch (const ZubErrorException& error) {
        // Request maps a 404 to the credentials code; domain and code are taken from the JSON body
        // that Perform returned unchanged above.
        EXPECT_EQ(error.Rc(), ZUB_INCORRECT_CREDENTIALS);
        EXPECT_EQ(error.HttpCode(), 404);
        EXPECT_EQ(error.Domain(), "Core");
        EXPECT_EQ(error.Code(), "NOT_FOUND");
    }
    core.FailWith503("/busy", 1);
    try {
        connection.Request(Get("/busy"), "");
        FAIL() << "no exception";
    } catch (const ZubErrorException& error) {
        EXPECT_EQ(error.Rc(), ZUB_CONNECTION_ERROR);
        EXPECT_EQ(error.HttpCode(), 503);
    }
    // A base passed by the caller takes the place of the connection's own location. Its closing
    // slash and the path's leading one become a single slash.
    EXPECT_EQ(connection.Request(Get("/fine"), core.Location() + "/"), "ok");
}

TEST_F(Connection, SharesOneHandleBetweenTwoRequestsWithLimitOne)
{
    AgentCoreStandIn core;
    ZubConnectionImpl connection(1);
    core.Delay("/slow", 300ms);
    auto first = std::async(std::launch::async, [&] { return connection.Request(Get("/slow"), ""); });
    // The first request must hold the one handle before the second starts, or the second might get
    // it first. The delay then keeps the handle lent while the second waits.
    ASSERT_TRUE(core.Rest().WaitForRequests(1));
    auto second = std::async(std::launch::async, [&] { return connection.Request(Get("/next"), ""); });
    EXPECT_EQ(first.get(), "{}");
    EXPECT_EQ(second.get(), "ok");
    // One creation for two answered requests proves that the second waited for the first one's
    // handle and reused it.
    EXPECT_EQ(Lines("level=dbg; message=new cURL handle is created"), 1u);
    EXPECT_TRUE(settings_.HasLine("level=dbg; message=performing GET request to " + core.Location() + "/slow"));
}

TEST_F(Connection, AbortEndsADelayedRequestAndLendingResumes)
{
    AgentCoreStandIn core;
    ZubConnectionImpl connection(2);
    // Far longer than the test should take, so a prompt end can only come from the abort.
    core.Delay("/slow", 60s);
    auto caught = std::async(std::launch::async, [&]() -> std::pair<std::int32_t, std::string> {
        try {
            connection.Request(Get("/slow"), "");
        } catch (const ZubErrorException& error) {
            return {error.Rc(), error.Message()};
        }
        return {0, "answered"};
    });
    // Aborting before the request is under way would find nothing to end, and the request would
    // then wait out its delay.
    ASSERT_TRUE(core.Rest().WaitForRequests(1));
    connection.Abort();
    EXPECT_EQ(caught.get(), (std::pair<std::int32_t, std::string>{ZUB_ABORTED, "request is aborted from client's side"}));
    EXPECT_TRUE(settings_.HasLine("level=inf; message=request is aborted"));
    EXPECT_TRUE(settings_.HasLine("level=dbg; message=cURL's handle is cleaned up"));
    EXPECT_EQ(connection.Request(Get("/after"), ""), "ok");
    // One handle for the aborted request and a new one for the next: an aborted handle is cleaned
    // up, not lent again.
    EXPECT_EQ(Lines("level=dbg; message=new cURL handle is created"), 2u);
}

TEST_F(Connection, EndsTransfersThatRunOutOfTimeOrAreRefused)
{
    AgentCoreStandIn core;
    Settings settings = CurrentSettings();
    // Short enough that the silent path below ends in a timeout quickly.
    settings.transferTimeout = 300ms;
    ReplaceSettings(settings);
    ZubConnectionImpl connection(4);
    core.Rest().ScriptPath("/silent", {ScriptedAnswer::Silence()});
    try {
        connection.Request(Get("/silent"), "");
        FAIL() << "answered";
    } catch (const ZubErrorException& error) {
        EXPECT_EQ(error.Rc(), ZUB_CONNECTION_ERROR);
        EXPECT_NE(settings_.Text().find("level=err; message=failed to perform request '"), std::string::npos);
    }
    core.DropConnection("/dropped");
    EXPECT_THROW(connection.Request(Get("/dropped"), ""), ZubErrorException);

    const std::size_t before = core.Requests().size();
    for (const std::string& base : {"ftp://127.0.0.1:" + std::to_string(core.Port()), std::string("file:///etc")}) {
        try {
            connection.Perform(Get("/passwd"), base);
            ADD_FAILURE() << base;
        } catch (const ZubErrorException& error) {
            EXPECT_EQ(error.Rc(), ZUB_CONNECTION_ERROR) << base;
        }
    }
    EXPECT_EQ(core.Requests().size(), before);
}

TEST_F(Connection, WarnsOfEveryHttpsTransferWithoutPeerVerification)
{
    AgentCoreStandIn core;
    ZubConnectionImpl connection(4);
    Settings settings = CurrentSettings();
    settings.verifyPeer = false;
    ReplaceSettings(settings);
    // HTTPS to a port that speaks plain HTTP: the handshake fails, yet the warning must be logged,
    // so it does not depend on the transfer's success.
    const std::string url = "https://127.0.0.1:" + std::to_string(core.Port());
    EXPECT_THROW(connection.Perform(Get("/tls"), url), ZubErrorException);  // the stand-in speaks plain HTTP
    EXPECT_TRUE(settings_.HasLine("level=warn; message=TLS peer verification is off for " + url + "/tls"));
    connection.Perform(Get("/plain"), "");
    // The setting is still off here, but plain HTTP has no peer to verify and must not warn.
    EXPECT_EQ(Lines("level=warn; message=TLS peer verification is off for " + core.Location() + "/plain"), 0u);
}
