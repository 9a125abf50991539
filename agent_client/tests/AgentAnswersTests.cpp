/*
 * Checks how request bodies for the agent are built and how its JSON answers are read, down to the
 * error code, message and log line of a failure. The fixture collects the library's log at debug
 * level, and Failure empties that log before it runs a read. A log check therefore speaks of the
 * latest Failure call and has to come before the next one.
 */
#include "agent_client/AgentAnswers.h"
#include "agent_client/ZubErrorException.h"
#include "agent_client/testing/ScopedZubSettings.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Zub;
using Morvane::Testing::ScopedZubSettings;

namespace {

class AgentAnswers : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the log starts empty and the earlier
    // settings return when the test ends.
    AgentAnswers() { settings_.RecordLog(ZUB_LOG_DBG); }

    // (code, message) of the failure, with the one line it logged.
    std::pair<std::int32_t, std::string> Failure(const std::function<void()>& read)
    {
        settings_.Clear();
        try {
            read();
        } catch (const ZubErrorException& error) {
            return {error.Rc(), error.Message()};
        }
        // No library error has code 0 in these tests, so a read that wrongly succeeds fails the
        // comparison with the expected code. Exceptions of other types pass through to GoogleTest.
        return {0, ""};
    }

    ScopedZubSettings settings_;
};

}  // namespace

TEST_F(AgentAnswers, RegistrationJsonIsCompactSortedAndEscapesSlashes)
{
    RegistrationOptions options;
    options.serverUrl = "https://manage.example/api";
    options.onPremise = 1;
    // The cloud field is the reverse of onPremise: 1 gives false. Unset clusterId and tenantId
    // still appear as empty text, while deploymentTag, origin and the other optional fields are
    // left out.
    EXPECT_EQ(RegistrationJson(options),
              R"({"clean":false,"cloud":false,"clusterId":"","server":"https:\/\/manage.example\/api","tenantId":""})");

    options.onPremise = 0;
    options.clean = true;
    options.zmqClientPublicKey = "k/1";
    options.tenantId = "t\"1";
    options.clusterId = "c\\1";
    options.deploymentTag = "tag\n";
    options.oauthClientSecret = "s\x01";
    options.origin = "\xC3\xA9";
    EXPECT_EQ(RegistrationJson(options),
              "{\"clean\":true,\"cloud\":true,\"clusterId\":\"c\\\\1\",\"deploymentTag\":\"tag\\n\","
              "\"oauthClientSecret\":\"s\\u0001\",\"origin\":\"\xC3\xA9\",\"server\":\"https:\\/\\/manage.example\\/api\","
              "\"tenantId\":\"t\\\"1\",\"zmqClient\":{\"publicKey\":\"k\\/1\"}}");

    // A null server address is refused with an error, unlike the identifiers above, which become
    // empty text.
    options.serverUrl = nullptr;
    EXPECT_EQ(Failure([&] { RegistrationJson(options); }).first, ZUB_INVALID_ARGUMENT);
}

TEST_F(AgentAnswers, UnitLocationIsPlainText)
{
    // Slashes stay as they are here, unlike in RegistrationJson; 65535 is the highest port a
    // 16-bit value can hold.
    EXPECT_EQ(UnitLocationJson(8080), R"({"location":"http://localhost:8080"})");
    EXPECT_EQ(UnitLocationJson(65535), R"({"location":"http://localhost:65535"})");
}

TEST_F(AgentAnswers, ReadsRegistrations)
{
    const RegistrationInfo info = ParseRegistration(R"({"cloud":false,"server":"s","tenantId":"t"})");
    EXPECT_FALSE(info.cloud);
    EXPECT_EQ(info.server, "s");
    EXPECT_EQ(info.tenantId, "t");
    EXPECT_EQ(info.clusterId, "");
    EXPECT_EQ(ParseRegistration(R"({"cloud":true,"server":"","tenantId":"","clusterId":"c"})").clusterId, "c");

    // The text "true" is not accepted in place of the boolean. The error's message stays empty,
    // and the answer itself appears only in the log.
    const std::string textCloud = R"({"cloud":"true","server":"s","tenantId":"t"})";
    EXPECT_EQ(Failure([&] { ParseRegistration(textCloud); }), (std::pair<std::int32_t, std::string>{4, ""}));
    // HasLine wants the complete line, so the expected text must match to its end: this line has
    // no closing quote after the answer, while the one for "[]" below ends in a quote, a colon and
    // a space.
    EXPECT_TRUE(settings_.HasLine("level=err; message=registration response malformed '" + textCloud));
    EXPECT_EQ(Failure([] { ParseRegistration("[]"); }).first, 4);
    EXPECT_TRUE(settings_.HasLine("level=err; message=can't parse registration's response '[]': "));
    EXPECT_EQ(Failure([] { ParseRegistration("{"); }).first, 4);
}

TEST_F(AgentAnswers, ReadsZmqAnswers)
{
    // An absent, null or empty answer, or fields of the wrong type, mean no address and no key
    // rather than a failure.
    for (const char* empty : {"", "null", "{}", R"({"addresses":"tcp://a","publicKey":7})"}) {
        const ZmqInfo info = ParseZmq(empty);
        EXPECT_EQ(info.address, "") << empty;
        EXPECT_EQ(info.publicKey, "") << empty;
    }
    // The number 7 is skipped, and the first text in the list is taken.
    const ZmqInfo info = ParseZmq(R"({"addresses":[7,"tcp://first","tcp://second"],"publicKey":"pk"})");
    EXPECT_EQ(info.address, "tcp://first");
    EXPECT_EQ(info.publicKey, "pk");
    // Broken JSON fails, and so does valid JSON that is neither an object nor null.
    EXPECT_EQ(Failure([] { ParseZmq("nul"); }).first, 4);
    EXPECT_EQ(Failure([] { ParseZmq("[1]"); }).first, 4);
    EXPECT_TRUE(settings_.HasLine("level=err; message=can't parse json '[1]': "));
}

TEST_F(AgentAnswers, ReadsAgentIdAndTemporaryFolder)
{
    EXPECT_EQ(ParseAgentId(R"({"id":"a-1"})"), "a-1");
    EXPECT_EQ(Failure([] { ParseAgentId(R"({"id":1})"); }).first, 4);
    EXPECT_TRUE(settings_.HasLine("level=err; message=can't parse json '{\"id\":1}"));
    EXPECT_EQ(ParseTempDirectory(R"({"tempDirectory":"C:\\tmp"})"), "C:\\tmp");
    EXPECT_EQ(Failure([] { ParseTempDirectory(R"({"temp":"x"})"); }).first, 4);
    // The two spaces after "find" are part of the logged line and must stay for the match.
    EXPECT_TRUE(settings_.HasLine("level=err; message=can't find  '{\"temp\":\"x\"}': "));
}

TEST_F(AgentAnswers, SecretAnswersAreNeverShown)
{
    EXPECT_EQ(ParseAccessToken(R"({"access_token":"tok","expires_in":5})"), "tok");
    // The placeholder gives only the length of the answer: "{}" is 2 bytes. It stands in the
    // message as well as in the log.
    EXPECT_EQ(Failure([] { ParseAccessToken("{}"); }), (std::pair<std::int32_t, std::string>{4, "<redacted: 2 bytes>"}));
    EXPECT_TRUE(settings_.HasLine("level=err; message=can't parse json '<redacted: 2 bytes>"));
    // The closing quote and brace are left off to force a parse error, where a parser's own
    // message might quote its input. What remains is 29 bytes, the number expected below.
    const std::string broken = R"({"access_token":"secret-token)";
    EXPECT_EQ(Failure([&] { ParseAccessToken(broken); }).second, "<redacted: 29 bytes>");
    EXPECT_EQ(settings_.Text().find("secret"), std::string::npos) << settings_.Text();

    const ClientCredentials credentials = ParseClientCredentials(R"({"client_id":"i","client_secret":"s"})");
    EXPECT_EQ(credentials.clientId, "i");
    EXPECT_EQ(credentials.clientSecret, "s");
    const std::string noId = R"({"client_secret":"hidden-secret"})";
    // Here the message is empty, unlike for ParseAccessToken, and only the log has the
    // placeholder; noId is 33 bytes long.
    EXPECT_EQ(Failure([&] { ParseClientCredentials(noId); }), (std::pair<std::int32_t, std::string>{4, ""}));
    EXPECT_TRUE(settings_.HasLine("level=err; message=can't parse json '<redacted: 33 bytes>"));
    EXPECT_EQ(Failure([] { ParseClientCredentials(R"({"client_secret":"hidden-secret)"); }).first, 4);
    // Failure has cleared the log since, so this looks only at the lines of the broken answer just
    // read.
    EXPECT_EQ(settings_.Text().find("hidden"), std::string::npos) << settings_.Text();
}

TEST_F(AgentAnswers, SelectsKeys)
{
    const std::string keys =
        R"({"keys":[{"kid":"a","kty":"RSA","n":"n1","e":"e1"},{"kid":"b","kty":"RSA","n":"n2","e":"e2"}]})";
    // An empty kid takes the first key. Otherwise the match is exact and case-sensitive, so "B"
    // does not find "b".
    EXPECT_EQ(SelectKey(keys, "").n, "n1");
    EXPECT_EQ(SelectKey(keys, "b").n, "n2");
    EXPECT_EQ(Failure([&] { SelectKey(keys, "B"); }).first, ZUB_VERIFICATION_FAILED);
    EXPECT_TRUE(settings_.HasLine("level=err; message=Key for token with kid B not found in keys"));

    // Unlike an unknown kid, which is a verification failure, an unusable key set counts as an
    // incorrect response: not JSON, keys that are no list, an empty list, a key without e, and a
    // modulus that is a number.
    const struct {
        std::string keySet;
        std::string kid;
        std::string line;
    } failures[] = {
        {"not json", "", "can't parse json 'not json': "},
        {R"({"keys":{}})", "", "can't parse keys part in json '{\"keys\":{}}"},
        {R"({"keys":[]})", "a", "There are no any key in response: {\"keys\":[]}"},
        {R"({"keys":[{"kid":"a","kty":"RSA","n":"n"}]})", "a", "can't parse keys json '{\"keys\":[{\"kid\":\"a\",\"kty\":\"RSA\",\"n\":\"n\"}]}"},
        {R"({"keys":[{"kty":"RSA","n":1,"e":"e"}]})", "", "can't parse keys json '{\"keys\":[{\"kty\":\"RSA\",\"n\":1,\"e\":\"e\"}]}"},
    };
    for (const auto& failure : failures) {
        EXPECT_EQ(Failure([&] { SelectKey(failure.keySet, failure.kid); }).first, ZUB_INCORRECT_RESPONSE) << failure.keySet;
        // Searches the joined text instead of using HasLine, so a line that goes on after the
        // expected part also passes.
        EXPECT_NE(settings_.Text().find("level=err; message=" + failure.line), std::string::npos) << settings_.Text();
    }
    // A number in place of a key object is expected to raise std::runtime_error, whether or not a
    // later entry has the wanted kid. Failure catches only ZubErrorException, so these two cases
    // use EXPECT_THROW directly.
    EXPECT_THROW(SelectKey(R"({"keys":[1,{"kid":"a"}]})", "a"), std::runtime_error);
    EXPECT_THROW(SelectKey(R"({"keys":[1]})", ""), std::runtime_error);
}
