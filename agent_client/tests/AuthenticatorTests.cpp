#include "agent_client/Authenticator.h"
#include "agent_client/Error.h"
#include "agent_client/ErrorRecord.h"
#include "agent_client/QuentaLocation.h"
#include "agent_client/testing/AgentCoreStandIn.h"
#include "agent_client/testing/RecordingAuthenticator.h"
#include "agent_client/testing/ScopedZubSettings.h"
#include "agent_client/testing/StandInTokens.h"
#include "common/logging/Logger.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"

#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

using namespace Morvane::Dravik::Kesh::Auth;
using Morvane::Testing::AgentCoreStandIn;
using Morvane::Testing::MintToken;
using Morvane::Testing::RecordingAuthenticator;
using Morvane::Testing::ScopedLogCapture;
using Morvane::Testing::ScopedMachineRoot;
using Morvane::Testing::ScopedZubSettings;
using Morvane::Testing::StatusMode;
using Morvane::Testing::TokenClaims;
namespace Registry = Morvane::Platform::Registry;
namespace Severity = Morvane::Dravik::Logging::Severity;

namespace {

// What the operation threw: its kind and text; "" when it returned.
std::string Refusal(const std::function<void()>& operation)
{
    // The prefix keeps the exception's type in the compared text, so a test notices when a failure
    // changes from invalid_argument to runtime_error with the same message. An exception outside
    // these three kinds passes through and fails the test.
    try {
        operation();
    } catch (const std::invalid_argument& failure) {
        return std::string("invalid_argument: ") + failure.what();
    } catch (const Zub::Error& failure) {
        // The numeric code comes first, so a test can compare just the start, such as "zub 7: ",
        // and leave the library's wording open.
        return "zub " + std::to_string(failure.Rc()) + ": " + failure.what();
    } catch (const std::runtime_error& failure) {
        return std::string("runtime_error: ") + failure.what();
    }
    return "";
}

std::int64_t Now()
{
    // Seconds since the epoch, the unit in which these tests fill the expiry claim.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The default expiry is evaluated anew at each call, so a token is valid for one hour from its own
// minting. The resource is pasted into the JSON unescaped and must hold no quote or backslash.
std::string TokenFor(const std::string& resource, std::int64_t expires = Now() + 3600)
{
    TokenClaims claims;
    claims.scopeJson = R"([{"tid":"tenant-1","rn":")" + resource + R"(","rp":"/","role":"admin"}])";
    claims.expires = expires;
    return MintToken(claims);
}

class AuthenticatorTest : public ::testing::Test {
protected:
    // A reconnection makes its new client before the old one goes; the stand-in serves one
    // connection at a time, so none may stay open.
    AuthenticatorTest() { core_.Rest().CloseAfterEachAnswer(true); }

    std::unique_ptr<AuthenticatorInterface> Create() { return CreateAuthenticator("tervalis", 0); }

    std::size_t CountTo(const std::string& path) const { return core_.RequestsTo(path).size(); }

    ScopedMachineRoot root_;
    ScopedZubSettings settings_;
    ScopedLogCapture log_;
    AgentCoreStandIn core_;
};

}  // namespace

TEST(QuentaLocation, HostAndPortOrTheReason)
{
    struct Case {
        const char* location;
        std::string host;
        std::int32_t port;
        std::string failure;
    };
    // Text after the digits does not matter in "7000x" and a blank before them is skipped, yet
    // "7000/" is refused. Without a scheme the address is what cannot be found. The numbers 0,
    // 70000 and -1 parse well but lie outside the ports 1 to 65535, so they give the same reason
    // as a missing port.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:7000", "127.0.0.1", 7000, ""},
        {"http://localhost:7000x", "localhost", 7000, ""},
        {"https://agent: 443", "agent", 443, ""},
        {"127.0.0.1:7000", "", 0, "Unable to find address of quenta"},
        {"http://127.0.0.1:7000/", "", 0, "Unable to find port of quenta"},
        {"http://127.0.0.1", "", 0, "Unable to find port of quenta"},
        {"http://127.0.0.1:", "", 0, "invalid stoi argument"},
        {"http://127.0.0.1:x1", "", 0, "invalid stoi argument"},
        {"http://127.0.0.1:99999999999", "", 0, "stoi argument out of range"},
        {"http://127.0.0.1:0", "", 0, "Unable to find port of quenta"},
        {"http://127.0.0.1:70000", "", 0, "Unable to find port of quenta"},
        {"http://127.0.0.1:-1", "", 0, "Unable to find port of quenta"},
    };
    for (const Case& item : cases) {
        try {
            const auto [host, port] = ParseQuentaLocation(item.location);
            // A location that should have been refused but parsed fails here, since its expected
            // failure text is not empty.
            EXPECT_EQ(item.failure, "") << item.location;
            EXPECT_EQ(host, item.host) << item.location;
            EXPECT_EQ(port, item.port) << item.location;
        } catch (const std::runtime_error& failure) {
            // The standard stoi exceptions derive from logic_error, not runtime_error. The parser
            // therefore has to report them as a runtime_error, or they would escape this handler
            // and fail the test.
            EXPECT_EQ(failure.what(), item.failure) << item.location;
        }
    }
}

TEST(AuthenticatorTextFetch, GrowsTheBufferToTheReportedLengthAFewTimes)
{
    // An entry whose text grows by one byte on every call, as new tokens may.
    std::vector<std::size_t> capacities;
    std::size_t length = 20000;
    // Follows the library's contract for text results: it reports the needed size, including the
    // closing NUL, on each call, and returns an error when the buffer is smaller than that.
    const auto growing = [&](char* buffer, std::size_t capacity, std::size_t* required) -> zub_error* {
        capacities.push_back(capacity);
        // The text is made with the old length and the length then grows. The first call makes
        // 20000 characters and asks for 20001 bytes; the second gets 20001 bytes but already needs
        // 20002.
        const std::string text(length++, 'x');
        *required = text.size() + 1;
        if (capacity < *required) {
            return Zub::MakeError(ZUB_BUFFER_TOO_SMALL);
        }
        std::copy(text.begin(), text.end(), buffer);
        buffer[text.size()] = '\0';
        return nullptr;
    };
    // 16 KiB, then 20001, 20002 and 20003: each too small for the next, longer text.
    const std::string refusal = Refusal([&] { FetchZubText(growing); });
    // After the fourth buffer the fetch gives up and passes on the library's buffer-too-small
    // error, so an entry that keeps growing cannot hold the caller forever.
    EXPECT_EQ(refusal.rfind("zub 11", 0), 0u) << refusal;
    EXPECT_EQ(capacities, (std::vector<std::size_t>{16384, 20001, 20002, 20003}));

    capacities.clear();
    length = 20000;
    std::size_t calls = 0;
    // Resetting the length keeps the text at 20000 characters. The first call with 16384 bytes
    // learns the size 20001, and the second succeeds with exactly that.
    const auto steady = [&](char* buffer, std::size_t capacity, std::size_t* required) -> zub_error* {
        ++calls;
        length = 20000;
        return growing(buffer, capacity, required);
    };
    EXPECT_EQ(FetchZubText(steady), std::string(20000, 'x'));
    EXPECT_EQ(calls, 2u);
    // An empty text still needs one byte for its NUL. It has to come back as an empty string and
    // not count as a failure.
    EXPECT_EQ(FetchZubText([](char* buffer, std::size_t, std::size_t* required) -> zub_error* {
                  *required = 1;
                  buffer[0] = '\0';
                  return nullptr;
              }),
              "");
}

TEST(AuthenticatorLogLevel, MapsTheServiceLevelToTheLibrarys)
{
    // The two most severe service levels share the library's error level. Numbers outside 0 to 4,
    // here 5 and -1, fall back to the information level.
    const std::vector<std::pair<int, std::int32_t>> cases = {
        {0, ZUB_LOG_DBG}, {1, ZUB_LOG_INF}, {2, ZUB_LOG_WARN}, {3, ZUB_LOG_ERR},
        {4, ZUB_LOG_ERR}, {5, ZUB_LOG_INF}, {-1, ZUB_LOG_INF},
    };
    for (const auto& [service, library] : cases) {
        EXPECT_EQ(ZubLogLevelFor(service), library) << service;
    }
}

TEST_F(AuthenticatorTest, ConnectsAndGivesTheAgentCoresEndpoint)
{
    core_.ServeAgent();
    const auto auth = Create();
    ASSERT_TRUE(auth);
    const std::string connected = "[zub] Connected to quenta at: 127.0.0.1:" + std::to_string(core_.Port());
    EXPECT_EQ(log_.SeverityOf(connected), Severity::Info);
    const auto endpoint = auth->GetQuentaEndpoint();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->first, "127.0.0.1");
    EXPECT_EQ(endpoint->second, core_.Port());
    // One client registration serves both the connection and the endpoint query; asking for the
    // endpoint does not connect again.
    EXPECT_EQ(CountTo("/idp/clients"), 1u);

    // Library lines reach the process log at debug severity, with no token or secret.
    const std::string token = auth->GetAccessToken();
    // Without this flag the severity check in the loop would pass even if no library line had
    // reached the log.
    bool sawLibraryLine = false;
    for (const auto& record : log_.Records()) {
        if (record.message.rfind("[zub] level=", 0) == 0) {
            sawLibraryLine = true;
            EXPECT_EQ(record.severity, Severity::Debug) << record.message;
        }
        // Searches for the part after the last dot, the signature, without which the token is of
        // no use to a reader of the log. The token was fetched before the records were taken, so
        // lines written during the fetch are covered.
        EXPECT_EQ(record.message.find(token.substr(token.rfind('.') + 1)), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(AgentCoreStandIn::ClientSecret), std::string::npos) << record.message;
    }
    EXPECT_TRUE(sawLibraryLine);
}

TEST_F(AuthenticatorTest, FetchesOneTokenUntilItIsReset)
{
    core_.ServeAgent();
    const auto auth = Create();
    ASSERT_TRUE(auth);
    const std::size_t before = CountTo("/idp/token");
    // Two threads ask at the same time while no token has been handed out yet. Whichever comes
    // second has to get the first one's token; a second fetch would raise the count by two and
    // give a different text.
    auto first = std::async(std::launch::async, [&] { return auth->GetAccessToken(); });
    auto second = std::async(std::launch::async, [&] { return auth->GetAccessToken(); });
    const std::string token = first.get();
    EXPECT_EQ(second.get(), token);
    EXPECT_EQ(CountTo("/idp/token"), before + 1);
    EXPECT_EQ(token, core_.IssuedTokens().back());

    // An explicit reconnect keeps the token already held; it is dropped by ResetAccessToken below.
    auth->Connect();
    EXPECT_EQ(auth->GetAccessToken(), token);
    // Counted again after Connect, so that requests made by the reconnect itself do not disturb
    // the comparison after the reset.
    const std::size_t afterConnect = CountTo("/idp/token");

    auth->ResetAccessToken();
    const std::string next = auth->GetAccessToken();
    EXPECT_NE(next, token);
    EXPECT_EQ(CountTo("/idp/token"), afterConnect + 1);
}

TEST_F(AuthenticatorTest, VerifiesTokensThatGrantThisService)
{
    core_.ServeAgent();
    const auto auth = Create();
    ASSERT_TRUE(auth);
    const std::string good = TokenFor("tervalis");
    EXPECT_EQ(Refusal([&] { auth->VerifyToken(good); }), "");
    // The resource "*" grants every service and is accepted by default beside the service's own
    // name.
    EXPECT_EQ(Refusal([&] { auth->VerifyToken(TokenFor("*")); }), "");

    const std::size_t clients = CountTo("/idp/clients");
    // A character inside the signature carries six bits of it; the last one carries only two, so
    // changing the tail could leave the signature as it was.
    std::string forged = good;
    char& inside = forged[forged.size() - 10];
    inside = inside == 'A' ? 'B' : 'A';
    TokenClaims otherKey;
    // Signed with a different key but naming key-1 in its header. The key lookup therefore
    // succeeds, and it is the signature check that has to refuse the token.
    otherKey.keyIndex = 2;
    otherKey.kidJson = "\"key-1\"";
    otherKey.scopeJson = R"([{"tid":"t","rn":"tervalis","rp":"/","role":"admin"}])";
    otherKey.expires = Now() + 3600;
    // The exception type is part of the expectation: a bad signature or an empty token is an
    // invalid argument, while a genuine token that has expired or grants another service is a
    // runtime error.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {forged, "invalid_argument: Invalid signature"},
        {MintToken(otherKey), "invalid_argument: Invalid signature"},
        {TokenFor("tervalis", Now() - 3600), "runtime_error: Verification failed"},
        {TokenFor("other-service"), "runtime_error: Verification failed"},
        {"", "invalid_argument: Token does not exists"},
    };
    for (const auto& [token, refusal] : refused) {
        // The init-capture gives the structured binding a name of its own, because before C++20 a
        // lambda may not capture a structured binding directly.
        EXPECT_EQ(Refusal([&, &token = token] { auth->VerifyToken(token); }), refusal) << token;
    }
    const std::string malformed = Refusal([&] { auth->VerifyToken("not-a-token"); });
    EXPECT_EQ(malformed.rfind("zub 7: ", 0), 0u) << malformed;
    // None of these is a fault of the connection: no reconnect was made for them.
    EXPECT_EQ(CountTo("/idp/clients"), clients);
    EXPECT_FALSE(log_.ContainsSubstring("will retry again after quenta reconnection"));
}

TEST_F(AuthenticatorTest, AcceptedResourcesAreASetting)
{
    core_.ServeAgent();
    Registry::Key key;
    ASSERT_EQ(Registry::CreateKey(Registry::LocalMachine(), AcceptedTokenResourcesKey, Registry::Access::Write, key),
              0u);
    ASSERT_EQ(Registry::SetValue(key, AcceptedTokenResourcesValue, Registry::ValueType::MultiString,
                                 Registry::MultiStringImage({L"other-service"})),
              0u);
    // The configured list replaces the defaults instead of adding to them, which is why the
    // service's own name and "*" are refused below.
    EXPECT_EQ(AcceptedTokenResources("tervalis"), std::vector<std::string>{"other-service"});
    const auto auth = Create();
    ASSERT_TRUE(auth);
    EXPECT_EQ(Refusal([&] { auth->VerifyToken(TokenFor("tervalis")); }), "runtime_error: Verification failed");
    EXPECT_EQ(Refusal([&] { auth->VerifyToken(TokenFor("*")); }), "runtime_error: Verification failed");
    EXPECT_EQ(Refusal([&] { auth->VerifyToken(TokenFor("other-service")); }), "");

    ASSERT_EQ(Registry::SetValue(key, AcceptedTokenResourcesValue, Registry::ValueType::MultiString,
                                 Registry::MultiStringImage({})),
              0u);
    // An empty list counts as no setting and brings the defaults back, so clearing the value does
    // not lock out every token. The function reads the registry at each call and sees the change
    // at once.
    EXPECT_EQ(AcceptedTokenResources("tervalis"), (std::vector<std::string>{"tervalis", "*"}));
}

TEST_F(AuthenticatorTest, ReconnectsWhenTheConnectionFailedTheVerification)
{
    core_.ServeAgent();
    const auto auth = Create();
    ASSERT_TRUE(auth);
    const std::size_t clients = CountTo("/idp/clients");
    // The key set is out of reach for a while: a fault of the connection, which a new one may mend.
    core_.FailWith503("/idp/keys", 2);
    // The caller notices nothing of the outage: the same call logs the failure, connects again and
    // repeats the verification.
    EXPECT_EQ(Refusal([&] { auth->VerifyToken(TokenFor("tervalis")); }), "");
    EXPECT_EQ(log_.SeverityOf("[zub] Failed to verify token, will retry again after quenta reconnection: "
                              R"({"domain":"Core","code":"UNAVAILABLE"})"),
              Severity::Warning)
        << ::testing::PrintToString(log_.Messages());
    // A reconnect registers a client again, so a higher count proves that a new connection was
    // made and not just a second try on the old one.
    EXPECT_GT(CountTo("/idp/clients"), clients);
}

TEST_F(AuthenticatorTest, WithTheAgentCoreDownNothingIsPretended)
{
    // The agent core answers its status pipe with 503 only (a missing pipe fails the same way,
    // after the pipe client's own waits).
    core_.SetStatusMode(StatusMode::Unavailable);
    const auto auth = Create();
    // A failed connection does not make creation fail. The service gets a usable object that can
    // connect later, and a warning in the log.
    ASSERT_TRUE(auth);
    EXPECT_EQ(log_.SeverityOf("[zub] Failed to connect to quenta: "), Severity::Warning)
        << ::testing::PrintToString(log_.Messages());
    std::size_t asked = core_.StatusRequests();
    // Each call has to ask the status pipe again. If the failure were remembered, the count would
    // stand still and a returning agent core would go unnoticed.
    for (int call = 0; call < 2; ++call) {
        EXPECT_FALSE(auth->GetQuentaEndpoint());
        EXPECT_GT(core_.StatusRequests(), asked);
        asked = core_.StatusRequests();
    }
    EXPECT_EQ(Refusal([&] { auth->GetAccessToken(); }), "runtime_error: Quenta is not connected");
    EXPECT_EQ(Refusal([&] { auth->VerifyToken(TokenFor("tervalis")); }), "runtime_error: Quenta is not connected");
    EXPECT_TRUE(log_.Contains("[zub] Failed to verify token, will retry again after quenta reconnection: "
                              "Quenta is not connected"));
    asked = core_.StatusRequests();
    // Unlike the endpoint query, this one answers from what is known and makes no attempt to
    // connect, as the unchanged status count shows.
    EXPECT_FALSE(auth->GetRegistrationServerAddress());
    EXPECT_EQ(core_.StatusRequests(), asked);
}

TEST_F(AuthenticatorTest, RequestsWhileTheAgentCoreIsDownAddOneLineAMinutePerKind)
{
    core_.SetStatusMode(StatusMode::Unavailable);
    const auto auth = Create();
    ASSERT_TRUE(auth);
    for (int call = 0; call < 10; ++call) {
        // Each call uses a different token, so the limit has to go by the kind of line and not by
        // the token presented. Otherwise a client could fill the log by inventing tokens.
        EXPECT_EQ(Refusal([&] { auth->VerifyToken("invented-" + std::to_string(call)); }),
                  "runtime_error: Quenta is not connected");
    }
    const auto messages = log_.Messages();
    const auto lines = [&messages](const std::string& text) {
        return std::count_if(messages.begin(), messages.end(),
                             [&text](const std::string& message) { return message.find(text) != std::string::npos; });
    };
    EXPECT_EQ(lines("[zub] Failed to verify token, will retry again after quenta reconnection"), 1);
    // This one line was already written when Create failed to connect; the ten attempts after it
    // add none.
    EXPECT_EQ(lines("[zub] Failed to connect to quenta"), 1);
}

TEST(RecordingAuthenticator, AnswersAsToldAndHoldsCalls)
{
    RecordingAuthenticator auth;
    auth.AcceptToken("good");
    auth.SetEndpoint({{"127.0.0.1", 7000}});
    EXPECT_EQ(Refusal([&] { auth.VerifyToken("good"); }), "");
    EXPECT_EQ(Refusal([&] { auth.VerifyToken("bad"); }), "runtime_error: Verification failed");
    // The double refuses an empty token with the same type and text as the real authenticator, so
    // code tested against it sees the same failure.
    EXPECT_EQ(Refusal([&] { auth.VerifyToken(""); }), "invalid_argument: Token does not exists");
    EXPECT_EQ(Refusal([&] { auth.GetAccessToken(); }), "runtime_error: Quenta is not connected");
    auth.SetAccessToken("token-1");
    EXPECT_EQ(auth.GetAccessToken(), "token-1");
    EXPECT_FALSE(auth.GetRegistrationServerAddress());

    auth.HoldCalls();
    // Runs on another thread because the call blocks until ReleaseCalls.
    auto held = std::async(std::launch::async, [&] { return auth.GetQuentaEndpoint(); });
    // Waits until the call has arrived. Without this the timeout check below could pass merely
    // because the thread had not started yet.
    while (auth.HeldCalls() == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    auth.ReleaseCalls();
    EXPECT_EQ(held.get()->second, 7000);
    // Calls are recorded in order, including those that were refused or held. The empty token
    // leaves "VerifyToken " with its trailing blank.
    EXPECT_EQ(auth.Calls(), (std::vector<std::string>{"VerifyToken good", "VerifyToken bad", "VerifyToken ",
                                                      "GetAccessToken", "GetAccessToken",
                                                      "GetRegistrationServerAddress", "GetQuentaEndpoint"}));
}
