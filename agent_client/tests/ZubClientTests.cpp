/*
 * Drives ZubClient against AgentCoreStandIn and checks both what the caller gets and what was
 * sent. A test connects, schedules faults or scripted answers on the core, calls the client
 * through Attempt, and then compares the Outcome, the recorded requests and the log lines. Status
 * requests have a counter of their own, StatusRequests, whose growth shows reconnections. The
 * order of steps matters: faults are set after connecting unless the connection itself is under
 * test, and counters are read before the call they measure. The last test covers RecordingClient,
 * the fake behind the same Client interface.
 */
#include "agent_client/ZubClient.h"
#include "agent_client/ZubErrorException.h"
#include "agent_client/testing/AgentCoreStandIn.h"
#include "agent_client/testing/RecordingClient.h"
#include "agent_client/testing/ScopedZubSettings.h"
#include "agent_client/testing/StandInTokens.h"
#include "common/encoding/Base64.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <unistd.h>

using namespace Zub;
using Morvane::Testing::AgentCoreStandIn;
using Morvane::Testing::RecordedRequest;
using Morvane::Testing::ScopedMachineRoot;
using Morvane::Testing::ScopedZubSettings;
using Morvane::Testing::ScriptedAnswer;
using Morvane::Testing::StandInSharedKeyPair;
using Morvane::Testing::StatusMode;
using Morvane::Testing::VerifyPkiAssertion;

namespace {

// The default values mean success, so a table row can write {} for a call that must not throw. The
// defaulted comparison checks code, HTTP status and message together.
struct Outcome {
    std::int32_t rc = 0;
    std::int32_t httpCode = 0;
    std::string message;
    bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this operator through the argument's namespace and prints the fields when a
// comparison fails, where it would otherwise show raw bytes.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome)
{
    return out << "{rc " << outcome.rc << ", http " << outcome.httpCode << ", '" << outcome.message << "'}";
}

// What the operation threw: rc -1 for an exception of another kind.
Outcome Attempt(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const ZubErrorException& error) {
        return {error.Rc(), error.HttpCode(), error.Message()};
    } catch (const std::exception& error) {
        return {-1, 0, error.what()};
    }
    return {};
}

// Prepares the core, the recorded log and a short retry policy for each test. It creates no
// client, because some tests need to change the core before the constructor runs.
class ZubClientTest : public ::testing::Test {
protected:
    ZubClientTest()
    {
        // Recording at debug level keeps lines of all four levels, which the tests that count
        // retries and those that search for secrets rely on.
        settings_.RecordLog(ZUB_LOG_DBG);
        zub_set_unit_name("tervalis");
        // Retries pause 500 ms; a short library policy keeps lasting failures short.
        Settings settings = CurrentSettings();
        settings.connectPolicy.timeoutMs = 1200;
        ReplaceSettings(settings);
        // Has to come before a client is built: the ZubClient constructor already asks the core
        // for its status and throws when that fails.
        core_.ServeAgent();
    }

    // A null pair stands for the shared key pair, which is loaded from the core's shared folder.
    std::unique_ptr<ZubClient> Connected()
    {
        auto client = std::make_unique<ZubClient>();
        client->ConnectWithRsaKeyPair(nullptr);
        return client;
    }

    std::size_t CountTo(const std::string& path) const { return core_.RequestsTo(path).size(); }

    // Counts whole lines that are equal, not lines that contain the text, so the prefix with the
    // level must be given too.
    std::size_t Lines(const std::string& line) const
    {
        const auto lines = settings_.Lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // Wraps the getters that fill a buffer. The size they report includes the terminating zero, so
    // a text of 7 characters gives 8 and the string takes 7. The getter must set the size to at
    // least 1, or the subtraction would wrap round.
    static std::string Text(const std::function<void(char*, std::size_t, std::size_t*)>& get)
    {
        char buffer[4096];
        std::size_t required = 0;
        get(buffer, sizeof buffer, &required);
        return std::string(buffer, required - 1);
    }

    // Members are built in this order and destroyed in reverse, so the machine root exists before
    // the core that places files under it and outlives that core.
    ScopedMachineRoot root_;
    ScopedZubSettings settings_;
    AgentCoreStandIn core_;
};

const std::string kStatus = "/api/agent/v1/status";
const std::string kRetrying = "level=warn; message=retrying operation...";

}  // namespace

TEST_F(ZubClientTest, ConnectsWithTheSharedKeyPairAndSendsItsToken)
{
    auto client = Connected();
    const auto clients = core_.RequestsTo("/idp/clients");
    // Stops the test here on a wrong count, since the next lines index the first element.
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].method, "POST");
    const auto signedText = VerifyPkiAssertion(clients[0].Header("Authorization").value_or(""),
                                               StandInSharedKeyPair().publicPem);
    ASSERT_TRUE(signedText);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // "tervalis:" has 9 characters, which is why the number is read from position 9 on.
    ASSERT_EQ(signedText->rfind("tervalis:", 0), 0u) << *signedText;
    const int nonce = std::stoi(signedText->substr(9));
    EXPECT_TRUE(nonce >= 1 && nonce <= 65535);

    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { client->GetClientId(b, c, r); }),
              AgentCoreStandIn::ClientId);
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { client->GetClientSecret(b, c, r); }),
              AgentCoreStandIn::ClientSecret);
    // Connecting fetched exactly one token. The status request that follows must carry that one,
    // which shows it is cached and not fetched again.
    ASSERT_EQ(core_.IssuedTokens().size(), 1u);
    client->CheckStatus();
    EXPECT_EQ(core_.RequestsTo(kStatus).back().Header("Authorization"), "Bearer " + core_.IssuedTokens()[0]);

    // A pair of the caller's: its own assertion, and the saved copy serves the reconnection.
    // (the stand-in trusts what "shared.pub" holds at the time)
    const auto pair = GenerateKeyPair();
    std::ofstream(AgentCoreStandIn::SharedFolder() / "shared.pub") << pair->publicPem;
    client->ConnectWithRsaKeyPair(pair.get());
    EXPECT_TRUE(VerifyPkiAssertion(core_.RequestsTo("/idp/clients").back().Header("Authorization").value_or(""),
                                   pair->publicPem));
    client->Reconnect();
    EXPECT_TRUE(VerifyPkiAssertion(core_.RequestsTo("/idp/clients").back().Header("Authorization").value_or(""),
                                   pair->publicPem));
}

TEST_F(ZubClientTest, RefusesAMissingOrUntrustedSharedPrivateKey)
{
    ZubClient client;
    // Mode 0620 lets the group write the private key, and this alone is enough for a refusal. The
    // mode is put back to 0600 before the next step so that each refusal has a single cause.
    const auto prv = AgentCoreStandIn::SharedFolder() / "shared.prv";
    ::chmod(prv.c_str(), 0620);
    EXPECT_EQ(Attempt([&] { client.ConnectWithRsaKeyPair(nullptr); }).rc, -1);
    ::chmod(prv.c_str(), 0600);
    const auto moved = AgentCoreStandIn::SharedFolder() / "elsewhere.prv";
    std::filesystem::rename(prv, moved);
    // The link leads to a key with proper mode and contents, so the refusal is due to the link
    // itself. Removing the path afterwards deletes just the link, which leaves the missing-file
    // case and keeps the key for later.
    std::filesystem::create_symlink(moved, prv);
    EXPECT_EQ(Attempt([&] { client.ConnectWithRsaKeyPair(nullptr); }).rc, -1);
    std::filesystem::remove(prv);
    EXPECT_EQ(Attempt([&] { client.ConnectWithRsaKeyPair(nullptr); }).rc, -1);
    // The three refusals happened before a registration was sent, so a key that is turned down is
    // never used to sign an assertion for the core.
    EXPECT_EQ(CountTo("/idp/clients"), 0u);
    EXPECT_EQ(Attempt([] { LoadSharedKeyPair("relative/folder"); }).rc, -1);

    std::filesystem::rename(moved, prv);
    client.ConnectWithRsaKeyPair(nullptr);
    EXPECT_EQ(CountTo("/idp/clients"), 1u);

    // The folder named by the core is checked as well. A value that does not start with a slash is
    // an incorrect response, and the count below stays at 1 because no second registration
    // follows.
    core_.Answer("/api/agent/v1/env", 200, R"({"temp":"C:\\x"})");
    EXPECT_EQ(Attempt([&] { client.ConnectWithRsaKeyPair(nullptr); }).rc, ZUB_INCORRECT_RESPONSE);
    EXPECT_EQ(CountTo("/idp/clients"), 1u);
}

TEST_F(ZubClientTest, RefusesASharedPrivateKeyOfAnotherUser)
{
    // Only a privileged process may give a file to another user, so without root the test is
    // skipped and does not fail.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing the owner of a file needs root";
    }
    ZubClient client;
    ASSERT_EQ(::chown((AgentCoreStandIn::SharedFolder() / "shared.prv").c_str(), 65534, 65534), 0);
    const Outcome outcome = Attempt([&] { client.ConnectWithRsaKeyPair(nullptr); });
    EXPECT_EQ(outcome.rc, -1);
    EXPECT_NE(outcome.message.find("refusing"), std::string::npos) << outcome.message;
    EXPECT_EQ(CountTo("/idp/clients"), 0u);
}

TEST_F(ZubClientTest, RetryRulesOnFixedCalls)
{
    // Each row names a fault on the status path and the traffic it must cause. A 503 or a time-out
    // leads to one reconnection, which fetches a token, and one repeat: 1, 1, 2. A 401 leads to a
    // token refresh without reconnection: 0, 1, 2. A 404 is final at once: 0, 0, 1. The repeat is
    // granted once, so a second 401 reaches the caller.
    const struct {
        const char* name;
        std::function<void(AgentCoreStandIn&)> fault;
        Outcome outcome;
        std::size_t reconnections;
        std::size_t tokenRequests;
        std::size_t statusRequests;
    } cases[] = {
        {"one 503", [](AgentCoreStandIn& core) { core.FailWith503(kStatus, 1); }, {}, 1, 1, 2},
        // (a dropped connection would be resent by libcurl itself; a time-out is not)
        {"one transfer failure",
         [](AgentCoreStandIn& core) {
             // The transfer limit of one second is far below the delay of 20 seconds, so the first
             // request times out on the client's side while the core is still holding it.
             Settings settings = CurrentSettings();
             settings.transferTimeout = std::chrono::milliseconds(1000);
             ReplaceSettings(settings);
             core.Delay(kStatus, std::chrono::seconds(20));
         },
         {}, 1, 1, 2},
        {"one 401", [](AgentCoreStandIn& core) { core.FailOnceWith401(kStatus); }, {}, 0, 1, 2},
        {"two 401", [](AgentCoreStandIn& core) { core.FailOnceWith401(kStatus); core.FailOnceWith401(kStatus); },
         {5, 401, R"({"domain":"Auth","code":"INVALID_TOKEN"})"}, 0, 1, 2},
        {"404", [](AgentCoreStandIn& core) { core.FailWith404(kStatus); },
         {5, 404, R"({"domain":"Core","code":"NOT_FOUND"})"}, 0, 0, 1},
        {"lasting 503",
         [](AgentCoreStandIn& core) {
             // The first 503 starts a reconnection, and that meets further 503 answers at
             // "/idp/clients". It fails before a token is requested or the status call is
             // repeated, hence 1, 0, 1.
             core.FailWith503(kStatus, 1);
             core.Answer(kStatus, 503, "down");
             core.FailWith503("/idp/clients", 5);
         },
         {3, 503, "{\"domain\":\"Core\",\"code\":\"UNAVAILABLE\"}"}, 1, 0, 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ScopedMachineRoot root;  // a fresh stand-in per case
        AgentCoreStandIn core;
        core.ServeAgent();
        ZubClient client;
        client.ConnectWithToken("caller-token");
        // Building and connecting the client already cause requests, so the baselines are taken
        // here and only the growth is compared. The status path is compared as a total, as this
        // core is new and nothing has asked for it yet.
        const std::size_t pipeBefore = core.StatusRequests();
        const std::size_t tokensBefore = core.RequestsTo("/idp/token").size();
        test.fault(core);
        settings_.Clear();
        EXPECT_EQ(Attempt([&] { client.CheckStatus(); }), test.outcome);
        EXPECT_EQ(core.StatusRequests() - pipeBefore, test.reconnections);
        EXPECT_EQ(Lines("level=warn; message=reconnecting to quenta and try one more time..."), test.reconnections);
        EXPECT_EQ(core.RequestsTo("/idp/token").size() - tokensBefore, test.tokenRequests);
        EXPECT_EQ(core.RequestsTo(kStatus).size(), test.statusRequests);
        // These faults are dealt with by a single repeat. The retry line belongs to the policy
        // with its timed pauses, which must not come into play here.
        EXPECT_EQ(Lines(kRetrying), 0u) << settings_.Text();
    }
}

TEST_F(ZubClientTest, LastingFailuresRetryUntilThePolicyGivesUp)
{
    core_.SetStatusMode(StatusMode::Unavailable);
    // Constructing the client is the whole operation: with the core unavailable the constructor
    // retries until the 1200 ms policy is spent and then throws.
    const Outcome outcome = Attempt([] { ZubClient client; });
    EXPECT_EQ(outcome.rc, ZUB_CONNECTION_ERROR) << outcome;
    EXPECT_GE(Lines(kRetrying), 1u);

    // The policy's callback decides after each failure; a refusal ends at once.
    struct Decisions {
        int calls = 0;
        static bool Decide(const zub_error* error, std::uint64_t, void* self)
        {
            EXPECT_EQ(error->rc, ZUB_CONNECTION_ERROR);
            // The first failure makes calls 1, and 1 < 2 allows a retry; the second makes it 2 and
            // refuses. That gives two decisions but one retry line.
            return ++static_cast<Decisions*>(self)->calls < 2;
        }
    } decisions;
    Settings settings = CurrentSettings();
    // With a limit of 60 seconds time cannot be what ends the attempts, so the callback's refusal
    // must be.
    settings.connectPolicy = {60000, &Decisions::Decide, &decisions};
    ReplaceSettings(settings);
    settings_.Clear();
    EXPECT_EQ(Attempt([] { ZubClient client; }).rc, ZUB_CONNECTION_ERROR);
    EXPECT_EQ(decisions.calls, 2);
    EXPECT_EQ(Lines(kRetrying), 1u);

    // An answer outside 2xx that is no error class of its own (code 4) is retried the same way.
    core_.SetStatusMode(StatusMode::Whole);
    ZubClient client;
    // This policy belongs to the client and not to the library settings. Its 800 ms leave room for
    // at least one pause of 500 ms.
    client.SetConnectCallback(800, nullptr, nullptr);
    core_.Answer(kStatus, 302, "moved");
    settings_.Clear();
    EXPECT_EQ(Attempt([&] { client.CheckStatus(); }), (Outcome{ZUB_INCORRECT_RESPONSE, 302, "moved"}));
    EXPECT_GE(Lines(kRetrying), 1u);
    // A retry line is written before each further request, so n lines go with n + 1 requests.
    EXPECT_EQ(CountTo(kStatus), Lines(kRetrying) + 1);
}

TEST_F(ZubClientTest, ConnectKindsAndReconnection)
{
    ZubClient client;
    // Reconnecting repeats the last kind of connection, so it is an error while there has been
    // none.
    EXPECT_EQ(Attempt([&] { client.Reconnect(); }), (Outcome{ZUB_INTERNAL_ERROR, 0, "reconnection for not connected client is impossible"}));

    // The name contains a colon on purpose: name and password are joined by another one as they
    // stand, and the whole is then encoded.
    client.ConnectWithUsername("user:1", "pass");
    EXPECT_EQ(core_.RequestsTo("/idp/clients").back().Header("Authorization"),
              "Basic " + Morvane::Dravik::Common::Base64Encode("user:1:pass"));
    client.Reconnect();
    EXPECT_EQ(core_.RequestsTo("/idp/clients").back().Header("Authorization"),
              "Basic " + Morvane::Dravik::Common::Base64Encode("user:1:pass"));

    client.ConnectWithToken("outer-token");
    EXPECT_EQ(core_.RequestsTo("/idp/clients").back().Header("Authorization"), "Bearer outer-token");

    // Client credentials without a server: a token from the agent core, no "/idp/clients".
    const std::size_t clients = CountTo("/idp/clients");
    client.ConnectWithClientCredentials(nullptr, AgentCoreStandIn::ClientId, AgentCoreStandIn::ClientSecret);
    EXPECT_EQ(CountTo("/idp/clients"), clients);
    // Reconnecting takes the server branch with the agent core as server.
    client.Reconnect();
    // The reconnection obtained two tokens: one to authorize the registration, then one for the
    // client just registered. The registration therefore carried the last but one.
    const auto tokens = core_.IssuedTokens();
    EXPECT_EQ(core_.RequestsTo("/idp/clients").back().Header("Authorization"), "Bearer " + tokens[tokens.size() - 2]);

    // With a server address: the token comes from there and registers a client here.
    client.ConnectWithClientCredentials(core_.Location().c_str(), AgentCoreStandIn::ClientId,
                                        AgentCoreStandIn::ClientSecret);
    const auto issued = core_.IssuedTokens();
    EXPECT_EQ(core_.RequestsTo("/idp/clients").back().Header("Authorization"), "Bearer " + issued[issued.size() - 2]);
    EXPECT_EQ(Attempt([&] { client.ConnectWithClientCredentials(core_.Location().c_str(), "other", "wrong"); }),
              (Outcome{ZUB_INCORRECT_CREDENTIALS, 401, R"({"code":"INVALID_CLIENT","domain":"Auth"})"}));

    // Single sign-on asks with NTLM; the stand-in cannot complete it.
    settings_.Clear();
    // A different scheme is expected in the header, so only its start is compared; the rest
    // depends on the NTLM message.
    EXPECT_EQ(Attempt([&] { client.ConnectWithSingleSignOn(); }).rc, ZUB_INCORRECT_CREDENTIALS);
    EXPECT_EQ(core_.RequestsTo("/idp/clients").back().Header("Authorization").value_or("").rfind("NTLM ", 0), 0u);
}

TEST_F(ZubClientTest, AFirstConnectRefusedWith401FindsNoCredentialsToRefresh)
{
    ZubClient client;
    // A 401 normally leads to a token refresh, which needs a client id and secret. A first connect
    // has not received them yet, so it fails locally with no HTTP status and without a request to
    // "/idp/token".
    core_.FailOnceWith401("/idp/clients");
    EXPECT_EQ(Attempt([&] { client.ConnectWithToken("t"); }), (Outcome{ZUB_INCORRECT_CREDENTIALS, 0, ""}));
    EXPECT_EQ(CountTo("/idp/token"), 0u);
}

TEST_F(ZubClientTest, AccessTokens)
{
    ZubClient client;
    char buffer[4096];
    std::size_t required = 0;
    EXPECT_EQ(Attempt([&] { client.GetAccessToken(buffer, nullptr, sizeof buffer, &required); }),
              (Outcome{ZUB_INCORRECT_CREDENTIALS, 0, ""}));
    // Without credentials the call fails before sending anything. The constructor's status check
    // does not appear here either, because it is counted in StatusRequests.
    EXPECT_TRUE(core_.Requests().empty());

    client.ConnectWithRsaKeyPair(nullptr);
    client.GetAccessToken(buffer, nullptr, sizeof buffer, &required);
    EXPECT_EQ(std::string(buffer), core_.IssuedTokens().back());
    const std::string secretEnd = std::string("&client_secret=") + AgentCoreStandIn::ClientSecret;
    const std::string body = core_.RequestsTo("/idp/token").back().body;
    EXPECT_EQ(body, std::string("grant_type=client_credentials&client_id=") + AgentCoreStandIn::ClientId + secretEnd);

    core_.Rest().ScriptPath("/idp/token", {ScriptedAnswer::Respond(200, R"({"access_token":"scoped"})")});
    client.GetAccessToken(buffer, "a&b c", sizeof buffer, &required);
    // The second body begins like the first, so cutting it at the first one's length leaves what
    // the scope argument added.
    EXPECT_EQ(core_.RequestsTo("/idp/token").back().body.substr(body.size()), "&scope=a&b c");
    EXPECT_STREQ(buffer, "scoped");

    // Too small a buffer: code 11, the size needed, and the cached token unchanged.
    core_.Rest().ScriptPath("/idp/token", {ScriptedAnswer::Respond(200, R"({"access_token":"longer"})")});
    // "longer" has 6 characters and needs 7 with its terminating zero, so a capacity of 6 is just
    // too small.
    EXPECT_EQ(Attempt([&] { client.GetAccessToken(buffer, nullptr, 6, &required); }).rc, ZUB_BUFFER_TOO_SMALL);
    EXPECT_EQ(required, 7u);
    client.CheckStatus();
    // The scoped token had replaced the cached one, and the failed call did not: the header
    // carries "scoped", not "longer".
    EXPECT_EQ(core_.RequestsTo(kStatus).back().Header("Authorization"), "Bearer scoped");
}

TEST_F(ZubClientTest, ARejectedClientIsRegisteredAgainOnce)
{
    auto client = Connected();
    const std::size_t pipeBefore = core_.StatusRequests();
    core_.FailOnceWith401(kStatus);
    // The 401 on the status call causes a refresh, and the refresh is itself rejected because the
    // client is unknown. Only registering again helps, so the client reconnects once and then
    // repeats what it was doing.
    core_.Rest().ScriptPath("/idp/token", {ScriptedAnswer::Respond(401, R"({"code":"INVALID_CLIENT"})")});
    const std::size_t tokensBefore = CountTo("/idp/token");
    client->CheckStatus();
    EXPECT_EQ(core_.StatusRequests() - pipeBefore, 1u);
    EXPECT_EQ(CountTo("/idp/clients"), 2u);
    // The rejected refresh, the reconnection's own, and the one repeat without scope.
    const auto tokens = core_.RequestsTo("/idp/token");
    EXPECT_EQ(tokens.size() - tokensBefore, 3u);
    EXPECT_EQ(tokens.back().body.find("&scope="), std::string::npos);
    EXPECT_EQ(Lines("level=inf; message=new token has been received"), 1u);
    EXPECT_EQ(core_.RequestsTo(kStatus).back().Header("Authorization"), "Bearer " + core_.IssuedTokens().back());

    // A lasting rejection during the reconnection itself is thrown, not met by another reconnection.
    core_.FailOnceWith401(kStatus);
    // The first rejection answers the refresh and the second the token request made inside the
    // reconnection. If that one started a reconnection too, a lasting rejection would never end;
    // the count below allows one.
    core_.Rest().ScriptPath("/idp/token", {ScriptedAnswer::Respond(401, R"({"code":"InvalidClient"})"),
                                           ScriptedAnswer::Respond(401, R"({"code":"InvalidClient"})")});
    const std::size_t pipe = core_.StatusRequests();
    EXPECT_EQ(Attempt([&] { client->CheckStatus(); }).httpCode, 401);
    EXPECT_EQ(core_.StatusRequests() - pipe, 1u);
}

TEST_F(ZubClientTest, ExchangeRefreshesOnceOn400)
{
    auto client = Connected();
    const std::string cached = core_.IssuedTokens().back();
    char buffer[4096];
    std::size_t required = 0;
    client->ExchangeAccessToken(buffer, "tenant:1", sizeof buffer, &required);
    EXPECT_EQ(core_.RequestsTo("/idp/token").back().body,
              "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + cached + "&scope=tenant:1");
    // The caller gets the exchanged token, but the client goes on using its cached one, as the
    // status request below shows. An exchanged token must not take the place of the client's own.
    EXPECT_EQ(std::string(buffer), core_.IssuedTokens().back());
    client->CheckStatus();
    EXPECT_EQ(core_.RequestsTo(kStatus).back().Header("Authorization"), "Bearer " + cached);

    const auto bad = ScriptedAnswer::Respond(400, R"({"code":"INVALID_GRANT"})");
    // The answers are used in order: the exchange is refused, the refresh yields "fresh", and the
    // exchange made with it is refused again. That second 400 goes to the caller, and the refresh
    // line is written once.
    core_.Rest().ScriptPath("/idp/token", {bad, ScriptedAnswer::Respond(200, R"({"access_token":"fresh"})"), bad});
    EXPECT_EQ(Attempt([&] { client->ExchangeAccessToken(buffer, nullptr, sizeof buffer, &required); }),
              (Outcome{ZUB_INCORRECT_CREDENTIALS, 400, R"({"code":"INVALID_GRANT"})"}));
    const auto tokens = core_.RequestsTo("/idp/token");
    EXPECT_EQ(tokens.back().body, "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=fresh");
    EXPECT_EQ(Lines("level=warn; message=refreshing token and trying one more time..."), 1u);
}

TEST_F(ZubClientTest, GenericRequests)
{
    auto client = Connected();
    const std::string token = core_.IssuedTokens().back();

    ZubRequest own;
    own.method = "GET";
    own.path = "/api/custom";
    // The name is in lower case on purpose. Header names ignore case, so this must count as
    // present and keep the client from adding a second Authorization header.
    own.headers = {"authorization: Bearer mine"};
    auto response = client->SendRequest(own);
    EXPECT_EQ(response->httpCode, 200);
    RecordedRequest sent = core_.RequestsTo("/api/custom").back();
    EXPECT_EQ(sent.CountOf("Authorization"), 1u);
    EXPECT_EQ(sent.Header("Authorization"), "Bearer mine");
    EXPECT_EQ(sent.CountOf("Expect"), 0u);

    ZubRequest put;
    put.method = "PUT";
    put.path = "/api/custom";
    put.body = "{}";
    settings_.Clear();
    client->SendRequest(put);
    sent = core_.RequestsTo("/api/custom").back();
    EXPECT_EQ(sent.Header("Authorization"), "Bearer " + token);
    EXPECT_EQ(sent.CountOf("Expect"), 0u);  // "Expect: " keeps libcurl from adding "100-continue"
    EXPECT_TRUE(settings_.HasLine("level=dbg; message=auth header is not present and will be added automatically"));
    EXPECT_TRUE(settings_.HasLine("level=dbg; message=Expect header has to be present and will be added automatically"));

    // 500 is the caller's to read; 401 twice comes back as the answer; a reverse-proxy 502 on a
    // PUT reconnects once.
    core_.Rest().ScriptPath("/api/custom", {ScriptedAnswer::Respond(500, "boom")});
    // SendRequest hands over the answer where the fixed calls would throw, because the status of a
    // generic request is for its caller to judge.
    EXPECT_EQ(client->SendRequest(own)->httpCode, 500);
    // Two failures are needed: the first uses up the one repeat, and the second is what comes back
    // as the answer.
    core_.FailOnceWith401("/api/custom");
    core_.FailOnceWith401("/api/custom");
    response = client->SendRequest(own);
    EXPECT_EQ(response->httpCode, 401);
    EXPECT_EQ(response->body, R"({"domain":"Auth","code":"INVALID_TOKEN"})");
    const std::size_t pipe = core_.StatusRequests();
    core_.FailWithRevProxy502("/api/custom");
    EXPECT_EQ(client->SendRequest(put)->httpCode, 200);
    EXPECT_EQ(core_.StatusRequests() - pipe, 1u);
    // The same proxy failure on a GET is returned as it is, in contrast to the PUT above, so the
    // method decides whether a reconnection follows.
    core_.FailWithRevProxy502("/api/custom");
    EXPECT_EQ(client->SendRequest(own)->httpCode, 502);

    // The request's own policy comes first: its callback ends the retries of a method the
    // connection does not send (code 6, retried as no error class of its own).
    struct Decisions {
        int calls = 0;
        static bool Decide(const zub_error*, std::uint64_t, void* self)
        {
            ++static_cast<Decisions*>(self)->calls;
            return false;
        }
    } decisions;
    // Without a callback this policy would keep retrying for up to 60 seconds. One decision and no
    // retry line below show that the request's own callback was asked in its place.
    client->SetConnectCallback(60000, nullptr, nullptr);
    ZubRequest guarded = own;
    guarded.connectCallback = {60000, &Decisions::Decide, &decisions};
    guarded.method = "BREW";
    settings_.Clear();
    EXPECT_EQ(Attempt([&] { client->SendRequest(guarded); }).rc, ZUB_INVALID_ARGUMENT);
    EXPECT_EQ(decisions.calls, 1);
    EXPECT_EQ(Lines(kRetrying), 0u);
    // Answers of 500 and more are the caller's to read, as long as they last.
    core_.Answer("/api/custom", 503, "down");
    EXPECT_EQ(client->SendRequest(own)->httpCode, 503);
}

TEST_F(ZubClientTest, AgentInformationAndRegistration)
{
    auto client = Connected();
    client->CheckStatus();
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { client->GetAgentId(b, c, r); }), AgentCoreStandIn::AgentId);
    EXPECT_TRUE(client->IsRegistered());
    EXPECT_TRUE(client->IsCloudRegistration());
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { client->GetRegistrationServerAddress(b, c, r); }),
              "https://manage.example/api");
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { client->GetRegistrationTenantId(b, c, r); }), "tenant-1");
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { client->GetRegistrationClusterId(b, c, r); }), "cluster-9");
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { client->GetZmqAddress(b, c, r); }), "tcp://10.1.2.3:7000");
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { client->GetZmqPublicKey(b, c, r); }), "zmq-public");
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { client->GetQuentaLocation(b, c, r); }), core_.Location());
    char small[4];
    std::size_t required = 0;
    // The capacity given is the length of the text without its terminating zero, one short of what
    // is needed. The call must refuse and report the length plus 1.
    EXPECT_EQ(Attempt([&] { client->GetQuentaLocation(small, core_.Location().size(), &required); }).rc, ZUB_BUFFER_TOO_SMALL);
    EXPECT_EQ(required, core_.Location().size() + 1);

    // 65535 is the highest port; handled as a signed 16-bit number it would be written as -1.
    for (const std::uint16_t port : {std::uint16_t{8080}, std::uint16_t{65535}}) {
        client->RegisterUnit(port);
        const RecordedRequest unit = core_.RequestsTo("/api/agent/v1/units/tervalis").back();
        EXPECT_EQ(unit.method, "PUT");
        EXPECT_EQ(unit.body, "{\"location\":\"http://localhost:" + std::to_string(port) + "\"}");
    }

    client->Register();
    RecordedRequest registration = core_.RequestsTo("/api/agent/v1/registration").back();
    EXPECT_EQ(registration.method, "PUT");
    EXPECT_EQ(registration.body, "{}");
    // The body "{}" is 2 bytes long. The header must appear once, since neither the client nor
    // libcurl may add a second one.
    EXPECT_EQ(registration.Header("Content-Length"), "2");
    EXPECT_EQ(registration.CountOf("Content-Length"), 1u);
    EXPECT_EQ(registration.CountOf("Expect"), 0u);
    EXPECT_EQ(registration.CountOf("X-Forward-Authorization"), 0u);

    RegistrationOptions options;
    // The slashes in the address test the escaping: the body below carries them as \/ and lists
    // its keys in alphabetical order.
    options.serverUrl = "https://m/";
    client->RegisterWithCredentials("dom:user", "p:w", options);
    registration = core_.RequestsTo("/api/agent/v1/registration").back();
    EXPECT_EQ(registration.Header("X-Forward-Authorization"), "Basic " + Morvane::Dravik::Common::Base64Encode("dom:user:p:w"));
    EXPECT_EQ(registration.body, R"({"clean":false,"cloud":true,"clusterId":"","server":"https:\/\/m\/","tenantId":""})");
    client->RegisterWithToken("forward-token", options);
    EXPECT_EQ(core_.RequestsTo("/api/agent/v1/registration").back().Header("X-Forward-Authorization"), "Bearer forward-token");
    // Options without a server address are refused by the client itself, so the number of requests
    // must not change.
    const std::size_t sentBefore = core_.Requests().size();
    EXPECT_EQ(Attempt([&] { client->RegisterWithToken("t", RegistrationOptions{}); }).rc, ZUB_INVALID_ARGUMENT);
    EXPECT_EQ(core_.Requests().size(), sentBefore);

    client->Unregister(false);
    RecordedRequest removal = core_.Requests().back();
    EXPECT_EQ(removal.method, "DELETE");
    EXPECT_EQ(removal.target, "/api/agent/v1/registration?force=false");
    EXPECT_EQ(removal.CountOf("X-Forward-Authorization"), 0u);
    client->UnregisterWithCredentials("a", "b", true);
    removal = core_.Requests().back();
    EXPECT_EQ(removal.target, "/api/agent/v1/registration?force=true");
    EXPECT_EQ(removal.Header("X-Forward-Authorization"), "Basic " + Morvane::Dravik::Common::Base64Encode("a:b"));
    client->UnregisterWithToken("x", false);
    EXPECT_EQ(core_.Requests().back().Header("X-Forward-Authorization"), "Bearer x");

    // An empty server means not registered, even with a tenant present. The cluster id is left out
    // and the ZMQ answer is null; the getters turn both into empty text and do not fail.
    core_.Answer("/api/agent/v1/registration", 200, R"({"cloud":false,"server":"","tenantId":"t"})");
    EXPECT_FALSE(client->IsRegistered());
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { client->GetRegistrationClusterId(b, c, r); }), "");
    core_.Answer("/api/agent/v1/registration/zmq", 200, "null");
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { client->GetZmqAddress(b, c, r); }), "");

    // Unlike the other calls this one returns its error and does not throw it, so the caller has
    // to free it.
    zub_error* reserved = client->ReservedOperation(nullptr, nullptr, nullptr);
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(reserved->rc, ZUB_NOT_IMPLEMENTED);
    zub_error_free(reserved);
}

TEST_F(ZubClientTest, VerifiesTokensAgainstTheFetchedKeySet)
{
    auto client = Connected();
    const std::string token = core_.IssuedTokens().back();
    const auto accept = [](const char*, const char*, const char*, const char*, void*) { return true; };
    client->VerifyToken(token.data(), token.size(), accept, nullptr);
    client->VerifyToken(token.data(), token.size(), accept, nullptr);
    const auto keys = core_.RequestsTo("/idp/keys");
    // Two verifications make two requests: the key set is fetched each time and not kept, so a
    // change of keys takes effect at the next call.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.back().Header("Authorization"), "Bearer " + token);
    // A character inside the signature carries six bits of it; the last one carries only two.
    std::string tampered = token;
    char& inside = tampered[tampered.size() - 10];
    // Choosing between two letters guarantees a change whichever character was there.
    inside = inside == 'A' ? 'B' : 'A';
    EXPECT_EQ(Attempt([&] { client->VerifyToken(tampered.data(), tampered.size(), accept, nullptr); }).rc,
              ZUB_INVALID_SIGNATURE);
}

TEST_F(ZubClientTest, NoSecretInAnyLine)
{
    auto client = Connected();
    char buffer[4096];
    std::size_t required = 0;
    client->GetAccessToken(buffer, nullptr, sizeof buffer, &required);
    // The x after the closing quote breaks the JSON right behind a real token. A parse error that
    // quoted the answer would put that token into the log, and the search below would find it.
    core_.Rest().ScriptPath("/idp/token",
                            {ScriptedAnswer::Respond(200, std::string(R"({"access_token":)") + '"' + buffer + "\"x")});
    EXPECT_EQ(Attempt([&] { client->GetAccessToken(buffer, nullptr, sizeof buffer, &required); }).rc, ZUB_INCORRECT_RESPONSE);
    Morvane::Testing::TokenClaims claims;
    claims.scopeJson.reset();
    const std::string withoutScope = Morvane::Testing::MintToken(claims);
    const auto accept = [](const char*, const char*, const char*, const char*, void*) { return true; };
    EXPECT_EQ(Attempt([&] { client->VerifyToken(withoutScope.data(), withoutScope.size(), accept, nullptr); }).rc,
              ZUB_INVALID_ARGUMENT);

    const std::string text = settings_.Text();
    // In an empty log the searches that follow would all pass and prove nothing.
    ASSERT_FALSE(text.empty());
    for (const std::string& token : core_.IssuedTokens()) {
        EXPECT_EQ(text.find(token), std::string::npos);
        // The signature is searched for by itself as well, so a line that shows just the end of a
        // token is found too.
        EXPECT_EQ(text.find(token.substr(token.rfind('.') + 1)), std::string::npos);
    }
    EXPECT_EQ(text.find(withoutScope.substr(withoutScope.rfind('.') + 1)), std::string::npos);
    EXPECT_EQ(text.find(AgentCoreStandIn::ClientSecret), std::string::npos);
    std::istringstream pem(StandInSharedKeyPair().privatePem);
    for (std::string line; std::getline(pem, line);) {
        // The marker lines hold no key material. The rest is checked line by line because a log
        // line could contain a piece of the key without its line breaks.
        if (line.find("-----") == std::string::npos) {
            EXPECT_EQ(text.find(line), std::string::npos) << line;
        }
    }
}

TEST_F(ZubClientTest, AbortEndsARequestInFlightWithoutRetrying)
{
    auto client = Connected();
    core_.Delay(kStatus, std::chrono::seconds(20));
    const std::size_t before = core_.Requests().size();
    settings_.Clear();
    // The call blocks until it is answered or aborted, so it runs on its own thread. The future's
    // destructor waits for that thread, so the captured client is still alive when the call ends,
    // even if an assertion leaves the test early.
    auto pending = std::async(std::launch::async, [&] { return Attempt([&] { client->CheckStatus(); }); });
    // Waits until the request has arrived at the core. An abort before that would not test a
    // request in flight.
    ASSERT_TRUE(core_.Rest().WaitForRequests(before + 1));
    client->Abort();
    EXPECT_EQ(pending.get().rc, ZUB_ABORTED);
    EXPECT_EQ(Lines(kRetrying), 0u);
    EXPECT_EQ(CountTo(kStatus), 1u);
    // An abort ends the call that is running but not the client: the next call must succeed
    // without connecting again.
    client->CheckStatus();
}

TEST(RecordingClient, RecordsCallsHandsOutTextsAndFails)
{
    Morvane::Testing::RecordingClient fake;
    // The calls go through the base interface, as code under test would make them, while the fake
    // itself is used for preparing answers and reading the record.
    Client& client = fake;
    fake.SetText("GetAccessToken", "token-1");
    client.ConnectWithRsaKeyPair(nullptr);
    // "token-1" fills these 8 bytes exactly, terminating zero included, so passing a capacity of 7
    // below is the smallest step into the failure.
    char buffer[8];
    std::size_t required = 0;
    client.GetAccessToken(buffer, "admin", sizeof buffer, &required);
    EXPECT_STREQ(buffer, "token-1");
    EXPECT_EQ(Attempt([&] { client.GetAccessToken(buffer, nullptr, 7, &required); }).rc, ZUB_BUFFER_TOO_SMALL);
    fake.AddScopeEntry({"t", "n", "p", "r"});
    const auto refuse = [](const char*, const char*, const char*, const char*, void*) { return false; };
    EXPECT_EQ(Attempt([&] { client.VerifyToken("abc", 3, refuse, nullptr); }).rc, ZUB_VERIFICATION_FAILED);
    fake.FailWith(ZubErrorException(ZUB_CONNECTION_ERROR, "down"));
    EXPECT_EQ(Attempt([&] { client.CheckStatus(); }), (Outcome{ZUB_CONNECTION_ERROR, 0, "down"}));
    // Calls that failed are recorded as well, in the order they were made, and an argument that
    // was null is written out as a word. Preparing the fake with SetText, AddScopeEntry or
    // FailWith leaves no entry.
    EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"ConnectWithRsaKeyPair pair=none", "GetAccessToken scope=admin",
                                                      "GetAccessToken scope=<none>", "VerifyToken token=abc",
                                                      "CheckStatus"}));
}
