/*
 * Checks how a trace provider decodes an event and hands its properties to a storage. Decode turns
 * a JSON line into an event record and calls ParseEvent, which asks the storage whether it wants a
 * property, reads the value and stores it. The storage's answer decides whether decoding goes on,
 * stops early or fails. Results are judged by the returned status, the stored names and bytes and
 * the exact log lines. The trace functions are bound process-wide, so they are loaded before each
 * test and released after it.
 */
#include "cryptomining/providers/windows/EtwApi.h"
#include "cryptomining/providers/windows/EtwProvider.h"
#include "cryptomining/providers/windows/testing/RecordingEtwEventStorage.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "platform/trace/TraceEventLine.h"

#include <gtest/gtest.h>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {
namespace {

namespace Trace = Platform::Trace;
using Testing::RecordingEtwEventStorage;

const Trace::TraceGuid kDnsGuid = *Trace::ParseTraceGuid("1C95126E-7EEA-49A9-A3FE-A378B03DDB4D");

// The decoder's steps, reachable for the tests.
class DecodingProvider : public EtwProvider {
public:
    // The level is deliberately too large for one byte: of 0x104 only the low byte is kept, which
    // gives level 4. The two keyword masks are passed through whole.
    DecodingProvider() : EtwProvider(L"Decoder", kDnsGuid, 0x104, 0x8000000000000000, 0) {}
    // Nothing to do here, because the tests call ParseEvent directly and no consumer delivers
    // events.
    void OnEvent(const Trace::EventRecord&) override {}
    using EtwProvider::EnsureEventInfoBuffer;
    using EtwProvider::EventInfoCapacity;
    using EtwProvider::ParseEvent;
    using EtwProvider::PropertyDataCapacity;
};

class EtwProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Trace::ResetTraceBinding();
        // ParseEvent works through the loaded trace data helper functions, so without a binding
        // none of the decoding tests would mean anything.
        ASSERT_TRUE(LoadEtwApi());
    }
    void TearDown() override { ReleaseEtwApi(); }

    // Decodes one event written as a bus JSON line (without provider and event id).
    std::uint32_t Decode(const std::string& rest, std::uint16_t eventId = 10)
    {
        // The comma is added only when something follows, so an empty rest still gives valid JSON
        // with just the provider and event id.
        const std::string line = R"({"provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D","event":)" +
                                 std::to_string(eventId) + (rest.empty() ? "" : ",") + rest + "}";
        std::string reason;
        EXPECT_TRUE(Trace::ParseTraceEventLine(line, event_, reason)) << reason;
        // The record only points into event_. Since event_ is a member, the data and the
        // description outlive the call to ParseEvent.
        Trace::EventRecord record;
        record.EventHeader = event_.header;
        record.UserData = event_.userData.data();
        // The record holds its length in 16 bits, so a test event must stay below 65536 bytes of
        // data.
        record.UserDataLength = static_cast<std::uint16_t>(event_.userData.size());
        record.Description = event_.description.get();
        return provider_.ParseEvent(record, storage_);
    }

    std::vector<std::u16string> StoredNames() const
    {
        std::vector<std::u16string> names;
        for (const auto& stored : storage_.stored) names.push_back(stored.name);
        return names;
    }

    Morvane::Testing::ScopedLogCapture log_;
    // One provider serves all Decode calls of a test, so its buffers carry over from one event to
    // the next.
    DecodingProvider provider_;
    RecordingEtwEventStorage storage_;
    Trace::TraceEvent event_;
};

TEST_F(EtwProviderTest, KeepsItsIdentityAndTheLowBitsOfItsLevel)
{
    EXPECT_EQ(provider_.GetName(), L"Decoder");
    EXPECT_EQ(provider_.GetGuid(), kDnsGuid);
    EXPECT_EQ(provider_.GetLevel(), 4);
    EXPECT_EQ(provider_.GetMatchAnyKeyword(), 0x8000000000000000ull);
    EXPECT_EQ(provider_.GetMatchAllKeyword(), 0u);
}

TEST_F(EtwProviderTest, DecodesScalarsAndStructuresIntoTheStorage)
{
    // No required names are set, so everything is wanted. The structure conn is not stored itself;
    // its members appear in its place, in order. A count of 1 is still a single value, not an
    // array.
    EXPECT_EQ(Decode(R"("properties":[{"name":"PID","in":8,"value":4242},{"name":"QueryName","in":1,"value":"a.b"},)"
                     R"({"name":"conn","members":[{"name":"dport","in":6,"out":22,"value":443},{"name":"raw","in":14,"value":"0102"}]},)"
                     R"({"name":"size","in":6,"bytes":"01BB"},{"name":"one","in":8,"count":1,"value":1}])"),
              kParseDecoded);
    ASSERT_EQ(StoredNames(),
              (std::vector<std::u16string>{u"PID", u"QueryName", u"dport", u"raw", u"size", u"one"}));
    // 4242 is 0x1092, so its four bytes in little-endian order are 92 10 00 00.
    EXPECT_EQ(storage_.stored[0].data, (std::vector<std::uint8_t>{0x92, 0x10, 0, 0}));
    EXPECT_EQ(storage_.stored[1].data, (std::vector<std::uint8_t>{'a', 0, '.', 0, 'b', 0, 0, 0}));
    // 443 is 0x01BB. Out-type 22 marks a port, whose two bytes are swapped from network order;
    // size below has the same in-type without that mark and keeps its bytes.
    EXPECT_EQ(storage_.stored[2].data, (std::vector<std::uint8_t>{0xBB, 0x01})) << "port 443 in host order";
    EXPECT_EQ(storage_.stored[3].data, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(storage_.stored[4].data, (std::vector<std::uint8_t>{0x01, 0xBB})) << "no port: unchanged";
    EXPECT_EQ(storage_.stored[0].eventId, 10);
    EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(EtwProviderTest, RefusesWhatItCannotDecodeWithItsLine)
{
    struct Case {
        const char* what;
        std::string rest;
        std::uint32_t status;
        std::vector<std::string> lines;
        std::vector<std::u16string> kept = {};  // what was stored before the failure stays
    };
    // Arrays are refused before the storage is asked, so list fails although it is not among the
    // required names, and PID after it is never stored. The property index counts top-level
    // properties first and then members: conn is 0, a is 1 and b is 2, hence index 2 for the
    // failing member.
    const std::vector<Case> cases = {
        {"an array, even unwanted",
         R"("properties":[{"name":"list","in":6,"count":2,"value":[1,2]},{"name":"PID","in":8,"value":1}])",
         kParseFailed,
         {"Failed to parse ETW Event property. Arrays are not supported. Event ID: 10, Property Name: list"}},
        {"a count given by another property", R"("properties":[{"name":"list","in":6,"paramCount":true,"value":1}])",
         kParseFailed,
         {"Failed to parse ETW Event property. Arrays are not supported. Event ID: 10, Property Name: list"}},
        {"in-type 7", R"("properties":[{"name":"delta","in":7,"value":-1}])", kParseFailed,
         {"Failed to parse ETW Event property. Property format not supported. Event ID: 10, Property Name: delta, "
          "In Type: 7, Out Type: 0"}},
        {"a failing structure member",
         R"("properties":[{"name":"conn","members":[{"name":"a","in":8,"value":1},{"name":"b","in":7,"out":3,"value":1}]}])",
         kParseFailed,
         {"Failed to parse ETW Event property. Property format not supported. Event ID: 10, Property Name: b, In Type: 7, "
          "Out Type: 3",
          "Failed to parse ETW Event struct member property. Event ID: 10, Property Name: conn, Property Index: 2"},
         {u"a"}},
        {"not from a manifest", R"("decoding":1,"properties":[{"name":"PID","in":8,"value":1}])", kParseFailed,
         {"Failed to parse ETW Event. Event is not defined in an instrumentation manifest. Event ID: 10, "
          "DecodingSource: 1"}},
    };
    for (const Case& c : cases) {
        log_.Clear();
        storage_.stored.clear();
        // delta and b have to be wanted here, because a property with an unsupported in-type is
        // simply skipped when the storage does not ask for it.
        storage_.requiredProperties = {u"PID", u"conn", u"a", u"b", u"delta"};
        EXPECT_EQ(Decode(c.rest), c.status) << c.what;
        // The comparison is exact, so a failure inside a structure must log the member's line
        // first and then the line of the structure around it.
        EXPECT_EQ(log_.Messages(), c.lines) << c.what;
        for (const auto& line : c.lines)
            EXPECT_EQ(log_.SeverityOf(line), static_cast<int>(Dravik::Logging::Severity::Error)) << c.what;
        // A failure does not take back what was already stored: a, decoded before b failed,
        // remains.
        EXPECT_EQ(StoredNames(), c.kept) << c.what;
    }
}

TEST_F(EtwProviderTest, AStorageStopsDecodingAndUnwantedPropertiesAreNotRead)
{
    storage_.requiredProperties = {u"QueryName", u"PID"};
    // With this answer the storage has what it needs, so PID is neither asked for nor read
    // although it is required.
    storage_.answers[u"QueryName"] = kStoreComplete;
    EXPECT_EQ(Decode(R"("properties":[{"name":"skip","in":7,"value":1},{"name":"QueryName","in":1,"value":"x"},)"
                     R"({"name":"PID","in":8,"value":1}])"),
              kParseStopped);
    EXPECT_EQ(StoredNames(), std::vector<std::u16string>{u"QueryName"});
    EXPECT_EQ(storage_.asked, (std::vector<std::u16string>{u"skip", u"QueryName"}))
        << "an unwanted in-type 7 is skipped unread; nothing after the stop is asked for";
    EXPECT_TRUE(log_.Messages().empty());

    storage_.stored.clear();
    storage_.answers = {{u"a", kStoreComplete}};
    // An empty list means that every property is wanted, so a reaches the storage and its answer
    // counts.
    storage_.requiredProperties.clear();
    // The stop passes out through the structure, which logs its line with the member's index and
    // returns the status unchanged. A stop at the top level, as above, logs nothing.
    EXPECT_EQ(Decode(R"("properties":[{"name":"conn","members":[{"name":"a","in":8,"value":1}]}])"), kParseStopped);
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{"Failed to parse ETW Event struct member property. Event ID: "
                                                        "10, Property Name: conn, Property Index: 1"});

    storage_.answers = {{u"a", 7}};
    log_.Clear();
    EXPECT_EQ(Decode(R"("properties":[{"name":"a","in":8,"value":1}])"), kParseFailed) << "any other answer fails";
}

TEST_F(EtwProviderTest, StringOnlyAndUndescribedEvents)
{
    // An event that carries only text has no properties to store. Its text goes to the log at
    // debug level and it counts as decoded.
    EXPECT_EQ(Decode(R"("text":"hello")"), kParseDecoded);
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{"ETW String-only event data: hello"});
    EXPECT_EQ(log_.SeverityOf("ETW String-only event data: hello"), static_cast<int>(Dravik::Logging::Severity::Debug));
    EXPECT_TRUE(storage_.stored.empty());
    EXPECT_EQ(Decode(""), kParseDecoded) << "no top-level properties";

    log_.Clear();
    // This record has no description, so fetching the event information fails with 1168. The log
    // line shows the number together with the name from GetTdhErrorName.
    Trace::EventRecord undescribed;
    EXPECT_EQ(provider_.ParseEvent(undescribed, storage_), kParseFailed);
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{"Failed to retrieve ETW event info. Error: 1168 Not Found"});
}

TEST_F(EtwProviderTest, BuffersGrowOnlyWhenASizeDoesNotFit)
{
    // No buffer exists until the first event is decoded.
    EXPECT_EQ(provider_.EventInfoCapacity(), 0u);
    ASSERT_EQ(Decode(R"("properties":[{"name":"QueryName","in":1,"value":"long.name.example"}])"), kParseDecoded);
    const auto infoCapacity = provider_.EventInfoCapacity();
    const auto dataCapacity = provider_.PropertyDataCapacity();
    EXPECT_GT(infoCapacity, 0u);
    // "long.name.example" has 17 letters and a terminator, 18 UTF-16 units of 2 bytes, so 36. The
    // buffer gets exactly the size needed.
    EXPECT_EQ(dataCapacity, 36u);
    // "short" needs only 12 bytes and fits into the existing 36, so neither buffer may change.
    ASSERT_EQ(Decode(R"("properties":[{"name":"QueryName","in":1,"value":"short"}])"), kParseDecoded);
    EXPECT_EQ(provider_.EventInfoCapacity(), infoCapacity);
    EXPECT_EQ(provider_.PropertyDataCapacity(), dataCapacity);
    EXPECT_EQ(provider_.EnsureEventInfoBuffer(0), 0u);
    EXPECT_EQ(provider_.EventInfoCapacity(), 0u) << "a size of 0 replaces the buffer";
}

TEST(EtwTdhErrorNameTest, NamesTheDataHelperCodes)
{
    // Code 5 is a known Windows error but has no name in this lookup, so it stands for the
    // fallback text.
    const std::pair<std::uint32_t, const char*> names[] = {
        {2, "File Not Found"}, {87, "Invalid Parameter"}, {122, "Insufficient Buffer"},
        {1168, "Not Found"},   {4208, "WMI Server Unavailable"}, {5, "Unknown Error"}};
    for (const auto& [code, name] : names) EXPECT_STREQ(EtwProvider::GetTdhErrorName(code), name) << code;
}

}  // namespace
}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
