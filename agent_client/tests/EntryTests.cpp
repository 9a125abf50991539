/*
 * Drives the C entry points and CreateZubClient, and checks the codes, messages and out values
 * they give back. Tests that connect or create clients run beside an AgentCoreStandIn. Tests of
 * argument checks and forwarding mostly put a RecordingClient into a zub_client box, so that the
 * calls reaching the client can be read back. Most returned records pass through Take, which
 * copies and then frees them. The fixture gives each of its tests the same starting point: a log
 * recording, a unit name, a connect timeout and an unset serverless variable.
 */
#include "agent_client/ClientBox.h"
#include "agent_client/CreateZubClient.h"
#include "agent_client/Settings.h"
#include "agent_client/Zub.h"
#include "agent_client/ZubClient.h"
#include "agent_client/ZubClientDirect.h"
#include "agent_client/ZubErrorException.h"
#include "agent_client/testing/AgentCoreStandIn.h"
#include "agent_client/testing/RecordingClient.h"
#include "agent_client/testing/ScopedZubSettings.h"
#include "platform/environment/Environment.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Zub;
using Morvane::Testing::AgentCoreStandIn;
using Morvane::Testing::RecordingClient;
using Morvane::Testing::ScopedMachineRoot;
using Morvane::Testing::ScopedZubSettings;
using Morvane::Testing::StatusMode;
namespace Environment = Morvane::Platform::Environment;

namespace {

// An owned copy of a record, still readable after the record is freed. The defaults, code 0 and no
// text, stand for success.
struct Result {
    std::int32_t rc = 0;
    std::string message;
};

// The record's code and message; the record is released.
Result Take(zub_error* error)
{
    // An entry point returns no record on success, so null becomes code 0 and tests can compare rc
    // alone.
    if (!error) {
        return {};
    }
    // The text is copied before the release because the record can't be read afterwards. A null
    // message becomes "", since a std::string must not be built from a null pointer.
    Result result{error->rc, error->message ? error->message : ""};
    zub_error_free(error);
    return result;
}

class EntryTest : public ::testing::Test {
protected:
    EntryTest()
    {
        // Recording starts at debug level so that the info lines of a connect are kept too; tests
        // look for them with HasLine.
        settings_.RecordLog(ZUB_LOG_DBG);
        zub_set_unit_name("tervalis");
        // CurrentSettings is changed in a local variable, so the new timeout counts only once
        // ReplaceSettings has put it back.
        Settings settings = CurrentSettings();
        settings.connectPolicy.timeoutMs = 600;
        ReplaceSettings(settings);
        // Unset first, so that a value inherited from the surrounding environment can't choose the
        // kind of client. The destructor unsets it again for the tests that follow.
        Environment::SetVariable(ServerlessVariable, std::nullopt);
    }
    ~EntryTest() override { Environment::SetVariable(ServerlessVariable, std::nullopt); }

    // A box around a recording client that the test keeps watching.
    zub_client* Recorded()
    {
        auto client = std::make_unique<RecordingClient>();
        // The raw pointer is taken before ownership moves into box_; after the move the unique_ptr
        // here is null. The pointer stays good as long as box_ keeps this client. The box itself
        // is a fixture member, so tests don't hand it to zub_client_free.
        recording_ = client.get();
        box_.client = std::move(client);
        return &box_;
    }

    // Members are built in this order and destroyed in reverse, so the machine root is in place
    // before the settings and outlasts them.
    ScopedMachineRoot root_;
    ScopedZubSettings settings_;
    zub_client box_;
    // Never given a client; it stands for a handle that exists but has nothing behind it.
    zub_client emptyBox_;
    // Not owned, and null until Recorded() is called.
    RecordingClient* recording_ = nullptr;
};

}  // namespace

TEST(ServerlessChoice, ReadsTheVariableAsADecimalNumber)
{
    // Leading blanks are skipped and reading stops at the first character that is no digit, so "
    // 7x" counts as 7. Any nonzero number asks for serverless, even -3, while "00" is zero. Text
    // without a number, such as "abc", counts as zero as well.
    const std::vector<std::pair<std::optional<std::wstring>, bool>> cases = {
        {std::nullopt, false}, {L"0", false}, {L"", false},   {L"abc", false},
        {L"1", true},          {L" 7x", true}, {L"-3", true}, {L"00", false},
    };
    for (const auto& [value, direct] : cases) {
        EXPECT_EQ(ServerlessRequested(value), direct) << (value ? std::string(value->begin(), value->end()) : "unset");
    }
}

TEST_F(EntryTest, MakesAnAgentCoreClientUnlessServerlessIsAskedFor)
{
    AgentCoreStandIn core;
    for (const std::optional<std::wstring>& value :
         std::vector<std::optional<std::wstring>>{std::nullopt, L"0", L"", L"abc"}) {
        // The variable is set before CreateZubClient runs, since the choice is made from its value
        // during that call.
        Environment::SetVariable(ServerlessVariable, value);
        const auto client = CreateZubClient();
        EXPECT_NE(dynamic_cast<ZubClient*>(client.get()), nullptr);
    }
    for (const std::wstring value : {L"1", L" 7x"}) {
        Environment::SetVariable(ServerlessVariable, value);
        const auto client = CreateZubClient();
        EXPECT_NE(dynamic_cast<ZubClientDirect*>(client.get()), nullptr);
    }
}

TEST_F(EntryTest, ConnectsWithTheSharedKeyPairAndFreesTheClient)
{
    AgentCoreStandIn core;
    core.ServeAgent();
    zub_client* client = nullptr;
    // The null first argument is optional: the connect succeeds without it. Only the out handle is
    // required.
    ASSERT_EQ(Take(zub_connect_with_rsa_key_pair(nullptr, &client)).rc, 0);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(settings_.HasLine("level=inf; message=trying to connect using rsa key pair"));
    EXPECT_TRUE(settings_.HasLine("level=inf; message=connection succeeded"));

    char buffer[256];
    std::size_t length = 0;
    ASSERT_EQ(Take(zub_get_client_id(client, buffer, sizeof buffer, &length)).rc, 0);
    EXPECT_EQ(std::string(buffer), AgentCoreStandIn::ClientId);
    // The reported length includes the terminating null, hence one more than the text.
    EXPECT_EQ(length, std::string(AgentCoreStandIn::ClientId).size() + 1);
    EXPECT_EQ(Take(zub_check_status(client)).rc, 0);
    EXPECT_EQ(zub_client_free(client), nullptr);
    // Freeing a null handle is no error and gives no record.
    EXPECT_EQ(zub_client_free(nullptr), nullptr);
}

TEST_F(EntryTest, AFailedConnectLeavesTheHandleAsItWas)
{
    AgentCoreStandIn core(StatusMode::Absent);
    // Its address serves as a marker: if a failing connect wrote to the handle, even null, the
    // comparisons below would notice.
    zub_client sentinel;
    zub_client* client = &sentinel;
    const Result result = Take(zub_connect_with_rsa_key_pair(nullptr, &client));
    EXPECT_NE(result.rc, 0);
    EXPECT_EQ(client, &sentinel);
    EXPECT_FALSE(settings_.HasLine("level=inf; message=connection succeeded"));

    // The same when the client is made but its connect fails.
    core.SetStatusMode(StatusMode::Whole);
    // With the status now whole, the failure comes from this 400 answer, a later step than in the
    // first half. The handle still holds the marker, so the same comparison works again.
    core.Answer("/idp/clients", 400, R"({"message":"refused"})");
    EXPECT_NE(Take(zub_connect_with_token("not-a-token", &client)).rc, 0);
    EXPECT_EQ(client, &sentinel);
}

TEST_F(EntryTest, NullRequiredArgumentsGiveCode1)
{
    zub_client* box = Recorded();
    char buffer[8];
    std::size_t length = 0;
    zub_client* out = nullptr;
    // All members are null or zero, so the options pointer is valid but its serverUrl is null.
    // That alone must give code 1.
    const zub_registration_options noServer{};
    // The calls are stored and run later, so a failure can be reported by index. zub_register_unit
    // gets port 0 as well as a null box; code 1 shows that the box is checked before the port,
    // which would give code 6.
    const std::vector<std::function<zub_error*()>> calls = {
        [&] { return zub_connect_with_username(nullptr, "p", &out); },
        [&] { return zub_connect_with_username("u", nullptr, &out); },
        [&] { return zub_connect_with_rsa_key_pair(nullptr, nullptr); },
        [&] { return zub_connect_with_client_credentials(nullptr, nullptr, "s", &out); },
        [&] { return zub_connect_with_sso(nullptr); },
        [&] { return zub_connect_with_token(nullptr, &out); },
        [&] { return zub_reconnect(nullptr); },
        [&] { return zub_get_access_token(box, nullptr, nullptr, 8, &length); },
        [&] { return zub_get_access_token(box, nullptr, buffer, 8, nullptr); },
        [&] { return zub_get_client_secret(nullptr, buffer, 8, &length); },
        [&] { return zub_verify_token(box, "t", 1, nullptr, nullptr); },
        [&] { return zub_register_unit(nullptr, 0); },
        [&] { return zub_get_quenta_location(box, buffer, 8, nullptr); },
        [&] { return zub_get_agent_id(box, nullptr, 8, &length); },
        [&] { return zub_get_agent_id(box, buffer, 8, nullptr); },
        [&] { return zub_register_with_credentials(box, "l", "p", nullptr); },
        [&] { return zub_register_with_token(box, "t", &noServer); },
        [&] { return zub_is_registered(box, nullptr); },
        [&] { return zub_get_registration_kind(box, nullptr); },
        [&] { return zub_unregister_with_token(box, nullptr, false); },
        [&] { return zub_send_request(box, nullptr, nullptr); },
        [&] { return zub_config_get("reg/id", buffer, 8, nullptr); },
        [&] { return zub_config_set(nullptr, "v"); },
        [&] { return zub_config_remove(nullptr); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(Take(calls[i]()).rc, ZUB_NULL_ARGUMENT) << "call " << i;
    }
    // The recording client saw nothing, so the arguments are rejected before anything is
    // forwarded.
    EXPECT_TRUE(recording_->Calls().empty());
}

TEST_F(EntryTest, AnEmptyBoxGivesCode6)
{
    char buffer[8];
    std::size_t length = 0;
    bool registered = false;
    // The other arguments are valid here, port 8080 included, so code 6 can only come from the box
    // having no client. A null box gives code 1 instead.
    const std::vector<std::function<zub_error*()>> calls = {
        [&] { return zub_reconnect(&emptyBox_); },
        [&] { return zub_get_access_token(&emptyBox_, nullptr, buffer, 8, &length); },
        [&] { return zub_check_status(&emptyBox_); },
        [&] { return zub_register_unit(&emptyBox_, 8080); },
        [&] { return zub_is_registered(&emptyBox_, &registered); },
        [&] { return zub_abort(&emptyBox_); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(Take(calls[i]()).rc, ZUB_INVALID_ARGUMENT) << "call " << i;
    }
    // The box is empty too, yet the message is about the port, so the port is checked before the
    // client.
    const Result port = Take(zub_register_unit(&emptyBox_, 0));
    EXPECT_EQ(port.rc, ZUB_INVALID_ARGUMENT);
    EXPECT_EQ(port.message, "port can't be 0");
}

TEST_F(EntryTest, RegisterUnitNeedsAUnitName)
{
    zub_client* box = Recorded();
    Settings settings = CurrentSettings();
    // The fixture has set a name, so it must be cleared first. Box and port are good, which leaves
    // the name as the only reason to refuse.
    settings.unitName.clear();
    ReplaceSettings(settings);
    const Result result = Take(zub_register_unit(box, 8080));
    EXPECT_EQ(result.rc, ZUB_INVALID_ARGUMENT);
    EXPECT_EQ(result.message, "unit name is not set");
    zub_set_unit_name("tervalis");
    EXPECT_EQ(Take(zub_register_unit(box, 8080)).rc, 0);
    // Comparing the whole list proves that the refused first attempt never reached the client.
    EXPECT_EQ(recording_->Calls(), std::vector<std::string>{"RegisterUnit port=8080"});
}

TEST_F(EntryTest, TextResultsFollowTheBufferRule)
{
    zub_client* box = Recorded();
    recording_->SetText("GetQuentaLocation", "http://127.0.0.1:7000");
    char buffer[64] = "untouched";
    std::size_t length = 0;
    // The text has 21 characters, so 22 bytes are needed with the terminator. Size 0 fails, but
    // still reports 22 and leaves the buffer alone; a caller can ask for the length this way, then
    // call again with exactly that size.
    EXPECT_EQ(Take(zub_get_quenta_location(box, buffer, 0, &length)).rc, ZUB_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 22u);
    EXPECT_STREQ(buffer, "untouched");
    ASSERT_EQ(Take(zub_get_quenta_location(box, buffer, 22, &length)).rc, 0);
    EXPECT_STREQ(buffer, "http://127.0.0.1:7000");
}

TEST_F(EntryTest, ForwardsFlagsRegistrationOptionsAndFailures)
{
    zub_client* box = Recorded();
    recording_->SetFlags(true, false);
    bool registered = false;
    // Starts at -1, which is neither expected kind, so a value that was never written would show.
    // Swapping the two flags below turns the kind from 1 to 0.
    std::int32_t kind = -1;
    ASSERT_EQ(Take(zub_is_registered(box, &registered)).rc, 0);
    ASSERT_EQ(Take(zub_get_registration_kind(box, &kind)).rc, 0);
    EXPECT_TRUE(registered);
    EXPECT_EQ(kind, 1);
    recording_->SetFlags(false, true);
    ASSERT_EQ(Take(zub_get_registration_kind(box, &kind)).rc, 0);
    EXPECT_EQ(kind, 0);

    // The braces clear the members that aren't set below.
    zub_registration_options options{};
    options.serverUrl = "https://manage.example";
    options.tenantId = "tenant-1";
    EXPECT_EQ(Take(zub_register_with_token(box, "token-1", &options)).rc, 0);
    // back() on an empty list is undefined, so the test stops here if nothing was recorded.
    ASSERT_FALSE(recording_->Calls().empty());
    EXPECT_NE(recording_->Calls().back().find("https://manage.example"), std::string::npos)
        << recording_->Calls().back();

    // From here the client fails with this exception, and its code and message must come back
    // unchanged in the record.
    recording_->FailWith(ZubErrorException(ZUB_CONNECTION_ERROR, "down"));
    const Result failed = Take(zub_check_status(box));
    EXPECT_EQ(failed.rc, ZUB_CONNECTION_ERROR);
    EXPECT_EQ(failed.message, "down");
}

TEST_F(EntryTest, ConfigurationValuesAreSetReadAndRemoved)
{
    char buffer[64];
    std::size_t length = 0;
    // A null value is accepted, unlike a null name, and is stored as empty text. Reading it back
    // succeeds with length 1, the terminator alone.
    ASSERT_EQ(Take(zub_config_set("reg/oauth/client/id", nullptr)).rc, 0);
    ASSERT_EQ(Take(zub_config_get("reg/oauth/client/id", buffer, sizeof buffer, &length)).rc, 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(length, 1u);

    ASSERT_EQ(Take(zub_config_set("reg/oauth/client/id", "agent-7")).rc, 0);
    ASSERT_EQ(Take(zub_config_get("reg/oauth/client/id", buffer, sizeof buffer, &length)).rc, 0);
    EXPECT_STREQ(buffer, "agent-7");
    // "agent-7" needs 8 bytes, so 3 are too few.
    EXPECT_EQ(Take(zub_config_get("reg/oauth/client/id", buffer, 3, &length)).rc, ZUB_BUFFER_TOO_SMALL);

    ASSERT_EQ(Take(zub_config_remove("reg/oauth/client/id")).rc, 0);
    // A removed value differs from an empty one: reading it is an error. The message names the
    // parameter without its leading "reg/", the part that selects the configuration.
    const Result missing = Take(zub_config_get("reg/oauth/client/id", buffer, sizeof buffer, &length));
    EXPECT_EQ(missing.rc, ZUB_INVALID_ARGUMENT);
    EXPECT_EQ(missing.message, "'oauth/client/id' parameter is not found");

    // The part before the first slash must be a known configuration name; "other" is not, so the
    // key after it doesn't matter.
    const Result badName = Take(zub_config_set("other/key", "v"));
    EXPECT_EQ(badName.rc, ZUB_INVALID_ARGUMENT);
    EXPECT_EQ(badName.message, "'other' config name is incorrect");
}
