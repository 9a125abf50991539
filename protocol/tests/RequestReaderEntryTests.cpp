/*
 * Checks the common entry of the HTTP request readers, ReadRequest, before any route's own parsing
 * matters. For JSON routes a recording reader shows whether a body reached the Read hook, and what
 * the entry does when the hook throws. For routes without a body, each reader is run once with no
 * body and then with several bodies it must refuse. Refusal is an empty result, and the log tells
 * the cases apart: an unusable JSON body leaves no line, while an exception or an unwanted body
 * leaves an error.
 */
#include "protocol/readers/RequestReaders.h"

#include "ReaderFixture.h"

#include <gmock/gmock.h>

#include <functional>
#include <stdexcept>

namespace Morvane::Dravik::Tervalis::Http::RequestReaderEntryTests {

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Http;
using Morvane::Dravik::Http::Request;
using Morvane::Testing::RequestTo;
using Morvane::Testing::RequestWithBody;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// A JSON reader that keeps every document its hook is given and then does what the test says.
class RecordingJsonReader final : public JsonRequestReader<Protocol::HeartbeatRequest> {
public:
    // Mutable because the Read hook is const and still has to record.
    mutable std::vector<Json::Value> documents;
    // Runs after the document is recorded, so a hook that throws has still left its document
    // behind. When empty, Read simply returns a request.
    std::function<void()> then;

protected:
    std::unique_ptr<Protocol::HeartbeatRequest> Read(const Request&, const Json::Value& document) const override
    {
        documents.push_back(document);
        if (then) {
            then();
        }
        return std::make_unique<Protocol::HeartbeatRequest>();
    }
};

class RequestReaderEntry : public Morvane::Testing::ReaderTest {};

TEST_F(RequestReaderEntry, JsonEntryGivesNothingWithoutALineForAnEmptyBodyAndForWhatIsNoObjectOrArray)
{
    // The list mixes an empty body, valid JSON that is neither object nor array, and broken JSON
    // such as a trailing comma or single quotes. All end alike: no request, no call of the hook
    // and no log line of any level.
    for (const char* body : {"", "17", "\"text\"", "true", "null", "{", "[1,]", "{\"a\" 1}", "{'a': 1}", "{\"a\": 1,}",
                             "// only a comment", "\xff"}) {
        SCOPED_TRACE(body);
        RecordingJsonReader reader;
        EXPECT_FALSE(reader.ReadRequest(RequestWithBody(body)));
        EXPECT_THAT(reader.documents, IsEmpty());
    }
    EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(RequestReaderEntry, JsonEntryHandsObjectsAndArraysWithCommentsOfBothStylesToTheHook)
{
    const std::vector<std::pair<std::string, Json::Value>> cases = {
        {"{}", Json::Value(Json::objectValue)},
        {"[]", Json::Value(Json::arrayValue)},
        {"// leading\n{\"a\": /* inside */ 1} // trailing", [] {
             // Assigning a member turns the null value into an object; append in the next case
             // makes an array in the same way.
             Json::Value value;
             value["a"] = 1;
             return value;
         }()},
        {"/* block */ [true]", [] {
             Json::Value value;
             value.append(true);
             return value;
         }()},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        RecordingJsonReader reader;
        EXPECT_TRUE(reader.ReadRequest(RequestWithBody(body)));
        // Has to stop the test on failure, since the next line reads element 0.
        ASSERT_EQ(reader.documents.size(), 1u);
        EXPECT_EQ(reader.documents[0], expected);
    }
    EXPECT_THAT(Errors(), IsEmpty());
}

TEST_F(RequestReaderEntry, JsonEntryLogsAndSwallowsWhatTheHookThrows)
{
    RecordingJsonReader reader;
    reader.then = [] { throw std::runtime_error("no such member"); };
    EXPECT_FALSE(reader.ReadRequest(RequestWithBody("{}")));
    // An int is not a std::exception and has no text to log, so this one gets the fixed line for
    // unknown errors. The reader is reused, which shows that the first exception did not upset it.
    reader.then = [] { throw 7; };
    EXPECT_FALSE(reader.ReadRequest(RequestWithBody("{}")));
    EXPECT_THAT(Errors(), ElementsAre("Error while handling HTTP request: no such member",
                                      "Unknown error while handling HTTP request"));
}

TEST_F(RequestReaderEntry, JsonEntryRefusesADocumentNestedDeeperThanTheParserAllowsWithoutCrashing)
{
    RecordingJsonReader reader;
    EXPECT_FALSE(reader.ReadRequest(RequestWithBody(std::string(200000, '['))));
    // This text is well formed, unlike the one before, so its depth alone can be the reason for
    // the refusal.
    EXPECT_FALSE(reader.ReadRequest(RequestWithBody(std::string(100000, '[') + std::string(100000, ']'))));
    EXPECT_THAT(reader.documents, IsEmpty());
}

// One bodiless reader of every kind, with a target it reads.
template <class Reader>
void ExpectBodyRefused(const std::string& target)
{
    SCOPED_TRACE(target);
    // Reading the target without a body first proves that the target itself is acceptable, so the
    // refusals below can only come from the body.
    EXPECT_TRUE(Reader().ReadRequest(RequestTo(target)));
    // A single space already counts as a body, and so does an empty JSON object.
    for (const char* body : {" ", "{}", "x"}) {
        EXPECT_FALSE(Reader().ReadRequest(RequestWithBody(body, target)));
    }
}

TEST_F(RequestReaderEntry, BodilessRoutesGiveTheirRequestWithoutBodyAndRefuseAnyBodyWithTheErrorLine)
{
    ExpectBodyRefused<GetUserItemListRequestReader<Protocol::GetExcludeListRequest>>("/lists/excludes");
    ExpectBodyRefused<GetUserItemListRequestReader<Protocol::GetUserBackupWhitePathListRequest>>("/x");
    ExpectBodyRefused<GetUserItemListRequestReader<Protocol::GetUserBlackConnectionListRequest>>("/x");
    ExpectBodyRefused<GetUserItemListRequestReader<Protocol::GetUserBlackPathListRequest>>("/x");
    ExpectBodyRefused<GetUserItemListRequestReader<Protocol::GetUserWhiteConnectionListRequest>>("/x");
    ExpectBodyRefused<GetUserItemListRequestReader<Protocol::GetUserWhitePathListRequest>>("/x");
    ExpectBodyRefused<UpdateRequestReader<Protocol::UpdateRequest>>("/update");
    ExpectBodyRefused<DeletePolicyRequestReader>("/api/tervalis/v2/deployment");
    ExpectBodyRefused<FlushLogsRequestReader>("/api/tervalis/v2/flushlogs");
    ExpectBodyRefused<GetNetworkFileProtectionSettingsRequestReader>("/settings/networkfileprotection");
    ExpectBodyRefused<GetPasswordProtectionStatusRequestReader>("/x");
    ExpectBodyRefused<GetPolicyRequestReader>("/x");
    ExpectBodyRefused<GetSessionFilesMonitoringRequestReader>("/x");
    ExpectBodyRefused<GetStatesRequestReader>("/x");
    ExpectBodyRefused<GetStatisticsRequestReader>("/statistics");
    ExpectBodyRefused<GetWatchedProcessesRequestReader>("/x");
    ExpectBodyRefused<HeartbeatRequestReader>("/api/tervalis/v2/healthcheck");
    ExpectBodyRefused<GetGraphsRequestReader>("/graphs?limit=2");
    ExpectBodyRefused<GetHistoryRequestReader>("/history");
    ExpectBodyRefused<GetIconRequestReader>("/icons/QQ==");
    ExpectBodyRefused<ThreatAffectedFilesRequestReader>("/api/tervalis/v2/useraction/threat/3/affectedFiles");
    ExpectBodyRefused<ThreatRestoreStatusRequestReader>("/api/tervalis/v2/useraction/threat/3/restoreStatus");

    const auto errors = Errors();
    // The log lines are all the same text and do not name a route, so the count does the work: 22
    // readers with three refused bodies each give 66 lines, one for every refusal.
    EXPECT_EQ(errors.size(), 22u * 3u);
    for (const auto& line : errors) {
        EXPECT_EQ(line, "Error while handling HTTP request");
    }
}

}  // namespace

}  // namespace Morvane::Dravik::Tervalis::Http::RequestReaderEntryTests
