#include "agent_client/AgentId.h"
#include "agent_client/ConfigFile.h"
#include "agent_client/DirectUrls.h"
#include "agent_client/ZubClientDirect.h"
#include "agent_client/ZubErrorException.h"
#include "agent_client/testing/AgentCoreStandIn.h"
#include "agent_client/testing/ScopedZubSettings.h"
#include "platform/environment/Environment.h"

#include "common/testing/FileText.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <sys/stat.h>

using namespace Zub;
using Morvane::Testing::AgentCoreStandIn;
using Morvane::Testing::ReadFileText;
using Morvane::Testing::ScopedMachineRoot;
using Morvane::Testing::ScopedZubSettings;
using Morvane::Testing::ScriptedAnswer;

namespace {

// The defaults stand for success: an rc of 0 means that the operation did not throw.
struct Outcome {
    std::int32_t rc = 0;
    std::string message;
    std::int32_t httpCode = 0;
};

Outcome Attempt(const std::function<void()>& operation)
{
    try {
        // Only ZubErrorException becomes an Outcome. Another exception passes through to the test
        // framework and fails the test.
        operation();
    } catch (const ZubErrorException& failure) {
        return {failure.Rc(), failure.Message(), failure.HttpCode()};
    }
    return {};
}

std::string Text(const std::function<void(char*, std::size_t, std::size_t*)>& get)
{
    char buffer[1024];
    std::size_t required = 0;
    get(buffer, sizeof buffer, &required);
    // The required size counts the terminating zero, so an empty text gives 1 and a length of 0.
    // The getter must have set it to at least 1, and the text must fit the buffer.
    return std::string(buffer, required - 1);
}

// The form of a random (version 4) UUID in lower case: the third group starts with 4, the fourth
// with 8, 9, a or b.
const std::regex kAgentIdForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class DirectClientTest : public ::testing::Test {
protected:
    DirectClientTest()
    {
        settings_.RecordLog(ZUB_LOG_DBG);
        // Set before any client exists; the registration request is expected to carry this name as
        // its unit.
        zub_set_unit_name("tervalis");
        core_.ServeManagement();
        location_ = core_.ManagementLocation();
        // The text behind this pointer belongs to location_, which is a member so that it stays
        // valid for the whole test. Assigning to location_ later would leave the pointer dangling.
        options_.serverUrl = location_.c_str();
        options_.onPremise = 1;
        options_.clusterId = "cluster-3";
        options_.deploymentTag = "lab";
    }

    static std::filesystem::path RegFile() { return *ConfigFile::ResolvePath("reg").native; }

    // Tests compare this count before and after a step, or use it as the index of the first
    // request a step made.
    std::size_t ManagementRequests() { return core_.Management().Requests().size(); }

    ScopedMachineRoot root_;
    ScopedZubSettings settings_;
    AgentCoreStandIn core_;
    std::string location_;
    RegistrationOptions options_;
};

class RegisteringTest : public DirectClientTest {
protected:
    std::unique_ptr<ZubClientDirect> Registered(bool cloud = false)
    {
        auto client = std::make_unique<ZubClientDirect>();
        // This changes the fixture's options for the rest of the test, so a later call that passes
        // options_ keeps the kind of registration chosen here.
        options_.onPremise = cloud ? 0 : 1;
        client->RegisterWithCredentials(AgentCoreStandIn::ManagementLogin, AgentCoreStandIn::ManagementPassword,
                                        options_);
        return client;
    }
};

}  // namespace

TEST(DirectUrls, NormaliseAndAddTheDefaultPort)
{
    const std::vector<std::pair<std::string, std::string>> normalised = {
        {"", ""}, {"srv", "https://srv"}, {"http://a/b//", "http://a/b/"}, {"https://a/", "https://a"},
        {"ftp://a", "https://ftp://a"}, {"srv:4443/", "https://srv:4443"},
    };
    for (const auto& [given, expected] : normalised) {
        EXPECT_EQ(NormalizeServerUrl(given), expected) << given;
    }
    // A port that is already there stays, even when it is the scheme's usual one, such as 443 or
    // 80. No scheme is added at this step: "srv" becomes "srv:9877".
    const std::vector<std::pair<std::string, std::string>> ported = {
        {"https://srv", "https://srv:9877"}, {"https://srv:443", "https://srv:443"}, {"http://a:80", "http://a:80"},
        {"http://a/b", "http://a/b:9877"},   {"https://srv/", "https://srv/:9877"}, {"srv", "srv:9877"},
    };
    for (const auto& [given, expected] : ported) {
        EXPECT_EQ(AddDefaultPort(given, OnPremiseDefaultPort), expected) << given;
    }
}

TEST(AgentId, HasTheVersionAndVariantDigits)
{
    // All zeros and all ones show which bits are fixed. The version digit is 4 for both inputs.
    // The variant keeps its two lowest bits, so 0 becomes 8 and f becomes b.
    std::array<std::uint8_t, 16> zeros{};
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    EXPECT_EQ(FormatAgentId(zeros), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(FormatAgentId(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    const std::string first = NewAgentId();
    EXPECT_TRUE(std::regex_match(first, kAgentIdForm)) << first;
    EXPECT_NE(NewAgentId(), first);
}

TEST_F(DirectClientTest, MakesAnAgentIdOnceAndKeepsIt)
{
    std::string id;
    {
        ZubClientDirect client;
        // The inner block ends the first client before the second is made, so the second has to
        // find the id in what was stored.
        id = Text([&](char* b, std::size_t c, std::size_t* r) { client.GetAgentId(b, c, r); });
    }
    EXPECT_TRUE(std::regex_match(id, kAgentIdForm)) << id;
    struct stat info {};
    ASSERT_EQ(::stat(RegFile().c_str(), &info), 0);
    // The file also takes the client's secret after a registration, so nobody but its owner may
    // read it, right from its creation.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ZubClientDirect again;
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { again.GetAgentId(b, c, r); }), id);
    EXPECT_FALSE(again.IsRegistered());
    // Without a registration these getters give an empty text, not an error.
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { again.GetQuentaLocation(b, c, r); }), "");
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { again.GetZmqAddress(b, c, r); }), "");
}

TEST_F(DirectClientTest, SaysWhichCheckQuentaYamlSwitchesOff)
{
    const std::filesystem::path quenta = *ConfigFile::ResolvePath("quenta").native;
    // The machine root is new, so the folder has to be made before the file can be written.
    std::filesystem::create_directories(quenta.parent_path());
    {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the client on the next line reads it.
        std::ofstream(quenta) << "tls:\n  insecure-skip-verify-peer: true\n";
        ZubClientDirect client;
    }
    EXPECT_TRUE(settings_.HasLine("level=warn; message=TLS peer verification is turned off by quenta.yaml"));
    EXPECT_FALSE(settings_.HasLine("level=warn; message=TLS host name verification is turned off by quenta.yaml"));
    // The next round expects the peer warning again, and the line from this round would satisfy
    // that check.
    settings_.Clear();
    {
        // This key switches off both checks, the one ending in -peer just the first. Opening the
        // stream empties the file, so the earlier key is gone.
        std::ofstream(quenta) << "tls:\n  insecure-skip-verify: true\n";
        ZubClientDirect client;
    }
    EXPECT_TRUE(settings_.HasLine("level=warn; message=TLS peer verification is turned off by quenta.yaml"));
    EXPECT_TRUE(settings_.HasLine("level=warn; message=TLS host name verification is turned off by quenta.yaml"));
}

TEST_F(DirectClientTest, RefusesWhatItCannotDo)
{
    ZubClientDirect client;
    char buffer[64];
    std::size_t required = 0;
    EXPECT_EQ(Attempt([&] { client.GetAccessToken(buffer, nullptr, sizeof buffer, &required); }).rc,
              ZUB_INCORRECT_CREDENTIALS);
    // The callback would accept anything, so the refusal below cannot come from its answer.
    const auto accept = [](const char*, const char*, const char*, const char*, void*) { return true; };
    EXPECT_EQ(Attempt([&] { client.VerifyToken("t", 1, accept, nullptr); }).rc, ZUB_NOT_IMPLEMENTED);
    EXPECT_EQ(Attempt([&] { client.CheckStatus(); }).rc, ZUB_NOT_IMPLEMENTED);
    EXPECT_EQ(Attempt([&] { client.Unregister(false); }).rc, ZUB_NOT_IMPLEMENTED);
    // This one reports by returning an error instead of throwing, and the caller has to free it.
    zub_error* reserved = client.ReservedOperation(nullptr, nullptr, nullptr);
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(reserved->rc, ZUB_NOT_IMPLEMENTED);
    zub_error_free(reserved);
    // Even an empty text needs one byte for its terminating zero, so a size of 0 is too small. The
    // required size is filled in although the call throws.
    EXPECT_EQ(Attempt([&] { client.GetQuentaLocation(buffer, 0, &required); }).rc, ZUB_BUFFER_TOO_SMALL);
    EXPECT_EQ(required, 1u);
    // Neither call is wrapped in Attempt, so the test also fails if one of them throws, even
    // without a registration.
    client.ConnectWithRsaKeyPair(nullptr);
    client.Reconnect();

    RegistrationOptions noServer;
    EXPECT_EQ(Attempt([&] { client.RegisterWithToken("t", noServer); }).rc, ZUB_INVALID_ARGUMENT);
    RegistrationOptions some;
    some.serverUrl = "http://127.0.0.1:1";
    // The missing password is reported, not a connection failure, so arguments are checked before
    // the server is tried.
    EXPECT_EQ(Attempt([&] { client.RegisterWithCredentials("login", nullptr, some); }).rc, ZUB_NULL_ARGUMENT);
    // Unregistering takes no server argument. The address comes from the stored registration, and
    // there is none here.
    const Outcome unregistered = Attempt([&] { client.UnregisterWithToken("t", false); });
    EXPECT_EQ(unregistered.rc, ZUB_INVALID_ARGUMENT);
    EXPECT_EQ(unregistered.message, "Server URL is empty");
    EXPECT_EQ(ManagementRequests(), 0u);
}

TEST_F(RegisteringTest, OnPremiseRegistrationStoresTheClientAndGivesTokens)
{
    const auto client = Registered();
    const auto registrations = core_.ManagementRequestsTo(AgentCoreStandIn::RegistrationPath);
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].method, "POST");
    // The token obtained with the login and password, not the password itself, authorises the
    // registration.
    EXPECT_EQ(registrations[0].Header("Authorization"), "Bearer user-token");
    const auto sent = nlohmann::json::parse(registrations[0].body);
    const std::string id = Text([&](char* b, std::size_t c, std::size_t* r) { client->GetAgentId(b, c, r); });
    EXPECT_EQ(sent["id"], id);
    EXPECT_EQ(sent["hostname"], Morvane::Platform::Environment::ComputerNetBiosName());
    EXPECT_EQ(sent["cluster_id"], "cluster-3");
    EXPECT_EQ(sent["units"][0]["name"], "tervalis");
    // The tenant is not known to the sender; it comes back in the server's answer and is read from
    // the stored registration further down.
    EXPECT_FALSE(sent.contains("tenant_id"));
    // The JSON is sent without blanks. This holds as a check because none of the values in it
    // contains one either.
    EXPECT_EQ(registrations[0].body.find(' '), std::string::npos);
    // The second step confirms the registration under the id the server gave it, here reg-1.
    const auto confirmations =
        core_.ManagementRequestsTo(std::string(AgentCoreStandIn::RegistrationPath) + "/reg-1");
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0].method, "PUT");
    // The account lookup belongs to cloud registrations.
    EXPECT_EQ(core_.ManagementRequestsTo("/api/1/accounts").size(), 0u);

    // A client made afresh reads it all back from reg.yml.
    ZubClientDirect reread;
    EXPECT_TRUE(reread.IsRegistered());
    EXPECT_FALSE(reread.IsCloudRegistration());
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { reread.GetRegistrationServerAddress(b, c, r); }),
              location_);
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { reread.GetRegistrationTenantId(b, c, r); }),
              "tenant-7");
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { reread.GetClientId(b, c, r); }),
              AgentCoreStandIn::RegisteredClientId);
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { reread.GetZmqAddress(b, c, r); }),
              "tcp://10.0.0.9:5555");
    struct stat info {};
    ASSERT_EQ(::stat(RegFile().c_str(), &info), 0);
    // The mode is checked again because the file has been written anew since the client was made,
    // now with the secret in it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // No scope is passed here, while the exchange below asks for "admin". The exchange must fetch
    // a token of its own, not return this one.
    const std::string first = Text([&](char* b, std::size_t c, std::size_t* r) { reread.GetAccessToken(b, nullptr, c, r); });
    const std::string second =
        Text([&](char* b, std::size_t c, std::size_t* r) { reread.ExchangeAccessToken(b, "admin", c, r); });
    // rfind with position 0 asks whether the text starts with the prefix.
    EXPECT_EQ(first.rfind("client-token-", 0), 0u) << first;
    EXPECT_NE(first, second);
    EXPECT_NE(core_.ManagementRequestsTo("/idp/token").back().body.find("&scope=admin"), std::string::npos);

    // The log was recorded at debug level from the start and not cleared, so it covers the
    // registration and both token calls. The secret, the password and the tokens must not appear
    // in it.
    const std::string lines = settings_.Text();
    for (const std::string& secret : {std::string(AgentCoreStandIn::RegisteredClientSecret),
                                     std::string(AgentCoreStandIn::ManagementPassword), first, second}) {
        EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
    }
}

TEST_F(RegisteringTest, CloudRegistrationAsksForTheAccountsServerFirst)
{
    const auto client = Registered(true);
    const auto requests = core_.Management().Requests();
    // Lookup, token, registration and confirmation make four; it has to be an ASSERT because the
    // lines below use indexes.
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "GET");
    // The login contains "&", which unescaped would end the value and begin another parameter.
    EXPECT_EQ(requests[0].target, "/api/1/accounts?login=admin%26co") << "the login as one query value";
    EXPECT_EQ(requests[1].target, "/api/2/idp/token");
    EXPECT_TRUE(client->IsCloudRegistration());

    // With a token: neither the account lookup nor the password grant.
    const std::size_t before = ManagementRequests();
    // options_ still asks for a cloud registration, so the missing lookup is due to the token
    // alone.
    client->RegisterWithToken("user-given-token", options_);
    const auto after = core_.Management().Requests();
    ASSERT_GT(after.size(), before);
    // The first new request sits at index before, and it is already the registration.
    EXPECT_EQ(after[before].target, AgentCoreStandIn::RegistrationPath);
    // A token handed in by the caller is sent with a lower-case scheme, while one the client
    // fetched itself is sent with "Bearer".
    EXPECT_EQ(after[before].Header("Authorization"), "bearer user-given-token");
}

TEST_F(RegisteringTest, ALoginWithBlanksAndQueryMarksIsOneQueryValue)
{
    ZubClientDirect client;
    options_.onPremise = 0;
    // The wrong password makes the registration fail, but by then the lookup has been sent, and
    // that is all this test looks at.
    EXPECT_ANY_THROW(client.RegisterWithCredentials("a b&c=d#e", "not the password", options_));
    const auto lookups = core_.ManagementRequestsTo("/api/1/accounts");
    ASSERT_EQ(lookups.size(), 1u);
    // The blank becomes %20, not "+". An unescaped "#" would start a fragment and cut off the rest
    // of the login.
    EXPECT_EQ(lookups[0].target, "/api/1/accounts?login=a%20b%26c%3Dd%23e");
}

TEST_F(RegisteringTest, UnregistrationEmptiesTheRegistrationAndKeepsTheId)
{
    auto client = Registered();
    // Read before unregistering, since the deletion's path and the last comparison both need it.
    const std::string id = Text([&](char* b, std::size_t c, std::size_t* r) { client->GetAgentId(b, c, r); });
    client->UnregisterWithCredentials(AgentCoreStandIn::ManagementLogin, AgentCoreStandIn::ManagementPassword, true);
    const auto deletions = core_.ManagementRequestsTo("/api/agent_manager/v2/agents/" + id);
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].method, "DELETE");
    EXPECT_EQ(deletions[0].Header("Authorization"), "Bearer user-token");
    // The client is destroyed first, so that the next one shows what was really stored.
    client.reset();

    ZubClientDirect reread;
    EXPECT_FALSE(reread.IsRegistered());
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { reread.GetAgentId(b, c, r); }), id);
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { reread.GetZmqAddress(b, c, r); }), "");
    EXPECT_EQ(Text([&](char* b, std::size_t c, std::size_t* r) { reread.GetRegistrationServerAddress(b, c, r); }),
              "");
    char buffer[64];
    std::size_t required = 0;
    // The credentials are gone along with the registration, so asking for a token fails as it does
    // for a client that was not registered.
    EXPECT_EQ(Attempt([&] { reread.GetAccessToken(buffer, nullptr, sizeof buffer, &required); }).rc,
              ZUB_INCORRECT_CREDENTIALS);
}

TEST_F(RegisteringTest, FailedRegistrationsStoreNothing)
{
    ZubClientDirect client;
    // Taken after the client was made, when the file already holds the agent id, so the comparison
    // at the end covers that id as well.
    const std::string before = ReadFileText(RegFile());

    // A successful status and valid JSON, but the tenant is a plain text. The client must turn
    // that into an error, not store half a registration.
    core_.Management().ScriptPath(AgentCoreStandIn::RegistrationPath,
                                  {ScriptedAnswer::Respond(200, R"({"oauth":{"client_id":"c","client_secret":"s"},)"
                                                                R"("tenant":"t","registration_id":"r"})")});
    const Outcome tenantText = Attempt([&] {
        client.RegisterWithCredentials(AgentCoreStandIn::ManagementLogin, AgentCoreStandIn::ManagementPassword,
                                       options_);
    });
    EXPECT_EQ(tenantText.rc, ZUB_INTERNAL_ERROR);
    EXPECT_EQ(tenantText.message.rfind("internal error has occured: ", 0), 0u) << tenantText.message;

    // Here the registration is accepted and just the confirmation refused, so nothing may be
    // stored until the confirmation has succeeded.
    core_.Management().ScriptPath(std::string(AgentCoreStandIn::RegistrationPath) + "/reg-1",
                                  {ScriptedAnswer::Respond(401, R"({"message":"confirmation refused"})")});
    const Outcome refused = Attempt([&] {
        client.RegisterWithCredentials(AgentCoreStandIn::ManagementLogin, AgentCoreStandIn::ManagementPassword,
                                       options_);
    });
    EXPECT_EQ(refused.rc, ZUB_INCORRECT_CREDENTIALS);
    EXPECT_EQ(refused.httpCode, 401);
    // The server's answer is passed on whole as the message.
    EXPECT_EQ(refused.message, R"({"message":"confirmation refused"})");

    const Outcome wrongPassword =
        Attempt([&] { client.RegisterWithCredentials(AgentCoreStandIn::ManagementLogin, "wrong", options_); });
    EXPECT_EQ(wrongPassword.rc, ZUB_INCORRECT_CREDENTIALS);

    // A copy, so options_ keeps the working address. With a token there is no login first, and the
    // message names registering as the step that failed.
    RegistrationOptions unreachable = options_;
    unreachable.serverUrl = "http://127.0.0.1:1";
    const Outcome down = Attempt([&] { client.RegisterWithToken("t", unreachable); });
    EXPECT_EQ(down.rc, ZUB_CONNECTION_ERROR);
    EXPECT_EQ(down.message.rfind("can't register a new agent: Perform::perform: ", 0), 0u) << down.message;

    EXPECT_FALSE(client.IsRegistered());
    // Comparing the whole text shows that none of the four failures changed the file.
    EXPECT_EQ(ReadFileText(RegFile()), before);
}
