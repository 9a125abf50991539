/*
 * Checks the HTTP status, the body and the warning that the server derives from a protocol
 * response. A table pairs responses with their expected answers, and one loop sends them in turn
 * through the fixture's server, taking a new session and a new log capture for each row so that no
 * row sees another's output. Bodies are compared as parsed JSON, so their layout does not count
 * here. The icon test stands apart because its body is raw bytes.
 */
#include "ServerFixture.h"

#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Http::Testing;
namespace P = Morvane::Dravik::Tervalis::Protocol;

// Adds nothing to the fixture but the suite's name. The table test uses the fixture's server
// directly, since it needs the session itself; the icon test goes through the fixture's Respond().
class ResponseStatus : public ServerFixture {};

// One row of the table. The response types have no common base here, so each is hidden behind the
// signature of `respond`, which lets them all stand in one vector.
struct StatusCase {
    std::string label;
    std::function<void(const Http::Server&, Http::SessionPointer)> respond;
    std::int32_t status;
    std::string body;      // JSON text, or "" for no body
    std::string warnedClass;  // the class named by "Unknown error code in ", or ""
};

// Wraps a response so that it can be sent later. Respond is resolved here for the concrete type,
// before std::function erases it.
template <class Response>
std::function<void(const Http::Server&, Http::SessionPointer)> Of(Response response)
{
    // The capture must be a copy: the response is a temporary of the table's initialiser and is
    // gone before the loop calls this.
    return [response](const Http::Server& server, Http::SessionPointer session) { server.Respond(session, response); };
}

// Makes enumeration values that need not have an enumerator, such as 3 for PolicyChangeResult or 9
// for ListChangeResult, to reach the server's answer for values it does not know.
template <class Enumeration>
Enumeration Value(std::uint32_t value)
{
    return static_cast<Enumeration>(value);
}

// Expected in failure rows too: snapshot 1 comes with 500 and config 1 with 422, both with code 0,
// so there the status alone tells the failure.
const std::string Ok = R"({"errorCode": 0})";
// Shared by NoConfiguration and the unknown policy value 3; only the warning tells these two
// apart.
const std::string Internal = R"({"code": "InternalServerError", "domain": "General"})";

// Expectations are spelled out row by row because the same value can be answered differently by
// type: InOppositeList gives errorCode 1 in a connection list but 4 in a path list.
TEST_F(ResponseStatus, EveryResultValueGetsItsStatusBodyAndWarning)
{
    using LR = P::ListChangeResult;
    using RS = P::ThreatRestoreStatus;
    // The log names a class with its full namespace. Rows hold only the last part, and this prefix
    // completes it.
    const std::string ns = "Morvane::Dravik::Tervalis::Protocol::";
    // An unknown value does not always warn: network settings 4 gives 500, code 255 and a warning,
    // but path result 9 gives 400 and code 1 silently, and restore 7 gives 200 with "Unknown". Nor
    // is a warning kept for values without a name: UnknownAction warns, while ActionFailed has the
    // same answer and does not. Icon code 0 without an icon is 500, so a success code alone is not
    // enough. A new row needs its warning decided as well as its status.
    const std::vector<StatusCase> cases{
        {"network settings 0", Of(P::ChangeNetworkFileProtectionSettingsResponse{0}), 200, Ok, ""},
        {"network settings 1", Of(P::ChangeNetworkFileProtectionSettingsResponse{1}), 500, R"({"errorCode": 1})", ""},
        {"network settings 2", Of(P::ChangeNetworkFileProtectionSettingsResponse{2}), 500, R"({"errorCode": 2})", ""},
        {"network settings 3", Of(P::ChangeNetworkFileProtectionSettingsResponse{3}), 500, R"({"errorCode": 3})", ""},
        {"network settings 4", Of(P::ChangeNetworkFileProtectionSettingsResponse{4}), 500, R"({"errorCode": 255})",
         "ChangeNetworkFileProtectionSettingsResponse"},
        {"policy Success", Of(P::ChangePolicyResponse{P::PolicyChangeResult::Success}), 204, "", ""},
        {"policy AlreadyDisabled", Of(P::ChangePolicyResponse{P::PolicyChangeResult::AlreadyDisabled}), 204, "", ""},
        {"policy NoConfiguration", Of(P::ChangePolicyResponse{P::PolicyChangeResult::NoConfiguration}), 500, Internal,
         ""},
        {"policy 3", Of(P::ChangePolicyResponse{Value<P::PolicyChangeResult>(3)}), 500, Internal,
         "ChangePolicyResponse"},
        {"snapshot 0", Of(P::ChangeSnapshotStorageResponse{0}), 200, Ok, ""},
        {"snapshot 1", Of(P::ChangeSnapshotStorageResponse{1}), 500, Ok, ""},
        {"snapshot 2", Of(P::ChangeSnapshotStorageResponse{2}), 500, Ok, "ChangeSnapshotStorageResponse"},
        {"connections Success", Of(P::ChangeUserConnectionListResponse{LR::Success}), 200, Ok, ""},
        {"connections SessionNotStarted", Of(P::ChangeUserConnectionListResponse{LR::SessionNotStarted}), 400,
         R"({"errorCode": 1})", ""},
        {"connections InOppositeList", Of(P::ChangeUserConnectionListResponse{LR::InOppositeList}), 400,
         R"({"errorCode": 1})", ""},
        {"connections 9", Of(P::ChangeUserConnectionListResponse{Value<LR>(9)}), 400, R"({"errorCode": 1})", ""},
        {"connections NotApplied", Of(P::ChangeUserConnectionListResponse{LR::NotApplied}), 400,
         R"({"errorCode": 1})", ""},
        {"paths Success", Of(P::ChangeUserPathListResponse{LR::Success}), 200, Ok, ""},
        {"paths NotApplied", Of(P::ChangeUserPathListResponse{LR::NotApplied}), 400, R"({"errorCode": 1})", ""},
        {"paths SessionNotStarted", Of(P::ChangeUserPathListResponse{LR::SessionNotStarted}), 400,
         R"({"errorCode": 1})", ""},
        {"paths InOppositeList", Of(P::ChangeUserPathListResponse{LR::InOppositeList}), 400, R"({"errorCode": 4})", ""},
        {"paths NetworkPath", Of(P::ChangeUserPathListResponse{LR::NetworkPath}), 400, R"({"errorCode": 5})", ""},
        {"paths InvalidPath", Of(P::ChangeUserPathListResponse{LR::InvalidPath}), 400, R"({"errorCode": 6})", ""},
        {"paths MakerSignedImage", Of(P::ChangeUserPathListResponse{LR::MakerSignedImage}), 400,
         R"({"errorCode": 7})", ""},
        {"paths 9", Of(P::ChangeUserPathListResponse{Value<LR>(9)}), 400, R"({"errorCode": 1})", ""},
        {"config 0", Of(P::ConfigResponse{0}), 200, Ok, ""},
        {"config 1", Of(P::ConfigResponse{1}), 422, Ok, ""},
        {"config 2", Of(P::ConfigResponse{2}), 500, Ok, "ConfigResponse"},
        {"flush logs", Of(P::FlushLogsResponse{}), 200, Ok, ""},
        {"heartbeat", Of(P::HeartbeatResponse{}), 200, Ok, ""},
        {"update", Of(P::UpdateResponse{}), 200, Ok, ""},
        {"icon 0 without icon", Of(P::GetIconResponse{0, std::nullopt}), 500, Ok, ""},
        {"icon 1", Of(P::GetIconResponse{1, std::nullopt}), 404, Ok, ""},
        {"icon 2", Of(P::GetIconResponse{2, std::nullopt}), 500, Ok, ""},
        {"icon 3", Of(P::GetIconResponse{3, std::nullopt}), 500, Ok, "GetIconResponse"},
        {"affected files 0, none", Of(P::ThreatAffectedFilesResponse{0, {}}), 200, "[]", ""},
        {"affected files 1", Of(P::ThreatAffectedFilesResponse{1, {}}), 404, R"({"errorCode": 1})", ""},
        {"affected files 2", Of(P::ThreatAffectedFilesResponse{2, {}}), 500, Ok, ""},
        {"affected files 3", Of(P::ThreatAffectedFilesResponse{3, {}}), 500, R"({"errorCode": 255})",
         "ThreatAffectedFilesResponse"},
        {"restore ThreatNotFound", Of(P::ThreatRestoreStatusResponse{RS::ThreatNotFound}), 404,
         R"({"errorCode": 255})", ""},
        {"restore NotStarted", Of(P::ThreatRestoreStatusResponse{RS::NotStarted}), 200, R"({"status": "NotStarted"})",
         ""},
        {"restore InProgress", Of(P::ThreatRestoreStatusResponse{RS::InProgress}), 200, R"({"status": "InProgress"})",
         ""},
        {"restore Restored", Of(P::ThreatRestoreStatusResponse{RS::Restored}), 200, R"({"status": "Finished"})", ""},
        {"restore PartiallyRestored", Of(P::ThreatRestoreStatusResponse{RS::PartiallyRestored}), 200,
         R"({"status": "Finished"})", ""},
        {"restore NoRestoreInformation", Of(P::ThreatRestoreStatusResponse{RS::NoRestoreInformation}), 404,
         R"({"errorCode": 255})", ""},
        {"restore 6", Of(P::ThreatRestoreStatusResponse{Value<RS>(6)}), 500, Ok, ""},
        {"restore 7", Of(P::ThreatRestoreStatusResponse{Value<RS>(7)}), 200, R"({"status": "Unknown"})", ""},
        {"restore 0xFFFFFFFF", Of(P::ThreatRestoreStatusResponse{Value<RS>(0xFFFFFFFF)}), 200,
         R"({"status": "Unknown"})", ""},
        {"user action Success", Of(P::UserActionResponse{P::UserActionResult::Success}), 204, "", ""},
        {"user action IdNotFound", Of(P::UserActionResponse{P::UserActionResult::IdNotFound}), 400,
         R"({"errorType": "IdNotFound"})", ""},
        {"user action UnknownAction", Of(P::UserActionResponse{P::UserActionResult::UnknownAction}), 500,
         R"({"errorType": "Unknown"})", "UserActionResponse"},
        {"user action ActionFailed", Of(P::UserActionResponse{P::UserActionResult::ActionFailed}), 500,
         R"({"errorType": "Unknown"})", ""},
        {"policy absent", Of(P::GetPolicyResponse{std::nullopt}), 400,
         R"({"code": "BadRequestError", "domain": "General"})", ""},
        {"network folder", Of(P::GetNetworkFileProtectionSettingsResponse{L"C:\\Recovered \u00e9"}), 200,
         "{\"recoveredFilesFolder\": \"C:\\\\Recovered \xC3\xA9\"}", ""},
        {"password protection", Of(P::GetPasswordProtectionStatusResponse{true}), 200,
         R"({"passwordProtectionEnabled": true})", ""},
        {"files monitoring", Of(P::GetSessionFilesMonitoringResponse{false}), 200, R"({"filesMonitored": false})",
         ""},
        {"uninstall password", Of(P::UninstallPasswordValidationResponse{true}), 200, R"({"result": true})", ""},
        {"no graphs", Of(P::GetGraphsResponse{{}}), 200, "[]", ""},
        {"no connections", Of(P::GetUserConnectionListResponse{std::vector<std::wstring>{}}), 200, "[]", ""},
        {"no paths", Of(P::GetUserPathListResponse{std::vector<P::PathListItem>{}}), 200, "[]", ""},
        {"no watched processes", Of(P::GetWatchedProcessesResponse{{}}), 200, "[]", ""},
    };
    // The checks in the loop are EXPECTs, so a failing row does not hide the rows after it; the
    // label tells which one failed.
    for (const StatusCase& c : cases) {
        // Declared inside the loop so that a warning logged for one row cannot count for the next.
        Morvane::Testing::ScopedLogCapture log;
        // OnlyAnswer wants exactly one response in a session, so a session shared by the rows
        // would fail from the second row on.
        auto session = NewSession();
        c.respond(server, session);
        // When there is not exactly one response, OnlyAnswer fails without a label and returns
        // status -1; the next check then fails too and names the row.
        const Answer answer = OnlyAnswer(*session);
        EXPECT_EQ(answer.status, c.status) << c.label;
        EXPECT_FALSE(answer.hasHeaders) << c.label;
        // Compared as text because ParseJson gives null for an empty body and for one that is not
        // JSON, so the parsed value could not tell the two apart.
        if (c.body.empty()) {
            EXPECT_EQ(answer.body, "") << c.label;
        } else {
            EXPECT_EQ(answer.json, ParseJson(c.body)) << c.label << ": " << answer.body;
        }
        // Searched without a class name, so that a row expecting no warning fails on a warning
        // about any class.
        const bool warned = log.ContainsSubstring("Unknown error code in ");
        EXPECT_EQ(warned, !c.warnedClass.empty()) << c.label;
        if (!c.warnedClass.empty()) {
            EXPECT_TRUE(log.Contains("Unknown error code in " + ns + c.warnedClass)) << c.label;
        }
    }
}

// Covers the successful icon answer, which the table cannot hold because its rows expect JSON or
// nothing.
TEST_F(ResponseStatus, AnIconIsSentAsItsPngBytesWithTheirCountInTheLog)
{
    Morvane::Testing::ScopedLogCapture log;
    // Ten bytes with line breaks and a zero in ninth place: code that took them for a C string
    // would send only eight.
    const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 7};
    const Answer answer = Respond(P::GetIconResponse{0, PngIcon{32, 32, png}});
    EXPECT_EQ(answer.status, 200);
    // Building the string from iterators keeps the zero byte and what follows it.
    EXPECT_EQ(answer.body, std::string(png.begin(), png.end()));
    // Only a part of the line is looked for, because it begins with the session's address and the
    // fixture's Respond() keeps the session to itself.
    EXPECT_TRUE(log.ContainsSubstring(" Status: OK\n<10 bytes>"));
}

}  // namespace
