/*
 * Runs the request readers on JSON bodies and URL targets and checks both sides of their contract:
 * the optional request that comes back and what was logged on the way. Most tests walk a table in
 * which an empty optional means the input must be refused. A refusal can be silent, leave a
 * warning, leave an error read through EntryError, or, for threat ids in a path, throw to the
 * caller. The log is cleared between inputs, because several checks compare the complete list of
 * messages.
 */
#include "protocol/readers/SettingsRequestReaders.h"
#include "protocol/readers/ThreatRequestReaders.h"

#include "ReaderFixture.h"

#include <gmock/gmock.h>

#include <optional>

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Http;
using Morvane::Testing::RequestTo;
using Morvane::Testing::RequestWithBody;
using Protocol::ConfigItem;
using Protocol::UserActionType;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

class SettingsAndThreatReaders : public Morvane::Testing::ReaderTest {};

TEST_F(SettingsAndThreatReaders, ConfigurationPayloadsAreArraysOfNameAndDataTexts)
{
    // An empty configs means the payload is refused, and warning is then the one and only warning
    // expected.
    struct Case {
        std::string body;
        std::optional<std::vector<ConfigItem>> configs;
        std::string warning;
    };
    // Unknown members such as "more" are ignored and empty data is a valid text, but an empty
    // array is refused although it is well formed. One bad entry refuses the whole payload: in the
    // fifth row the valid pair a/b is not returned either. A null entry reads as an object without
    // members, so its name is what is missing.
    const std::vector<Case> cases = {
        {R"([{"name": "telemetry", "data": "e30="}, {"name": "x", "data": "", "more": 1}])",
         std::vector<ConfigItem>{{"telemetry", "e30="}, {"x", ""}}, ""},
        {"[]", std::nullopt, "No configs exists within payload!"},
        {"{}", std::nullopt, "Failed to parse config payload as array."},
        {R"([{"name": "a", "data": 5}])", std::nullopt, "Failed to parse 'data' field in request body."},
        {R"([{"name": "a", "data": "b"}, {"data": "c"}])", std::nullopt, "Failed to parse 'name' field in request body."},
        {R"([null])", std::nullopt, "Failed to parse 'name' field in request body."},
    };
    for (const auto& [body, configs, warning] : cases) {
        SCOPED_TRACE(body);
        ClearLog();
        const auto request = ConfigRequestReader().ReadRequest(RequestWithBody(body, "/config"));
        if (configs) {
            ASSERT_TRUE(request);
            EXPECT_EQ((std::vector<ConfigItem>{request->Configs().begin(), request->Configs().end()}), *configs);
            EXPECT_THAT(Messages(), IsEmpty());
        } else {
            EXPECT_FALSE(request);
            EXPECT_THAT(Warnings(), ElementsAre(warning));
        }
    }
    // A text in place of an object is no warning: jsoncpp throws on member access to anything but
    // an object or null, and that message ends up as the entry's error.
    ClearLog();
    EXPECT_FALSE(ConfigRequestReader().ReadRequest(RequestWithBody(R"([{"name": "a", "data": "x"}, "b"])")));
    EXPECT_THAT(EntryError(), HasSubstr("requires objectValue"));
}

TEST_F(SettingsAndThreatReaders, StorageSizeIsAnUnsignedNumberAsJsoncppConvertsIt)
{
    struct Case {
        std::string value;
        std::optional<std::uint32_t> size;  // none: refused with a conversion error
    };
    // Fractions are cut, so 1.9 gives 1, and true, false and null count as 1, 0 and 0. The range
    // is checked before the cut, so -0.5 is refused although cutting it would give 0. 4294967295
    // is the largest value that fits and one more is refused. A number in quotes is not converted.
    const std::vector<Case> cases = {
        {"20", 20u},    {"1.9", 1u},  {"true", 1u},  {"false", 0u},         {"null", 0u}, {"4294967295", 4294967295u},
        {"-1", {}},     {"4294967296", {}}, {"-0.5", {}}, {"1e300", {}}, {"\"20\"", {}}, {"[20]", {}}, {"{}", {}},
        {"99999999999999999999999999", {}},
    };
    for (const auto& [value, size] : cases) {
        SCOPED_TRACE(value);
        ClearLog();
        const auto request =
            ChangeSnapshotStorageRequestReader().ReadRequest(RequestWithBody("{\"storageSize\": " + value + "}"));
        if (size) {
            ASSERT_TRUE(request);
            EXPECT_EQ(request->StorageSize(), *size);
        } else {
            EXPECT_FALSE(request);
            EXPECT_THAT(EntryError(), HasSubstr("UInt"));
        }
    }
    // A missing member is refused without a line, unlike an explicit null, which is read as 0
    // above.
    ClearLog();
    EXPECT_FALSE(ChangeSnapshotStorageRequestReader().ReadRequest(RequestWithBody(R"({"size": 20})")));
    EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(SettingsAndThreatReaders, RecoveredFolderAndPasswordHashAreTextsOrNothingWithoutALine)
{
    // The raw string keeps its backslashes for the JSON parser, which turns them into the same
    // characters that the wide literal below spells with C++ escapes.
    const auto folder = ChangeNetworkFileProtectionSettingsRequestReader().ReadRequest(
        RequestWithBody(R"({"recoveredFilesFolder": "C:\\Recovered\\Zo\u00e9"})"));
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->RecoveredFilesFolder(), L"C:\\Recovered\\Zo\u00e9");
    const auto hash =
        UninstallPasswordValidationRequestReader().ReadRequest(RequestWithBody(R"({"passwordHash": "5e88"})"));
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->PasswordHash(), "5e88");

    // Both readers get both bodies, so each meets its member once missing and once with a value
    // that is no text.
    for (const char* body : {R"({})", R"({"recoveredFilesFolder": 1, "passwordHash": null})"}) {
        EXPECT_FALSE(ChangeNetworkFileProtectionSettingsRequestReader().ReadRequest(RequestWithBody(body)));
        EXPECT_FALSE(UninstallPasswordValidationRequestReader().ReadRequest(RequestWithBody(body)));
    }
    EXPECT_THAT(Messages(), IsEmpty());
    // The bytes ED A0 80 encode a lone surrogate, which is not valid UTF-8. The member is a text,
    // so it is the conversion to a wide string that fails, and this is logged instead of being
    // passed over silently.
    EXPECT_FALSE(ChangeNetworkFileProtectionSettingsRequestReader().ReadRequest(
        RequestWithBody("{\"recoveredFilesFolder\": \"C:\\\\\xED\xA0\x80\"}")));
    EXPECT_EQ(EntryError(), "bad conversion");
}

TEST_F(SettingsAndThreatReaders, ThreatUserActionsNeedAKnownActionAndAThreatId)
{
    struct Case {
        std::string body;
        std::optional<std::pair<std::uint64_t, UserActionType>> action;
        std::string line;  // the warning or a part of the entry's error, "" for none
    };
    // Id 0 is valid and 2.5 is cut to 2, while action names must match in case. A missing member
    // or an action that is no text is refused without a line; an id that does not convert leaves
    // jsoncpp's error.
    const std::vector<Case> cases = {
        {R"({"threatId": 5, "action": "RestoreFiles"})", std::pair{5ull, UserActionType::RestoreFiles}, ""},
        {R"({"threatId": 4294967295, "action": "AllowProcess"})",
         std::pair{4294967295ull, UserActionType::AllowProcess}, ""},
        {R"({"threatId": 0, "action": "TerminateProcess"})", std::pair{0ull, UserActionType::TerminateProcess}, ""},
        {R"({"threatId": 2.5, "action": "Completed"})", std::pair{2ull, UserActionType::Completed}, ""},
        {R"({"threatId": 5, "action": "restorefiles"})", std::nullopt,
         "Unknown action found in threat user action request."},
        {R"({"action": "Unknown"})", std::nullopt, ""},
        {R"({"threatId": 5})", std::nullopt, ""},
        {R"({"threatId": 5, "action": 2})", std::nullopt, ""},
        {R"({"threatId": -1, "action": "RestoreFiles"})", std::nullopt, "UInt"},
        {R"({"threatId": "5", "action": "RestoreFiles"})", std::nullopt, "UInt"},
        {R"(["RestoreFiles"])", std::nullopt, "requires objectValue"},
    };
    for (const auto& [body, action, line] : cases) {
        SCOPED_TRACE(body);
        ClearLog();
        const auto request = ThreatUserActionRequestReader().ReadRequest(RequestWithBody(body));
        if (action) {
            ASSERT_TRUE(request);
            EXPECT_EQ(request->ThreatId(), action->first);
            EXPECT_EQ(request->Action(), action->second);
        } else {
            EXPECT_FALSE(request);
        }
        // The start of the line selects the check: a text beginning with "Unknown" must be the
        // whole warning, any other only a part of the entry's error.
        if (line.empty()) {
            EXPECT_THAT(Messages(), IsEmpty());
        } else if (line.rfind("Unknown", 0) == 0) {
            EXPECT_THAT(Warnings(), ElementsAre(line));
        } else {
            EXPECT_THAT(EntryError(), HasSubstr(line));
        }
    }
}

TEST_F(SettingsAndThreatReaders, ThreatIdsAreReadFromThePathAfterTheLastThreatSegment)
{
    struct Case {
        std::string target;
        std::optional<std::int64_t> id;
        std::string thrown;  // the message of what is thrown, "" for nothing
    };
    // The last "/threat/" counts and the query does not: "/threat/a/threat/-3x/y" gives -3, as
    // stol stops at the x. A long has 32 bits on Windows, so 2147483647 still fits and 4294967296
    // is out of range.
    const std::vector<Case> cases = {
        {"/api/tervalis/v2/useraction/threat/17/affectedFiles", 17, ""},
        {"/api/tervalis/v2/useraction/threat/17/affectedFiles?threat/9", 17, ""},
        {"/threat/2147483647", 2147483647, ""},
        {"/threat/a/threat/-3x/y", -3, ""},
        {"threat/5", 5, ""},
        {"/api/tervalis/v2/useraction/threat/4294967296/restoreStatus", std::nullopt, "stol argument out of range"},
        {"/threat//x", std::nullopt, "invalid stol argument"},
        {"/threat/", std::nullopt, "invalid stol argument"},
        {"threat/", std::nullopt, ""},
        {"/threats/5", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& [target, id, thrown] : cases) {
        SCOPED_TRACE(target);
        // Both invalid_argument and out_of_range derive from logic_error, so one handler covers
        // them. The continue is needed because the calls below stand outside the try block.
        if (!thrown.empty()) {
            try {
                ThreatRestoreStatusRequestReader().ReadRequest(RequestTo(target));
                ADD_FAILURE() << "nothing thrown";
            } catch (const std::logic_error& error) {
                EXPECT_EQ(error.what(), thrown);
            }
            continue;
        }
        const auto affected = ThreatAffectedFilesRequestReader().ReadRequest(RequestTo(target));
        const auto status = ThreatRestoreStatusRequestReader().ReadRequest(RequestTo(target));
        // Mapping the request to an optional id lets one comparison cover both the found and the
        // absent case.
        EXPECT_EQ(affected ? std::optional(affected->ThreatId()) : std::nullopt, id);
        EXPECT_EQ(status ? std::optional(status->ThreatId()) : std::nullopt, id);
    }
}

}  // namespace
