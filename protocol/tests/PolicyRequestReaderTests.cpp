/*
 * Feeds ChangePolicyRequestReader with JSON bodies and checks the request it returns together with
 * the log lines it writes on the way. Most bodies start as a fresh parse of the fixture file, have
 * one part changed, are written back to text and then go through Read. The tests follow the
 * reader's own order: first the state, then subject, id and settings, and last the keys of the
 * plan. The captured log is shared by the reads of one test, so loops and second reads clear it
 * first, or the exact matches on warnings would see older lines.
 */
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

const std::string passwordHash = "5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7";

// The plan of tests/fixtures/policy-update.json.
PolicyPlan FixturePlan()
{
    // The initialiser is positional. Neighbouring lists and flags have the same types, so two
    // swapped values would still compile and only show up as a failed comparison.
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

// Expected output of FormatPolicyPlan, byte for byte. Actions appear as numbers, here 1 for
// AlertTerminate and 2 for AlertTerminateRecover. In the restore path a quote gets a leading & and
// an & is doubled, so `"net" & co` becomes `&"net&" && co`. The raw literal is interrupted around
// \xC3\xA9 because escapes are not processed inside it; those two bytes are é in UTF-8. Some
// labels, such as UnmonitoredFileList, differ in case from the request's key.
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

// Parses the file again on each call, so a test can edit its copy without changing what the next
// case starts from.
Json::Value FixtureBody()
{
    Json::Value body;
    Json::Reader().parse(Morvane::Testing::ReadFileText(MORVANE_PROTOCOL_FIXTURE_DIR "/policy-update.json"), body);
    return body;
}

// Turns an edited value back into text, so that the reader parses the body itself instead of being
// handed a ready value.
std::string Text(const Json::Value& value)
{
    return Json::writeString(Json::StreamWriterBuilder(), value);
}

class PolicyRequestReader : public Morvane::Testing::ReaderTest {
protected:
    // Gives null when the reader refuses the body. A new reader is built for each call, so nothing
    // can carry over from one body to the next.
    std::unique_ptr<Protocol::ChangePolicyRequest> Read(const std::string& body)
    {
        return ChangePolicyRequestReader().ReadRequest(RequestWithBody(body, "/api/tervalis/v2/deployment"));
    }
};

TEST_F(PolicyRequestReader, AFullUpdateGivesPlanIdAndPlanAndLogsThePlanWithoutTheHash)
{
    const auto request = Read(Text(FixtureBody()));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->PlanId(), L"plan-7");
    EXPECT_EQ(request->Plan(), FixturePlan());
    // ElementsAre fixes both the number and the order of the messages, so an extra log line fails
    // here as well. The logged plan is the formatter's text, unchanged, between the braces.
    EXPECT_THAT(Messages(), ElementsAre("Policy State: Updating", std::string("Policy plan: {\n") + fixturePlanText + "}",
                                        "Successfully generated change policy request."));
    // Searching for the first 16 characters also catches a hash that was logged only in part.
    for (const auto& message : Messages()) {
        EXPECT_THAT(message, Not(HasSubstr(passwordHash.substr(0, 16))));
    }
}

TEST_F(PolicyRequestReader, FormatPolicyPlanEscapesControlCharactersAndShowsNoneForNoHash)
{
    EXPECT_EQ(FormatPolicyPlan(FixturePlan()), fixturePlanText);

    PolicyPlan plan = FixturePlan();
    // The line feed must come out as a backslash and an n, so that a path cannot start a new line
    // in the log. Quotes inside list items stay as they are, unlike those in the restore path.
    plan.BackupProtectionWhitelist = {L"C:\\a\n\"forged\" line", L"b"};
    // The first \r of the expected text is the path's own backslash and letter r; the \r\n after
    // it stands for the two control characters, and the single & comes out doubled.
    plan.NetworkClientProtectionRestorePath = L"C:\\r\r\n&";
    plan.UninstallerPasswordHash = std::nullopt;
    const std::string text = FormatPolicyPlan(plan);
    EXPECT_THAT(text, testing::StartsWith("\"BackupProtectionWhitelist\": [\n  \"C:\\a\\n\"forged\" line\",\n  \"b\"\n],\n"));
    EXPECT_THAT(text, HasSubstr("\n\"NetworkClientProtectionRestorePath\": \"C:\\r\\r\\n&&\",\n"));
    EXPECT_THAT(text, testing::EndsWith("\n\"UninstallerPasswordHash\": none\n"));
}

// A row with an empty warning promises more than its fields say: the loop then also expects an
// empty plan id and a plan.
struct StateCase {
    std::string body;
    bool request;           // a request is given
    std::string warning;    // the one warning, "" for none
};

// The refused bodies often lack later parts too, and only the first one missing is named, which
// fixes the order state, subject, id, settings. The state is matched by case: "Updating" is
// refused, "updating" and "adding" pass. A null subject counts as present, so the failure it gives
// is that of the id.
TEST_F(PolicyRequestReader, StateSubjectIdAndSettingsDecideBeforeThePlan)
{
    // An "id" that is not a text is no plan id and no failure.
    Json::Value numericId = FixtureBody();
    numericId["subject"]["id"] = 17;
    Json::Value nullId = FixtureBody();
    nullId["subject"]["id"] = Json::nullValue;
    Json::Value objectId = FixtureBody();
    objectId["subject"]["id"] = Json::Value(Json::objectValue);
    objectId["subject"]["id"]["plan"] = "p";
    const std::vector<StateCase> cases = {
        {R"({"state": "Updating", "subject": {}})", false, "Failed to parse 'state' field in request body."},
        {R"({"state": 1})", false, "Failed to parse 'state' field in request body."},
        {R"({"subject": {}})", false, "Failed to parse 'state' field in request body."},
        {R"({"state": "adding"})", false, "Failed to parse 'subject' field in request body."},
        {R"({"state": "adding", "subject": {"settings": {}}})", false, "Failed to parse 'id' field in request body."},
        {R"({"state": "updating", "subject": null})", false, "Failed to parse 'id' field in request body."},
        {R"({"state": "updating", "subject": {"id": "p"}})", false,
         "Failed to parse 'settings' field in request body."},
        {Text(numericId), true, ""},
        {Text(nullId), true, ""},
        {Text(objectId), true, ""},
    };
    for (const auto& [body, request, warning] : cases) {
        SCOPED_TRACE(body);
        // Without this the warnings of earlier rows would still be there and the exact matches
        // below would fail.
        ClearLog();
        const auto read = Read(body);
        EXPECT_EQ(bool(read), request);
        if (warning.empty()) {
            EXPECT_THAT(Warnings(), IsEmpty());
            ASSERT_TRUE(read);
            // An unusable id gives an empty text, which is not the same as no id: a removal is the
            // request that has none.
            EXPECT_EQ(read->PlanId(), L"");
            EXPECT_TRUE(read->Plan());
        } else {
            EXPECT_THAT(Warnings(), ElementsAre(warning));
        }
    }
}

TEST_F(PolicyRequestReader, RemovingGivesARequestWithoutPlanAndLooksAtNothingElse)
{
    // The subject is a number, which an update could not use; that the request is still given
    // shows that it is not read.
    const auto request = Read(R"({"state": "removing", "subject": 5})");
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->PlanId());
    EXPECT_FALSE(request->Plan());
    EXPECT_THAT(Messages(), ElementsAre("Policy State: Removing"));
}

// A change of the fixture's settings and its outcome: the plan it gives (checked by `check`),
// or the key of the final warning and, when an exception ended the read, a part of the entry's
// error line.
struct PlanCase {
    std::string name;
    std::function<void(Json::Value&)> change;
    // Set for the cases that must succeed and null for those that must fail; the loop chooses its
    // branch by this alone.
    std::function<void(const PolicyPlan&)> check;
    std::string failedKey;
    std::string error;
};

// Each row changes the valid fixture in one respect, so the key named in the warning is the one
// that was broken. Settings that are no object fail at BackupProtectionWhitelist, the first key
// read. A hash that is absent or not a text means no hash and is no failure, while a text of 513
// characters is refused and one of 512 is kept.
TEST_F(PolicyRequestReader, PlanKeysAreReadInOrderAndTheFirstThatFailsIsNamed)
{
    // A null list is read as empty, but an absent one fails. jsoncpp answers member lookups on
    // null as on an empty object and throws for an array or a number, so a null identity fails
    // with the warning alone, whereas an array also leaves "requires objectValue" in the error
    // line.
    const std::vector<PlanCase> cases = {
        {"null list", [](Json::Value& s) { s["ProcessBlacklist"] = Json::nullValue; },
         [](const PolicyPlan& p) { EXPECT_THAT(p.ProcessBlacklist, IsEmpty()); }, "", ""},
        {"absent list", [](Json::Value& s) { s.removeMember("ProcessBlacklist"); }, nullptr, "ProcessBlacklist", ""},
        {"list of numbers", [](Json::Value& s) { s["UnmonitoredFilelist"].append(1); }, nullptr,
         "UnmonitoredFilelist", ""},
        {"list as text", [](Json::Value& s) { s["ProcessWhitelist"] = "C:\\a.exe"; }, nullptr, "ProcessWhitelist", ""},
        {"identity without account", [](Json::Value& s) { s["ConnectionWhitelist"].append(Json::Value(Json::objectValue))["HostName"] = "h"; },
         nullptr, "ConnectionWhitelist", ""},
        {"identity as array", [](Json::Value& s) { s["ConnectionBlacklist"].append(Json::Value(Json::arrayValue)); },
         nullptr, "ConnectionBlacklist", "requires objectValue"},
        {"identity null", [](Json::Value& s) { s["ConnectionBlacklist"].append(Json::nullValue); }, nullptr,
         "ConnectionBlacklist", ""},
        {"cryptomining restores", [](Json::Value& s) { s["CryptominingActionOnDetection"] = "AlertTerminateRecover"; },
         nullptr, "CryptominingActionOnDetection", ""},
        {"action in lower case", [](Json::Value& s) { s["RansomwareActionOnDetection"] = "alert"; }, nullptr,
         "RansomwareActionOnDetection", ""},
        {"every action", [](Json::Value& s) {
             // With the two actions of the fixture this covers the four values used here. They are
             // matched by case, and AlertTerminateRecover is refused for cryptomining though
             // ransomware accepts it.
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
             // Puts the removed key back as null: a null flag is read as false, while an absent
             // one takes its default.
             s["FileProtectionEnabled"] = Json::nullValue;
         },
         [](const PolicyPlan& p) {
             // Each expected value is the opposite of the fixture's, so a value left over from the
             // fixture would be noticed. Only BackupProtectionEnabled defaults to true.
             EXPECT_FALSE(p.BackupAlertEnabled);
             EXPECT_TRUE(p.BackupProtectionEnabled);
             EXPECT_FALSE(p.FileProtectionEnabled);  // present as null
             EXPECT_FALSE(p.PasswordProtectionEnabled);
         }, "", ""},
        {"null flag with a default of true", [](Json::Value& s) { s["BackupProtectionEnabled"] = Json::nullValue; },
         [](const PolicyPlan& p) { EXPECT_FALSE(p.BackupProtectionEnabled); }, "", ""},
        {"flag as text", [](Json::Value& s) { s["BackupProtectionEnabled"] = "true"; }, nullptr,
         "BackupProtectionEnabled", "not convertible to bool"},
        {"required flag absent", [](Json::Value& s) { s.removeMember("SelfDefenseEnabled"); }, nullptr,
         "SelfDefenseEnabled", ""},
        {"both restore paths", [](Json::Value& s) { s["NetworkClientProtectionRestorePath"] = "C:\\legacy"; },
         [](const PolicyPlan& p) { EXPECT_EQ(p.NetworkClientProtectionRestorePath, L"C:\\Recovered \"net\" & co"); },
         "", ""},
        {"legacy restore path", [](Json::Value& s) {
             // The key with the Windows prefix wins when both are present. The other is tried only
             // if the first is missing or is not a text, and it is the one named when neither can
             // be used.
             s.removeMember("WindowsNetworkClientProtectionRestorePath");
             s["NetworkClientProtectionRestorePath"] = "C:\\legacy";
         },
         [](const PolicyPlan& p) { EXPECT_EQ(p.NetworkClientProtectionRestorePath, L"C:\\legacy"); }, "", ""},
        {"no restore path", [](Json::Value& s) { s["WindowsNetworkClientProtectionRestorePath"] = 3; }, nullptr,
         "NetworkClientProtectionRestorePath", ""},
        {"no hash", [](Json::Value& s) { s.removeMember("UninstallerPasswordHash"); },
         [](const PolicyPlan& p) { EXPECT_FALSE(p.UninstallerPasswordHash); }, "", ""},
        {"hash not a text", [](Json::Value& s) { s["UninstallerPasswordHash"] = 5; },
         [](const PolicyPlan& p) { EXPECT_FALSE(p.UninstallerPasswordHash); }, "", ""},
        {"hash as an object", [](Json::Value& s) { s["UninstallerPasswordHash"] = Json::Value(Json::objectValue); },
         [](const PolicyPlan& p) { EXPECT_FALSE(p.UninstallerPasswordHash); }, "", ""},
        {"hash of the longest kind", [](Json::Value& s) { s["UninstallerPasswordHash"] = std::string(512, 'f'); },
         [](const PolicyPlan& p) { EXPECT_EQ(p.UninstallerPasswordHash, std::string(512, 'f')); }, "", ""},
        {"hash too long to validate", [](Json::Value& s) { s["UninstallerPasswordHash"] = std::string(513, 'f'); },
         nullptr, "UninstallerPasswordHash", ""},
        {"null connection list", [](Json::Value& s) { s["ConnectionBlacklist"] = Json::nullValue; },
         [](const PolicyPlan& p) { EXPECT_THAT(p.ConnectionBlacklist, IsEmpty()); }, "", ""},
        {"settings not an object", [](Json::Value& s) { s = 5; }, nullptr, "BackupProtectionWhitelist",
         "requires objectValue"},
    };
    for (const auto& [name, change, check, failedKey, error] : cases) {
        SCOPED_TRACE(name);
        ClearLog();
        Json::Value body = FixtureBody();
        // The change gets a reference into the body and may replace the settings as a whole, as
        // the row that sets them to 5 does.
        change(body["subject"]["settings"]);
        const auto request = Read(Text(body));
        const auto warnings = Warnings();
        if (check) {
            ASSERT_TRUE(request);
            check(*request->Plan());
            EXPECT_THAT(Messages(), Contains("Successfully generated change policy request."));
            EXPECT_THAT(Errors(), IsEmpty());
        } else {
            EXPECT_FALSE(request);
            ASSERT_FALSE(warnings.empty());
            // Only the last warning is compared, because a missing restore path logs a warning of
            // its own before the one that names the key.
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
    // A reference into body, so the edits made further down are part of what Text writes the
    // second time.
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
    // The bytes C0 AF are an overlong form of "/", which UTF-8 forbids. They are put into the
    // finished text, past the JSON writer. The first "locker" in the body must be the one in
    // ProcessBlacklist, as find takes the first match.
    body.replace(body.find("locker"), 6, "lo\xC0\xAFker");
    EXPECT_FALSE(Read(body));
    EXPECT_THAT(Warnings(), ElementsAre("Failed to parse 'ProcessBlacklist' field in request body."));
    EXPECT_EQ(EntryError(), "bad conversion");
}

}  // namespace
