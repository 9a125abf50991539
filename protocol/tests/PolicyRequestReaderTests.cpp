#include "protocol/readers/PolicyRequestReader.h"

#include "common/testing/FileText.h"

#include "ReaderFixture.h"

#include <gmock/gmock.h>

#include <json/reader.h>
#include <json/writer.h>

#include <functional>
#include <optional>

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Http;
using Morvane::Testing::RequestWithBody;
using Protocol::DetectionAction;
using Protocol::PolicyPlan;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

const std::string passwordHash = "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";

// The plan of tests/fixtures/policy-update.json.
PolicyPlan FixturePlan()
{
    return PolicyPlan{{L"C:\\Backup\\agent.exe"},
                      {L"C:\\Temp\\miner.exe", L"C:\\Temp\\locker.exe"},
                      {},
                      {L"C:\\Tools\\Zo\u00e9.exe"},
                      {L"srv\\corp\\ann"},
                      {},
                      DetectionAction::AlertTerminate,
                      DetectionAction::AlertTerminateRecover,
                      true,   // BackupAlertEnabled
                      false,  // BackupProtectionEnabled
                      true,   // BackupProtectionWhitelistEnabled
                      true,   // CryptominingProtectionEnabled
                      true,   // FileProtectionEnabled
                      false,  // NetworkClientProtectionEnabled
                      false,  // SelfDefenseEnabled
                      true,   // NetworkServerProtectionEnabled
                      true,   // PasswordProtectionEnabled
                      L"C:\\Recovered \"net\" & co",
                      passwordHash};
}

const char* const fixturePlanText = R"("BackupProtectionWhitelist": [
  "C:\Backup\agent.exe"
],
"ProcessBlacklist": [
  "C:\Temp\miner.exe",
  "C:\Temp\locker.exe"
],
"UnmonitoredFileList": [
],
"ProcessWhitelist": [
  "C:\Tools\Zo)" "\xC3\xA9" R"(.exe"
],
"ConnectionBlackList": [
  "srv\corp\ann"
],
"ConnectionWhiteList": [
],
"CryptominingActionOnDetection": 1,
"RansomwareActionOnDetection": 2,
"BackupAlertEnabled": true,
"BackupProtectionEnabled": false,
"BackupProtectionWhitelistEnabled": true,
"CryptominingProtectionEnabled": true,
"FileProtectionEnabled": true,
"NetworkClientProtectionEnabled": false,
"SelfDefenseEnabled": false,
"NetworkServerProtectionEnabled": true,
"PasswordProtectionEnabled": true,
"NetworkClientProtectionRestorePath": "C:\Recovered &"net&" && co",
"UninstallerPasswordHash": <redacted: 64 bytes>
)";

Json::Value FixtureBody()
{
    Json::Value body;
    Json::Reader().parse(Morvane::Testing::ReadFileText(MORVANE_PROTOCOL_FIXTURE_DIR "/policy-update.json"), body);
    return body;
}

std::string Text(const Json::Value& value)
{
    return Json::writeString(Json::StreamWriterBuilder(), value);
}

class PolicyRequestReader : public Morvane::Testing::ReaderTest {
protected:
    // The request, or nothing; `refused` tells whether a member of the wrong kind refused it.
    std::unique_ptr<Protocol::ChangePolicyRequest> Read(const std::string& body)
    {
        refused = false;
        try {
            return ChangePolicyRequestReader().ReadRequest(RequestWithBody(body, "/api/tervalis/v2/deployment"));
        } catch (const WrongMemberType&) {
            refused = true;
            return nullptr;
        }
    }

    bool refused = false;
};

TEST_F(PolicyRequestReader, AFullUpdateGivesPlanIdAndPlanAndLogsThePlanWithoutTheHash)
{
    const auto request = Read(Text(FixtureBody()));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->PlanId(), L"plan-7");
    EXPECT_EQ(request->Plan(), FixturePlan());
    EXPECT_THAT(Messages(), ElementsAre("Policy State: Updating", std::string("Policy plan: {\n") + fixturePlanText + "}",
                                        "Successfully generated change policy request."));
    for (const auto& message : Messages()) {
        EXPECT_THAT(message, Not(HasSubstr(passwordHash.substr(0, 16))));
    }
}

TEST_F(PolicyRequestReader, FormatPolicyPlanEscapesControlCharactersAndShowsNoneForNoHash)
{
    EXPECT_EQ(FormatPolicyPlan(FixturePlan()), fixturePlanText);

    PolicyPlan plan = FixturePlan();
    plan.BackupProtectionWhitelist = {L"C:\\a\n\"forged\" line", L"b"};
    plan.NetworkClientProtectionRestorePath = L"C:\\r\r\n&";
    plan.UninstallerPasswordHash = std::nullopt;
    const std::string text = FormatPolicyPlan(plan);
    EXPECT_THAT(text, testing::StartsWith("\"BackupProtectionWhitelist\": [\n  \"C:\\a\\n\"forged\" line\",\n  \"b\"\n],\n"));
    EXPECT_THAT(text, HasSubstr("\n\"NetworkClientProtectionRestorePath\": \"C:\\r\\r\\n&&\",\n"));
    EXPECT_THAT(text, testing::EndsWith("\n\"UninstallerPasswordHash\": none\n"));
}

struct StateCase {
    std::string body;
    bool request;           // a request is given
    std::string warning;    // the one warning, "" for none
    bool refused = false;   // refused for a member of the wrong kind
};

TEST_F(PolicyRequestReader, StateSubjectIdAndSettingsDecideBeforeThePlan)
{
    Json::Value numericId = FixtureBody();
    numericId["subject"]["id"] = 17;
    const std::vector<StateCase> cases = {
        {R"({"state": "Updating", "subject": {}})", false, "Failed to parse 'state' field in request body."},
        {R"({"state": 1})", false, "Failed to parse 'state' field in request body.", true},
        {R"({"subject": {}})", false, "Failed to parse 'state' field in request body."},
        {R"({"state": "adding"})", false, "Failed to parse 'subject' field in request body."},
        {R"({"state": "adding", "subject": {"settings": {}}})", false, "Failed to parse 'id' field in request body."},
        {R"({"state": "updating", "subject": null})", false, "Failed to parse 'subject' field in request body.", true},
        {R"({"state": "updating", "subject": "plan-7"})", false, "Failed to parse 'subject' field in request body.",
         true},
        {Text(numericId), false, "Failed to parse 'id' field in request body.", true},
        {R"({"state": "updating", "subject": {"id": "p"}})", false,
         "Failed to parse 'settings' field in request body."},
        {R"({"state": "updating", "subject": {"id": "p", "settings": []}})", false,
         "Failed to parse 'settings' field in request body.", true},
    };
    for (const auto& [body, request, warning, wrongKind] : cases) {
        SCOPED_TRACE(body);
        ClearLog();
        const auto read = Read(body);
        EXPECT_EQ(bool(read), request);
        EXPECT_EQ(refused, wrongKind);
        EXPECT_THAT(Warnings(), ElementsAre(warning));
        EXPECT_THAT(Errors(), IsEmpty());
    }
}

TEST_F(PolicyRequestReader, RemovingGivesARequestWithoutPlanAndLooksAtNothingElse)
{
    const auto request = Read(R"({"state": "removing", "subject": 5})");
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->PlanId());
    EXPECT_FALSE(request->Plan());
    EXPECT_THAT(Messages(), ElementsAre("Policy State: Removing"));
}

// A change of the fixture's settings and its outcome: the plan it gives (checked by `check`),
// or the key of the final warning and, when an exception ended the read, a part of the entry's
// error line; `refused` when a member of the wrong kind refused the request.
struct PlanCase {
    std::string name;
    std::function<void(Json::Value&)> change;
    std::function<void(const PolicyPlan&)> check;
    std::string failedKey;
    std::string error;
    bool refused = false;
};

TEST_F(PolicyRequestReader, PlanKeysAreReadInOrderAndTheFirstThatFailsIsNamed)
{
    const std::vector<PlanCase> cases = {
        {"null list", [](Json::Value& s) { s["ProcessBlacklist"] = Json::nullValue; }, nullptr, "ProcessBlacklist",
         "", true},
        {"list as object", [](Json::Value& s) { s["ProcessBlacklist"] = Json::Value(Json::objectValue); }, nullptr,
         "ProcessBlacklist", "", true},
        {"list as true", [](Json::Value& s) { s["BackupProtectionWhitelist"] = true; }, nullptr,
         "BackupProtectionWhitelist", "", true},
        {"absent list", [](Json::Value& s) { s.removeMember("ProcessBlacklist"); }, nullptr, "ProcessBlacklist", ""},
        {"list of numbers", [](Json::Value& s) { s["UnmonitoredFilelist"].append(1); }, nullptr,
         "UnmonitoredFilelist", "", true},
        {"list as text", [](Json::Value& s) { s["ProcessWhitelist"] = "C:\\a.exe"; }, nullptr, "ProcessWhitelist", "",
         true},
        {"identity without account", [](Json::Value& s) { s["ConnectionWhitelist"].append(Json::Value(Json::objectValue))["HostName"] = "h"; },
         nullptr, "ConnectionWhitelist", ""},
        {"identity as array", [](Json::Value& s) { s["ConnectionBlacklist"].append(Json::Value(Json::arrayValue)); },
         nullptr, "ConnectionBlacklist", "", true},
        {"identity null", [](Json::Value& s) { s["ConnectionBlacklist"].append(Json::nullValue); }, nullptr,
         "ConnectionBlacklist", "", true},
        {"host name a number", [](Json::Value& s) { s["ConnectionBlacklist"][0]["HostName"] = 7; }, nullptr,
         "HostName", "", true},
        {"connection list as number", [](Json::Value& s) { s["ConnectionWhitelist"] = 7; }, nullptr,
         "ConnectionWhitelist", "", true},
        {"action as number", [](Json::Value& s) { s["RansomwareActionOnDetection"] = 1; }, nullptr,
         "RansomwareActionOnDetection", "", true},
        {"cryptomining restores", [](Json::Value& s) { s["CryptominingActionOnDetection"] = "AlertTerminateRecover"; },
         nullptr, "CryptominingActionOnDetection", ""},
        {"action in lower case", [](Json::Value& s) { s["RansomwareActionOnDetection"] = "alert"; }, nullptr,
         "RansomwareActionOnDetection", ""},
        {"every action", [](Json::Value& s) {
             s["CryptominingActionOnDetection"] = "WaitForUserAction";
             s["RansomwareActionOnDetection"] = "Alert";
         },
         [](const PolicyPlan& p) {
             EXPECT_EQ(p.CryptominingActionOnDetection, DetectionAction::WaitForUserAction);
             EXPECT_EQ(p.RansomwareActionOnDetection, DetectionAction::Alert);
         }, "", ""},
        {"four optional flags absent", [](Json::Value& s) {
             for (const char* key : {"BackupAlertEnabled", "BackupProtectionEnabled", "FileProtectionEnabled",
                                     "PasswordProtectionEnabled"}) {
                 s.removeMember(key);
             }
         },
         [](const PolicyPlan& p) {
             EXPECT_FALSE(p.BackupAlertEnabled);
             EXPECT_TRUE(p.BackupProtectionEnabled);
             EXPECT_TRUE(p.FileProtectionEnabled);
             EXPECT_FALSE(p.PasswordProtectionEnabled);
         }, "", ""},
        {"null flag", [](Json::Value& s) { s["FileProtectionEnabled"] = Json::nullValue; }, nullptr,
         "FileProtectionEnabled", "", true},
        {"flag as number", [](Json::Value& s) { s["SelfDefenseEnabled"] = 1; }, nullptr, "SelfDefenseEnabled", "",
         true},
        {"flag as text", [](Json::Value& s) { s["BackupProtectionEnabled"] = "true"; }, nullptr,
         "BackupProtectionEnabled", "", true},
        {"flag as object", [](Json::Value& s) { s["BackupAlertEnabled"] = Json::Value(Json::objectValue); }, nullptr,
         "BackupAlertEnabled", "", true},
        {"required flag absent", [](Json::Value& s) { s.removeMember("SelfDefenseEnabled"); }, nullptr,
         "SelfDefenseEnabled", ""},
        {"both restore paths", [](Json::Value& s) { s["NetworkClientProtectionRestorePath"] = "C:\\legacy"; },
         [](const PolicyPlan& p) { EXPECT_EQ(p.NetworkClientProtectionRestorePath, L"C:\\Recovered \"net\" & co"); },
         "", ""},
        {"legacy restore path", [](Json::Value& s) {
             s.removeMember("WindowsNetworkClientProtectionRestorePath");
             s["NetworkClientProtectionRestorePath"] = "C:\\legacy";
         },
         [](const PolicyPlan& p) { EXPECT_EQ(p.NetworkClientProtectionRestorePath, L"C:\\legacy"); }, "", ""},
        {"restore path a number", [](Json::Value& s) { s["WindowsNetworkClientProtectionRestorePath"] = 3; },
         nullptr, "WindowsNetworkClientProtectionRestorePath", "", true},
        {"legacy restore path null", [](Json::Value& s) {
             s.removeMember("WindowsNetworkClientProtectionRestorePath");
             s["NetworkClientProtectionRestorePath"] = Json::nullValue;
         },
         nullptr, "NetworkClientProtectionRestorePath", "", true},
        {"no hash", [](Json::Value& s) { s.removeMember("UninstallerPasswordHash"); },
         [](const PolicyPlan& p) { EXPECT_FALSE(p.UninstallerPasswordHash); }, "", ""},
        {"hash not a text", [](Json::Value& s) { s["UninstallerPasswordHash"] = 5; }, nullptr,
         "UninstallerPasswordHash", "", true},
        {"settings not an object", [](Json::Value& s) { s = 5; }, nullptr, "settings", "", true},
    };
    for (const auto& [name, change, check, failedKey, error, wrongKind] : cases) {
        SCOPED_TRACE(name);
        ClearLog();
        Json::Value body = FixtureBody();
        change(body["subject"]["settings"]);
        const auto request = Read(Text(body));
        const auto warnings = Warnings();
        EXPECT_EQ(refused, wrongKind);
        if (check) {
            ASSERT_TRUE(request);
            check(*request->Plan());
            EXPECT_THAT(Messages(), Contains("Successfully generated change policy request."));
            EXPECT_THAT(Errors(), IsEmpty());
        } else {
            EXPECT_FALSE(request);
            ASSERT_FALSE(warnings.empty());
            EXPECT_EQ(warnings.back(), "Failed to parse '" + failedKey + "' field in request body.");
            if (error.empty()) {
                EXPECT_THAT(Errors(), IsEmpty());
            } else {
                EXPECT_THAT(EntryError(), HasSubstr(error));
            }
        }
    }
}

TEST_F(PolicyRequestReader, TheRestorePathSaysWhichKeyItFallsBackTo)
{
    Json::Value body = FixtureBody();
    Json::Value& settings = body["subject"]["settings"];
    settings.removeMember("WindowsNetworkClientProtectionRestorePath");
    settings["NetworkClientProtectionRestorePath"] = "C:\\legacy";
    EXPECT_TRUE(Read(Text(body)));
    EXPECT_THAT(Messages(), Contains("Field WindowsNetworkClientProtectionRestorePath not found, attempting legacy "
                                     "field NetworkClientProtectionRestorePath"));

    ClearLog();
    settings.removeMember("NetworkClientProtectionRestorePath");
    EXPECT_FALSE(Read(Text(body)));
    EXPECT_THAT(Warnings(), ElementsAre("Failed to get Network Client Protection Restore Path from query body.",
                                        "Failed to parse 'NetworkClientProtectionRestorePath' field in request body."));
}

TEST_F(PolicyRequestReader, MalformedUtf8EndsTheReadAtItsKey)
{
    std::string body = Text(FixtureBody());
    body.replace(body.find("locker"), 6, "lo\xC0\xAFker");
    EXPECT_FALSE(Read(body));
    EXPECT_THAT(Warnings(), ElementsAre("Failed to parse 'ProcessBlacklist' field in request body."));
    EXPECT_EQ(EntryError(), "bad conversion");
}

}  // namespace
