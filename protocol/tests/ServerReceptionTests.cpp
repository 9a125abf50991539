// The management server's own steps over a recording library server: routes, reception,
// authorization, posting and handling.

#include "ServerFixture.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "protocol/server/RequestDump.h"
#include "protocol/server/ServerReception.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Http::ServerReceptionTests {
namespace {

using namespace Morvane::Dravik::Tervalis::Http;
using namespace Morvane::Dravik::Tervalis::Http::Testing;
using Morvane::Dravik::Http::Headers;
using Morvane::Dravik::Http::Method;
using Morvane::Dravik::Http::Request;
using Morvane::Testing::FakeServerSession;
using Morvane::Testing::ScopedLogCapture;
namespace Severity = Morvane::Dravik::Logging::Severity;
namespace Protocol = Morvane::Dravik::Tervalis::Protocol;

std::string Address(const void* session)
{
    std::ostringstream text;
    text << session;
    return text.str();
}

class ServerReception : public ServerFixture {
protected:
    // Dispatches a request through the routes, on a connection of the test's own user unless
    // another is given; posted requests wait on the service executor.
    std::shared_ptr<FakeServerSession> Send(Method method, std::string target, Headers headers = {},
                                            std::string body = {},
                                            std::optional<std::uint32_t> user = OwnUser())
    {
        auto session = std::make_shared<FakeServerSession>(
            Request{method, std::move(headers), std::move(target), std::move(body), 0});
        session->SetPeerUser(user);
        library->Dispatch(session);
        return session;
    }

    static std::uint32_t OwnUser() { return static_cast<std::uint32_t>(::geteuid()); }

    // The one answer, after the service executor ran what was posted. A token goes to a checker
    // thread first: the wait for its answer is bounded only to end a broken test.
    Answer Answered(Method method, std::string target, Headers headers = {}, std::string body = {},
                    std::optional<std::uint32_t> user = OwnUser())
    {
        auto session = Send(method, std::move(target), std::move(headers), std::move(body), user);
        return AnswerOf(*session);
    }

    Answer AnswerOf(const FakeServerSession& session)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        serviceExecutor.RunPending();
        while (session.Responses().empty() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            serviceExecutor.RunPending();
        }
        return OnlyAnswer(session);
    }

    void RequireAuthentication()
    {
        server.SetAuthenticationRequired(true);
        authenticator.AcceptToken("T");
    }
};

TEST_F(ServerReception, RegistersTheRouteTableInOrderWithADefaultHandler)
{
    const auto routes = library->Routes();
    ASSERT_EQ(routes.size(), 35u);
    EXPECT_EQ(routes.front(), std::make_pair(std::string("^/statistics$"), Method::Get));
    EXPECT_EQ(routes[24], std::make_pair(std::string("^/api/tervalis/v2/deployment$"), Method::Post));
    EXPECT_EQ(routes[25], std::make_pair(std::string("^/api/tervalis/v2/deployment$"), Method::Put));
    EXPECT_EQ(routes[26], std::make_pair(std::string("^/api/tervalis/v2/deployment$"), Method::Delete));
    EXPECT_EQ(routes.back(), std::make_pair(std::string("^/config$"), Method::Put));
    EXPECT_TRUE(library->HasDefaultHandler());
}

TEST_F(ServerReception, StartStopAndForwardReachTheirComponents)
{
    ScopedLogCapture log;
    server.Start();
    server.Stop();
    server.ForwardToHandler();
    EXPECT_EQ(library->Starts(), 1);
    EXPECT_EQ(library->Stops(), 1);
    EXPECT_EQ(log.SeverityOf("HTTP server is starting"), Severity::Info);
    EXPECT_EQ(log.SeverityOf("HTTP server has stopped"), Severity::Info);
    EXPECT_EQ(handler->Calls(), std::vector<std::string>{"OnForwardedCall"});
}

TEST_F(ServerReception, RefusalsOfRoutingAndReadingAre500With255)
{
    const std::vector<std::pair<Method, std::string>> table{
        {Method::Get, "/nothing"},
        {Method::Post, "/statistics"},
        {Method::Get, "/statistics/"},
        {Method::Get, "/icons/"},
        {Method::Get, "/api/tervalis/v2/useraction/threat/12a/affectedFiles"},
        {Method::Unknown, "/api/tervalis/v2/healthcheck"},
    };
    for (const auto& [method, target] : table) {
        SCOPED_TRACE(target);
        const Answer answer = Answered(method, target);
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.json["errorCode"], 255);
    }
    const Answer withBody = Answered(Method::Get, "/api/tervalis/v2/healthcheck", {}, "x");
    EXPECT_EQ(withBody.status, 500);
    const Answer emptyJson = Answered(Method::Put, "/api/tervalis/v2/deployment");
    EXPECT_EQ(emptyJson.status, 500);
    EXPECT_EQ(emptyJson.json["errorCode"], 255);
    EXPECT_TRUE(handler->Calls().empty());
}

// What a list or policy reader cannot read is refused as every unreadable request is, 500 with
// {"errorCode": 255}, before any handler sees it, and the reading entry's line says why; a value
// standing for a whole list of additions or removals that is no list is refused so too, rather
// than answered as done with nothing changed.
TEST_F(ServerReception, WhatAListOrPolicyReaderRefusesIs500With255AndTheEntrysLine)
{
    const std::string settings = R"("BackupProtectionWhitelist": [], "ProcessBlacklist": [], "UnmonitoredFilelist": [],
        "ProcessWhitelist": [], "ConnectionBlacklist": [], "ConnectionWhitelist": [],
        "CryptominingActionOnDetection": "Alert", "RansomwareActionOnDetection": "Alert",
        "BackupProtectionWhitelistEnabled": true, "CryptominingProtectionEnabled": true,
        "NetworkClientProtectionEnabled": true, "NetworkServerProtectionEnabled": true,
        "SelfDefenseEnabled": true, "WindowsNetworkClientProtectionRestorePath": "C:\\r")";
    const auto plan = [&settings](const std::string& more) {
        return R"({"state": "updating", "subject": {"id": "p", "settings": {)" + settings + more + "}}}";
    };
    struct Refusal {
        std::string target;
        std::string body;
        std::string line;  // a part of the line that says why
    };
    const std::vector<Refusal> table{
        {"/lists/excludes", R"({"additions": [], "removals": "C:\\Keep\\*"})", "\"removals\" is not a list"},
        {"/lists/processImages/white", R"({"additions": 7, "removals": []})", "\"additions\" is not a list"},
        {"/lists/processImages/black", R"({"additions": true, "removals": []})", "\"additions\" is not a list"},
        {"/lists/processImages/backupwhite", R"({"additions": [], "removals": {"a": {"path": "x"}}})",
         "\"removals\" is not a list"},
        {"/lists/excludes", R"({"additions": ["C:\\a"], "removals": []})", "requires objectValue"},
        {"/lists/excludes", R"({"additions": [{"path": ["C:\\a"]}], "removals": []})", "not convertible to string"},
        {"/lists/connections/white", R"({"additions": [{"connection": "srv"}], "removals": []})", "resolveReference"},
        {"/lists/connections/black", R"({"additions": [], "removals": [{"connection": {"userName": {}}}]})",
         "not convertible to string"},
        {"/lists/connections/black", R"([])", "requires objectValue"},
        {"/api/tervalis/v2/deployment", R"({"state": "updating", "subject": 7})", "requires objectValue"},
        {"/api/tervalis/v2/deployment", R"({"state": "Updating"})", "Failed to parse 'state' field"},
        {"/api/tervalis/v2/deployment", R"({"state": "updating", "subject": {"settings": {}}})",
         "Failed to parse 'id' field"},
        {"/api/tervalis/v2/deployment", plan(R"(, "ProcessBlacklist": "C:\\a")"), "Failed to parse 'ProcessBlacklist'"},
        {"/api/tervalis/v2/deployment", plan(R"(, "SelfDefenseEnabled": "yes")"), "not convertible to bool"},
        {"/api/tervalis/v2/deployment", plan(R"(, "ConnectionBlacklist": [[]])"), "requires objectValue"},
    };
    for (const auto& [target, body, line] : table) {
        SCOPED_TRACE(target + " " + body);
        ScopedLogCapture log;
        const Answer answer = Answered(Method::Put, target, {}, body);
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.json["errorCode"], 255);
        EXPECT_TRUE(log.ContainsSubstring(line));
    }
    EXPECT_TRUE(handler->Calls().empty());

    // What the readers take: a plan whose "id" is not a text (a plan without a plan id), null
    // lists and a hash that is no text.
    for (const std::string& body :
         {R"({"state": "adding", "subject": {"id": null, "settings": {)" + settings + "}}}",
          R"({"state": "adding", "subject": {"id": 7, "settings": {)" + settings + "}}}",
          plan(R"(, "ProcessBlacklist": null, "ConnectionWhitelist": null, "UninstallerPasswordHash": 5)")}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(Answered(Method::Put, "/api/tervalis/v2/deployment", {}, body).status, 204);
    }
    EXPECT_EQ(Answered(Method::Put, "/lists/excludes", {}, R"({"additions": null, "removals": null})").status, 200);
    EXPECT_EQ(handler->Calls(), (std::vector<std::string>{"ChangePolicyRequest", "ChangePolicyRequest",
                                                          "ChangePolicyRequest", "ChangeExcludeListRequest"}));
}

TEST_F(ServerReception, UnhandledRequestIsLoggedWithItsPath)
{
    ScopedLogCapture log;
    auto session = Send(Method::Get, "/nothing?query=1");
    EXPECT_EQ(log.SeverityOf("HTTP request " + Address(session.get()) + " not handled (/nothing)"), Severity::Error);
}

TEST_F(ServerReception, FourLogLinesOfAPostedRequestCarryOneSessionAddress)
{
    ScopedLogCapture log;
    auto session = Send(Method::Get, "/statistics?x=1");
    EXPECT_TRUE(session->Responses().empty());
    serviceExecutor.RunPending();
    EXPECT_EQ(OnlyAnswer(*session).status, 200);
    const std::string address = Address(session.get());
    EXPECT_TRUE(log.Contains("Received HTTP request " + address +
                             " (Morvane::Dravik::Tervalis::Http::GetStatisticsRequestReader)"));
    EXPECT_TRUE(log.Contains("Handling HTTP request " + address +
                             " (Morvane::Dravik::Tervalis::Protocol::GetStatisticsRequest)"));
    EXPECT_TRUE(log.Contains("Responding to HTTP request " + address +
                             " (Morvane::Dravik::Tervalis::Protocol::GetStatisticsRequest)"));
    EXPECT_TRUE(log.ContainsSubstring("Sending HTTP response to " + address + " Status: OK"));
}

TEST_F(ServerReception, PostedRequestsOfTwoConnectionsAreHandledInOrder)
{
    ScopedLogCapture log;
    auto first = Send(Method::Get, "/statistics");
    auto second = Send(Method::Put, "/update");
    EXPECT_TRUE(handler->Calls().empty());
    serviceExecutor.RunPending();
    EXPECT_EQ(handler->Calls(), (std::vector<std::string>{"GetStatisticsRequest", "UpdateRequest"}));
    const auto messages = log.Messages();
    const auto at = [&](const std::string& text) {
        return std::find(messages.begin(), messages.end(), text) - messages.begin();
    };
    EXPECT_LT(at("Responding to HTTP request " + Address(first.get()) +
                 " (Morvane::Dravik::Tervalis::Protocol::GetStatisticsRequest)"),
              at("Handling HTTP request " + Address(second.get()) +
                 " (Morvane::Dravik::Tervalis::Protocol::UpdateRequest)"));
    EXPECT_EQ(OnlyAnswer(*second).status, 200);
}

TEST_F(ServerReception, HealthCheckIsAnsweredWhileAPostedRequestIsHeld)
{
    std::promise<void> entered;
    std::promise<void> release;
    handler->beforeAnswer = [&, released = release.get_future().share()](const std::string& type) {
        if (type == "GetStatisticsRequest") {
            entered.set_value();
            released.wait();
        }
    };
    auto held = Send(Method::Get, "/statistics");
    std::thread serviceThread([this] { serviceExecutor.RunPending(); });
    entered.get_future().wait();
    auto health = Send(Method::Get, "/api/tervalis/v2/healthcheck");
    EXPECT_EQ(OnlyAnswer(*health).status, 200);
    EXPECT_TRUE(held->Responses().empty());
    release.set_value();
    serviceThread.join();
    EXPECT_EQ(OnlyAnswer(*held).status, 200);
}

// The list routes and the policy operations go to the server's list queue: a list change held
// there for as long as it takes holds up no request of the service executor, which judges file
// changes, and the list requests behind it keep their order.
TEST_F(ServerReception, AListChangeUnderWayHoldsUpNoRequestOfTheServiceExecutor)
{
    std::promise<void> entered;
    std::promise<void> release;
    // Released however the test ends, so that the queue's thread can be joined.
    const std::shared_ptr<void> releaseAtEnd(nullptr, [&release](void*) {
        try {
            release.set_value();
        } catch (const std::future_error&) {
        }
    });
    handler->beforeAnswer = [&, released = release.get_future().share()](const std::string& type) {
        if (type == "ChangeExcludeListRequest") {
            entered.set_value();
            released.wait();
        }
    };
    auto change = Send(Method::Put, "/lists/excludes", {},
                       R"({"additions": [{"path": "C:\\Data\\*"}], "removals": []})");
    // Bounded only to end a broken test: the service executor is not run until then.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto query = Send(Method::Get, "/lists/excludes");
    EXPECT_EQ(Answered(Method::Get, "/statistics").status, 200);
    EXPECT_EQ(Answered(Method::Put, "/update").status, 200);
    EXPECT_TRUE(change->Responses().empty());
    EXPECT_TRUE(query->Responses().empty());
    release.set_value();
    EXPECT_EQ(AnswerOf(*change).status, 200);
    EXPECT_EQ(AnswerOf(*query).status, 200);
    EXPECT_EQ(handler->Calls(), (std::vector<std::string>{"ChangeExcludeListRequest", "GetStatisticsRequest",
                                                          "UpdateRequest", "GetExcludeListRequest"}));
}

TEST_F(ServerReception, PostedRequestAfterTheServiceExecutorStoppedGetsNoAnswer)
{
    serviceExecutor.Stop();
    ScopedLogCapture log;
    auto session = Send(Method::Get, "/statistics");
    serviceExecutor.RunPending();
    EXPECT_TRUE(session->Responses().empty());
    EXPECT_FALSE(log.ContainsSubstring("Handling HTTP request "));
    EXPECT_TRUE(handler->Calls().empty());
    // Only the caller still holds the session: nothing keeps the connection open.
    EXPECT_EQ(session.use_count(), 1);
}

TEST_F(ServerReception, ThrowingPostedHandlerIsAnswered500AndTheNextRequestServed)
{
    handler->beforeAnswer = [](const std::string& type) {
        if (type == "UpdateRequest") {
            throw std::runtime_error("handler failed");
        }
    };
    ScopedLogCapture log;
    const Answer failed = Answered(Method::Put, "/update");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.json["errorCode"], 255);
    EXPECT_EQ(log.SeverityOf("Exception while handling HTTP request: handler failed"), Severity::Error);
    EXPECT_EQ(Answered(Method::Get, "/statistics").status, 200);
}

TEST_F(ServerReception, ThrowingHandlerOfARequestHandledAtOnceIsAnswered500)
{
    const Answer answer = Answered(Method::Get, "/api/tervalis/v2/states");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.json["errorCode"], 255);
}

TEST_F(ServerReception, TokenIsRequiredOnlyWhileAuthenticationIsOn)
{
    EXPECT_EQ(Answered(Method::Get, "/statistics").status, 200);
    RequireAuthentication();
    const std::vector<std::pair<std::optional<std::pair<std::string, std::string>>, int>> table{
        {std::nullopt, 401},
        {{{"Authorization", "Basic dXNlcjpwdw=="}}, 401},
        {{{"Authorization", "Bearer "}}, 401},
        {{{"Authorization", "Bearer wrong"}}, 401},
        {{{"Authorization", "Bearer T"}}, 200},
        {{{"Authorization", "bearer T"}}, 200},
        {{{"authorization", "Bearer T"}}, 200},
        {{{"Authorization", "Other x, BEARER T"}}, 200},
    };
    for (const auto& [header, status] : table) {
        SCOPED_TRACE(header ? header->first + ": " + header->second : "no header");
        Headers headers;
        if (header) {
            headers.emplace(header->first, header->second);
        }
        const Answer answer = Answered(Method::Get, "/statistics", headers);
        EXPECT_EQ(answer.status, status);
        if (status == 401) {
            EXPECT_EQ(answer.json["errorCode"], 401);
        }
    }
}

TEST_F(ServerReception, FourRoutesAreOpenWithoutAToken)
{
    RequireAuthentication();
    EXPECT_EQ(Answered(Method::Get, "/api/tervalis/v2/healthcheck").status, 200);
    EXPECT_EQ(Answered(Method::Post, "/api/tervalis/v2/flushlogs").status, 200);
    // Their handler answers are not scripted: past authorization, they end in 500.
    EXPECT_EQ(Answered(Method::Get, "/api/tervalis/v2/uninstall-password-protection/status").status, 500);
    EXPECT_EQ(Answered(Method::Post, "/api/tervalis/v2/uninstall-password-protection/validate", {},
                       R"({"password": "x"})")
                  .status,
              500);
    EXPECT_EQ(Answered(Method::Get, "/api/tervalis/v2/states").status, 401);
}

// What a user without a token can make the service read is a few KiB a connection: the four open
// routes lower their connection's body bound before the body is read, with or without
// authentication; the other routes keep the server's.
TEST_F(ServerReception, TheOpenRoutesBoundTheirBodiesToAFewKiB)
{
    for (const bool required : {true, false}) {
        server.SetAuthenticationRequired(required);
        const std::vector<std::pair<Method, std::string>> open{
            {Method::Get, "/api/tervalis/v2/healthcheck"},
            {Method::Post, "/api/tervalis/v2/flushlogs"},
            {Method::Get, "/api/tervalis/v2/uninstall-password-protection/status"},
            {Method::Post, "/api/tervalis/v2/uninstall-password-protection/validate"},
        };
        for (const auto& [method, target] : open) {
            SCOPED_TRACE(target);
            const auto session = Send(method, target);
            AnswerOf(*session);
            EXPECT_EQ(session->BodyLimit(), Server::OpenRouteBody);
        }
        const auto guarded = Send(Method::Get, "/api/tervalis/v2/states");
        AnswerOf(*guarded);
        EXPECT_FALSE(guarded->BodyLimit());
    }
    EXPECT_LE(Server::OpenRouteBody, 16u * 1024);
}

TEST_F(ServerReception, BearerTokenExtraction)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> table{
        {"Bearer abc", "abc"},       {"bearer abc", "abc"},   {"BEARER abc", "abc"},
        {"Token Bearer abc", "abc"}, {"Bearer  abc", " abc"}, {"Bearer ", ""},
        {"Basic abc", std::nullopt}, {"Bearer", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [value, token] : table) {
        EXPECT_EQ(Server::ExtractBearerToken(value), token) << value;
    }
}

TEST_F(ServerReception, NonLoopbackHostIs400AndForeignOriginIs403BeforeAuthorization)
{
    RequireAuthentication();
    const std::vector<std::tuple<std::string, std::string, int>> table{
        {"Host", "rebind.example", 400},
        {"Host", "rebind.example:8080", 400},
        {"Host", "10.0.0.1", 400},
        {"Host", "localhost:8080", 200},
        {"Host", "LOCALHOST", 200},
        {"Host", "127.0.0.1", 200},
        {"Host", "127.3.4.5:1", 200},
        {"Host", "[::1]:8080", 200},
        {"Origin", "http://127.0.0.1:8080", 200},
        {"Origin", "HTTP://localhost:8080", 200},
        {"Origin", "https://[::1]:8080", 200},
        {"Origin", "http://evil.example", 403},
        {"Origin", "https://evil.example:443", 403},
        {"Origin", "http://localhost:3000", 403},
        {"Origin", "http://localhost", 403},
        {"Origin", "http://127.0.0.1:8080/path", 403},
        {"Origin", "http://127.0.0.1:08080x", 403},
        {"Origin", "http://127.0.0.1.evil.example:8080", 403},
        {"Origin", "null", 403},
        {"Origin", "", 403},
        {"Origin", "file://", 403},
        {"Origin", "chrome-extension://x", 403},
        {"Origin", "moz-extension://x", 403},
    };
    for (const auto& [name, value, status] : table) {
        SCOPED_TRACE(name + ": " + value);
        const Answer answer = Answered(Method::Get, "/statistics", {{name, value}, {"Authorization", "Bearer T"}});
        EXPECT_EQ(answer.status, status);
        if (status != 200) {
            EXPECT_EQ(answer.json["errorCode"], status);
        }
    }
    const Answer unrouted = Answered(Method::Get, "/nothing", {{"Host", "rebind.example"}});
    EXPECT_EQ(unrouted.status, 400);
    EXPECT_EQ(Answered(Method::Get, "/nothing", {{"Origin", "null"}}).status, 403);
    // Only the accepted requests reached the verification, and their token once: it is remembered.
    EXPECT_EQ(authenticator.Calls(), std::vector<std::string>{"VerifyToken T"});
}

TEST_F(ServerReception, APageCannotChangeThePolicyWithOrWithoutAuthentication)
{
    const std::string body = R"({"state": "removing"})";
    for (const bool required : {false, true}) {
        server.SetAuthenticationRequired(required);
        authenticator.AcceptToken("T");
        for (const std::string origin : {"null", "file://", "chrome-extension://x"}) {
            SCOPED_TRACE(origin + (required ? " with authentication" : " without authentication"));
            for (const Method method : {Method::Post, Method::Put, Method::Delete}) {
                const Answer answer = Answered(method, "/api/tervalis/v2/deployment",
                                               {{"Origin", origin}, {"Content-Type", "text/plain"}, {"Authorization", "Bearer T"}},
                                               body);
                EXPECT_EQ(answer.status, 403);
            }
        }
    }
    EXPECT_TRUE(handler->Calls().empty());
    const Answer own = Answered(Method::Post, "/api/tervalis/v2/deployment",
                                {{"Origin", "http://127.0.0.1:8080"}, {"Authorization", "Bearer T"}}, body);
    EXPECT_NE(own.status, 403);
    EXPECT_EQ(handler->Calls().size(), 1u);
}

TEST_F(ServerReception, RefusedRequestsAreLoggedOnceAMinutePerKindWithACount)
{
    RequireAuthentication();
    ScopedLogCapture log;
    // Debug lines are off in the service's settings; what is left are the lines of the log.
    const auto lines = [&log] {
        const auto records = log.Records();
        return std::count_if(records.begin(), records.end(),
                             [](const auto& record) { return record.severity > Severity::Debug; });
    };
    for (int i = 0; i < 10'000; ++i) {
        Answered(Method::Get, "/statistics", {{"Host", "rebind.example"}});
        Answered(Method::Get, "/statistics", {{"Authorization", "Bearer wrong"}});
        Answered(Method::Get, "/nothing");
    }
    EXPECT_LE(lines(), 20);
    clock.Advance(std::chrono::minutes(1));
    Answered(Method::Get, "/statistics", {{"Origin", "null"}});
    EXPECT_TRUE(log.ContainsSubstring("Origin \"null\") (9999 more since the last line)"));
    EXPECT_LE(lines(), 21);
}

TEST_F(ServerReception, SecretsStayOutOfTheLog)
{
    RequireAuthentication();
    ScopedLogCapture log;
    Answered(Method::Get, "/statistics", {{"Authorization", "Basic c2VjcmV0LWNyZWRlbnRpYWw="}});
    Answered(Method::Get, "/statistics", {{"Authorization", "Bearer secret-token"}});
    Answered(Method::Post, "/api/tervalis/v2/uninstall-password-protection/validate", {},
             R"({"password": "secret-hash"})");
    Answered(Method::Put, "/api/tervalis/v2/deployment", {{"Authorization", "Bearer secret-token"}},
             R"({"UninstallerPasswordHash": "secret-hash"})");
    for (const auto& message : log.Messages()) {
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
        EXPECT_EQ(message.find("c2VjcmV0"), std::string::npos) << message;
    }
    EXPECT_TRUE(log.ContainsSubstring("Authorization: Bearer <redacted: 12 bytes>\n"));
    EXPECT_TRUE(log.Contains("Failed to retrieve bearer token from header: \"Basic <redacted: 24 bytes>\""));
}

TEST_F(ServerReception, AnInventedTokenIsVerifiedOnceWhileItsRefusalIsRemembered)
{
    RequireAuthentication();
    const auto verifications = [this] {
        const auto calls = authenticator.Calls();
        return std::count(calls.begin(), calls.end(), "VerifyToken invented");
    };
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Answered(Method::Get, "/statistics", {{"Authorization", "Bearer invented"}}).status, 401);
    }
    EXPECT_EQ(verifications(), 1);
    clock.Advance(std::chrono::seconds(6));
    EXPECT_EQ(Answered(Method::Get, "/statistics", {{"Authorization", "Bearer invented"}}).status, 401);
    EXPECT_EQ(verifications(), 2);
    EXPECT_EQ(Answered(Method::Get, "/statistics", {{"Authorization", "Bearer T"}}).status, 200);
}

// A token is taken only from a connection of root or of the service's own user: another local
// user's is refused whatever it is (a valid one it took from root included), and so is one on a
// connection whose user cannot be named, before the agent core is asked. Each refusal is told
// in the log; a request without a token, or with authentication off, is answered as before.
TEST_F(ServerReception, ATokenIsTakenOnlyFromRootOrTheServicesOwnUser)
{
    RequireAuthentication();
    const std::uint32_t stranger = OwnUser() == 65534 ? 65533 : 65534;
    struct Case {
        std::optional<std::uint32_t> user;
        std::string authorization;  // empty: no header
        int status;
        bool verified;     // the token went to the agent core
        std::string line;  // the warning that tells the refusal
    };
    const std::string holderRule = ": only root and the service's own user may send one";
    const std::vector<Case> table{
        {OwnUser(), "Bearer T", 200, true, ""},
        {0, "Bearer T", 200, false, ""},  // accepted above, and remembered
        {OwnUser(), "Bearer invented", 401, true, "Failed to verify authorization token: Verification failed"},
        {stranger, "Bearer T", 401, false,
         "Refused the bearer token of a connection of user " + std::to_string(stranger) + holderRule},
        {stranger, "Bearer invented", 401, false,
         "Refused the bearer token of a connection of user " + std::to_string(stranger) + holderRule},
        {std::nullopt, "Bearer T", 401, false,
         "Refused the bearer token of a connection of a user that cannot be named" + holderRule},
        {stranger, "", 401, false, "Request header does not contain \"Authorization\" field."},
    };
    for (const auto& [user, authorization, status, verified, line] : table) {
        SCOPED_TRACE((user ? "user " + std::to_string(*user) : std::string("unnamed user")) + ", " + authorization);
        // Each refusal's line is the first of its kind within the minute; a request that is not
        // refused follows the one before at once.
        if (!line.empty()) {
            clock.Advance(std::chrono::minutes(1));
        }
        ScopedLogCapture log;
        const auto verifications = authenticator.Calls().size();
        Headers headers;
        if (!authorization.empty()) {
            headers.emplace("Authorization", authorization);
        }
        const auto session =
            Send(Method::Put, "/lists/excludes", headers, R"({"additions": [{"path": "C:\\Users\\*"}], "removals": []})",
                 user);
        EXPECT_EQ(AnswerOf(*session).status, status);
        if (!line.empty()) {
            EXPECT_EQ(log.SeverityOf(line), Severity::Warning);
        }
        EXPECT_EQ(authenticator.Calls().size(), verifications + (verified ? 1 : 0));
    }
    EXPECT_EQ(handler->Calls(), (std::vector<std::string>(2, "ChangeExcludeListRequest")));

    server.SetAuthenticationRequired(false);
    EXPECT_EQ(Answered(Method::Get, "/statistics", {{"Authorization", "Bearer T"}}, {}, stranger).status, 200);
    EXPECT_EQ(Answered(Method::Get, "/statistics", {}, {}, std::nullopt).status, 200);
}

TEST_F(ServerReception, PasswordGuessesArePacedPerUserAndGuessesOfGoneClientsAreNeverChecked)
{
    handler->rightPassword = "right";
    const auto check = [this](std::uint32_t user, const std::string& password, bool gone) {
        auto session = std::make_shared<FakeServerSession>(
            Request{Method::Post, {}, "/api/tervalis/v2/uninstall-password-protection/validate",
                    R"({"passwordHash": ")" + password + "\"}", 0});
        session->SetPeerUser(user);
        session->SetPeerGone(gone);
        library->Dispatch(session);
        return session;
    };
    const auto checksMade = [this] {
        const auto calls = handler->Calls();
        return std::count(calls.begin(), calls.end(), "UninstallPasswordValidationRequest");
    };
    const std::uint32_t guesser = 1000;
    const std::uint32_t owner = 0;
    for (int i = 0; i < PasswordCheckPacer::FailuresBeforeWaiting; ++i) {
        const auto session = check(guesser, "wrong", false);
        ASSERT_EQ(session->Responses().size(), 1u) << i;
        EXPECT_EQ(OnlyAnswer(*session).json["result"], false);
    }
    // The guesser's next check waits its turn; these clients leave before theirs.
    std::vector<std::shared_ptr<FakeServerSession>> gone;
    for (int i = 0; i < 40; ++i) {
        gone.push_back(check(guesser, "wrong", true));
    }
    const auto ownCheck = check(owner, "right", false);
    ASSERT_EQ(ownCheck->Responses().size(), 1u) << "the owner's check waited behind another user's guesses";
    EXPECT_EQ(OnlyAnswer(*ownCheck).json["result"], true);

    const auto guesserAgain = check(guesser, "right", false);
    EXPECT_EQ(AnswerOf(*guesserAgain).json["result"], true);
    for (const auto& session : gone) {
        EXPECT_TRUE(session->Responses().empty());
    }
    EXPECT_EQ(checksMade(), PasswordCheckPacer::FailuresBeforeWaiting + 2);
}

TEST(RequestDump, CutsLongBodies)
{
    const std::string body(DumpedBodyLimit + 10, 'a');
    const std::string dump = DumpRequest(Request{Method::Put, {{"Host", "localhost"}}, "/x", body, 0},
                                         BodyInDump::Shown);
    EXPECT_EQ(dump, "Host: localhost\n\nBody: \n" + std::string(DumpedBodyLimit, 'a') + "... (" +
                        std::to_string(body.size()) + " bytes in all)\n");
}

// The outcome of Authorize for a request on a connection of the test's own user, which may come
// from a token checker thread.
template <class R>
bool Authorized(Server& server, const Request& request)
{
    const auto session = std::make_shared<FakeServerSession>(request);
    session->SetPeerUser(static_cast<std::uint32_t>(::geteuid()));
    auto outcome = std::make_shared<std::promise<bool>>();
    server.Authorize<R>(session, request, [outcome](bool accepted) { outcome->set_value(accepted); });
    auto future = outcome->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
}

// The streak of refused policy changes: times are seconds after the first refusal.
class FailureStreak : public ServerReception {
protected:
    void AdvanceTo(double seconds)
    {
        const auto target = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
        clock.Advance(target - elapsed_);
        elapsed_ = target;
    }
    bool PolicyChange(const std::string& token)
    {
        Request request{Method::Put, {}, "/api/tervalis/v2/deployment", {}, 0};
        if (!token.empty()) {
            request.headers.emplace("Authorization", "Bearer " + token);
        }
        return Authorized<Protocol::ChangePolicyRequest>(server, request);
    }
    std::size_t Alerts() const { return alerter.Calls().size(); }

    std::chrono::nanoseconds elapsed_{0};
};

TEST_F(FailureStreak, IntervalZeroAlertsOnEveryRefusal)
{
    Morvane::Dravik::Tervalis::Testing::RecordingUserAlerter zeroAlerter;
    Morvane::Testing::RecordingAuthenticator auth;
    Server zero{Port, serviceExecutor, processes, statistics, fileInfo,
                std::make_unique<ScriptedRequestHandler>(), std::make_unique<Morvane::Testing::RecordingServer>(),
                auth, timeAdjustor, zeroAlerter, clock, 0, true};
    const Request refused{Method::Put, {}, "/api/tervalis/v2/deployment", {}, 0};
    EXPECT_FALSE(Authorized<Protocol::ChangePolicyRequest>(zero, refused));
    EXPECT_FALSE(Authorized<Protocol::ChangePolicyRequest>(zero, refused));
    EXPECT_EQ(zeroAlerter.Calls(), (std::vector<std::string>(2, "RaiseFailureToApplyServicePolicyAlert")));
}

TEST_F(FailureStreak, IntervalSixtyAlertsOnceTheStreakLastedSixtySeconds)
{
    RequireAuthentication();
    for (const double at : {0.0, 30.0, 59.9}) {
        AdvanceTo(at);
        EXPECT_FALSE(PolicyChange(""));
        EXPECT_EQ(Alerts(), 0u) << at;
    }
    AdvanceTo(60);
    EXPECT_FALSE(PolicyChange("wrong"));
    EXPECT_EQ(Alerts(), 1u);
    // A new streak starts at 61 s and raises nothing until 121 s.
    AdvanceTo(61);
    EXPECT_FALSE(PolicyChange(""));
    AdvanceTo(120.9);
    EXPECT_FALSE(PolicyChange(""));
    EXPECT_EQ(Alerts(), 1u);
    AdvanceTo(121);
    EXPECT_FALSE(PolicyChange(""));
    EXPECT_EQ(Alerts(), 2u);
}

TEST_F(FailureStreak, AnAcceptedPolicyTokenEndsTheStreakAndOtherRoutesNeverTouchIt)
{
    RequireAuthentication();
    EXPECT_FALSE(PolicyChange(""));
    AdvanceTo(30);
    const Request goodElsewhere{Method::Get, {{"Authorization", "Bearer T"}}, "/statistics", {}, 0};
    const Request badElsewhere{Method::Get, {}, "/statistics", {}, 0};
    EXPECT_TRUE(Authorized<Protocol::GetStatisticsRequest>(server, goodElsewhere));
    EXPECT_FALSE(Authorized<Protocol::GetStatisticsRequest>(server, badElsewhere));
    AdvanceTo(60);
    EXPECT_FALSE(PolicyChange(""));
    EXPECT_EQ(Alerts(), 1u);  // the streak of 0 s ran on through the other routes

    AdvanceTo(70);
    EXPECT_FALSE(PolicyChange(""));
    AdvanceTo(100);
    EXPECT_TRUE(PolicyChange("T"));
    AdvanceTo(131);
    EXPECT_FALSE(PolicyChange(""));  // starts a new streak: 70 s would have been due
    EXPECT_EQ(Alerts(), 1u);
}

TEST_F(FailureStreak, SwitchingAuthenticationOffLeavesARunningStreakAlone)
{
    RequireAuthentication();
    EXPECT_FALSE(PolicyChange(""));
    server.SetAuthenticationRequired(false);
    EXPECT_FALSE(server.IsAuthenticationRequired());
    AdvanceTo(30);
    EXPECT_TRUE(PolicyChange(""));
    server.SetAuthenticationRequired(true);
    AdvanceTo(60);
    EXPECT_FALSE(PolicyChange(""));
    EXPECT_EQ(Alerts(), 1u);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Http::ServerReceptionTests
