/*
 * Tests the in-process trace bus from session to consumer, together with the helpers around it:
 * GUID parsing, event lines, property decoding and the lookup of the calls by library. In the bus
 * tests a session is started, a provider enabled on it and events published, which a consumer
 * receives on a thread of its own. The decoding tests parse a JSON line into an event and read it
 * back through the Tdh calls. Bus and binding state is shared by the whole process, so the tests
 * that use it reset it.
 */
#include "TraceTestSupport.h"

#include "platform/errors/Win32Error.h"
#include "platform/trace/TraceBinding.h"
#include "platform/trace/TraceBus.h"
#include "platform/trace/TraceDataHelper.h"
#include "platform/trace/TraceEventLine.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Morvane::Platform::Trace::TraceBusTests {
namespace {

using Testing::RecordingConsumer;
using Testing::SessionProperties;

const TraceGuid kProvider = *ParseTraceGuid("1C95126E-7EEA-49A9-A3FE-A378B03DDB4D");
const TraceGuid kOther = *ParseTraceGuid("{7DD42A49-5329-4832-8DFD-43D979153A88}");

// The bus is reset on both sides of a test, so that neither sessions nor refusals set for one test
// reach the next.
class TraceBusTest : public ::testing::Test {
protected:
    void SetUp() override { ResetTraceBus(); }
    void TearDown() override { ResetTraceBus(); }

    TraceHandle StartSession(const std::u16string& name)
    {
        TraceHandle session = 0;
        auto properties = SessionProperties();
        EXPECT_EQ(StartTrace(&session, name, &properties), 0u);
        return session;
    }

    // Builds the smallest event the filters can judge. The defaults, level 4 and no keywords, pass
    // a session enabled at level 4.
    static TraceEvent Event(const TraceGuid& provider, std::uint16_t id, std::uint8_t level = 4,
                            std::uint64_t keywords = 0)
    {
        TraceEvent event;
        event.header.ProviderId = provider;
        event.header.EventDescriptor.Id = id;
        event.header.EventDescriptor.Level = level;
        event.header.EventDescriptor.Keyword = keywords;
        return event;
    }
};

TEST(TraceGuidTest, ParsesWithAndWithoutBracesAndRefusesOtherForms)
{
    const auto guid = ParseTraceGuid("1c95126e-7eea-49a9-a3fe-a378b03ddb4d");
    ASSERT_TRUE(guid);
    EXPECT_EQ(guid->Data1, 0x1C95126Eu);
    EXPECT_EQ(guid->Data2, 0x7EEA);
    // The last byte of the text form lands in the last element, so these bytes are stored in
    // reading order.
    EXPECT_EQ(guid->Data4[7], 0x4D);
    EXPECT_EQ(ParseTraceGuid("{1C95126E-7EEA-49A9-A3FE-A378B03DDB4D}"), guid);
    EXPECT_EQ(FormatTraceGuid(*guid), "1C95126E-7EEA-49A9-A3FE-A378B03DDB4D");
    // Refused in turn: empty text, missing hyphens, a brace that is not closed, and a digit that
    // is not hexadecimal.
    for (const char* bad : {"", "1C95126E7EEA49A9A3FEA378B03DDB4D", "{1C95126E-7EEA-49A9-A3FE-A378B03DDB4D",
                            "1C95126E-7EEA-49A9-A3FE-A378B03DDB4G"})
        EXPECT_FALSE(ParseTraceGuid(bad)) << bad;
}

TEST_F(TraceBusTest, SessionsByNameAnswerTheirCodes)
{
    const TraceHandle session = StartSession(u"Tervalis");
    TraceHandle again = 0;
    auto properties = SessionProperties();
    // A name can be held by one running session; the second start is refused although its handle
    // variable is a different one.
    EXPECT_EQ(StartTrace(&again, u"Tervalis", &properties), kTraceAlreadyExists);
    EXPECT_EQ(StartTrace(nullptr, u"Other", &properties), kTraceInvalidParameter);
    SetStartRefusal(kTraceAccessDenied);
    EXPECT_EQ(StartTrace(&again, u"Other", &properties), kTraceAccessDenied);
    EXPECT_EQ(StartTrace(&again, u"Other", &properties), 0u) << "a start refusal answers once";
    EXPECT_TRUE(IsSessionRunning(u"Other"));
    // With handle 0 the session is found by its name; the calls below do the reverse, giving the
    // handle and an empty name.
    EXPECT_EQ(ControlTrace(0, u"Other", &properties, kTraceControlStop), 0u) << "stopped by name";
    // Control code 2 is not supported and is refused without touching the session, which the
    // following stop still finds.
    EXPECT_EQ(ControlTrace(session, u"", &properties, 2), kTraceInvalidParameter);
    EXPECT_EQ(ControlTrace(session, u"", &properties, kTraceControlStop), 0u);
    // A stopped session is gone, so its old handle answers "not found" instead of a second
    // success.
    EXPECT_EQ(ControlTrace(session, u"", &properties, kTraceControlStop), kTraceInstanceNotFound);
    EXPECT_FALSE(IsSessionRunning(u"Tervalis"));
}

TEST_F(TraceBusTest, EnablingAnswersRefusalsAndUnknownSessions)
{
    const TraceHandle session = StartSession(u"Tervalis");
    EXPECT_EQ(EnableTraceEx2(session, &kProvider, kProviderControlEnable, 4, ~0ull, 0, 0, nullptr), 0u);
    // A handle that no session has: the first one was just issued and nothing else is running.
    EXPECT_EQ(EnableTraceEx2(session + 100, &kProvider, kProviderControlEnable, 4, 0, 0, 0, nullptr),
              kTraceInvalidHandle);
    EXPECT_EQ(EnableTraceEx2(session, nullptr, kProviderControlEnable, 4, 0, 0, 0, nullptr), kTraceInvalidParameter);
    // The refusal is tied to the provider kOther, and the enable hands back the very code that was
    // set.
    for (std::uint32_t code : {kTraceAccessDenied, kTraceNoSystemResources}) {
        SetEnableRefusal(kOther, code);
        EXPECT_EQ(EnableTraceEx2(session, &kOther, kProviderControlEnable, 4, 0, 0, 0, nullptr), code);
    }
    EXPECT_EQ(EnableTraceEx2(session, &kOther, kProviderControlDisable, 5, 0, 0, 0, nullptr), 0u)
        << "a disable is never refused";
}

TEST_F(TraceBusTest, OpeningAConsumerNeedsRealTimeEventRecordsAndAnswersRefusals)
{
    EventTraceLogfile logfile;
    logfile.LoggerName = u"Tervalis";
    logfile.ProcessTraceMode = kProcessTraceModeRealTime;
    // Real time alone is not enough. OpenTrace reports failure by the invalid handle, and the
    // reason has to be fetched from GetLastError right after.
    EXPECT_EQ(OpenTrace(&logfile), kInvalidTraceHandle);
    EXPECT_EQ(GetLastError(), kTraceInvalidParameter);
    logfile.ProcessTraceMode |= kProcessTraceModeEventRecord;
    SetOpenRefusal(kTraceAccessDenied);
    EXPECT_EQ(OpenTrace(&logfile), kInvalidTraceHandle);
    EXPECT_EQ(GetLastError(), kTraceAccessDenied);
    // The refusal is withdrawn by setting 0, so the next OpenTrace goes through.
    SetOpenRefusal(0);
    const TraceHandle consumer = OpenTrace(&logfile);
    ASSERT_NE(consumer, kInvalidTraceHandle) << "a consumer opens before its session exists";
    // Opening works without a session but processing does not: it answers at once instead of
    // waiting for one to start.
    EXPECT_EQ(ProcessTrace(&consumer, 1, nullptr, nullptr), kTraceInstanceNotFound);
    EXPECT_EQ(CloseTrace(consumer), 0u);
    EXPECT_EQ(CloseTrace(consumer), kTraceInvalidHandle);
}

TEST_F(TraceBusTest, DeliversOnlyEventsThatPassTheSessionsFilters)
{
    // One row is a session's filter, an event's level and keywords, and whether the event gets
    // through. The event's level may not exceed the enabled one, with 0 on either side passing.
    // Its keywords must share a bit with matchAny and hold all bits of matchAll, where a zero mask
    // asks for nothing and an event without keywords passes both.
    struct Case {
        const char* what;
        std::uint8_t enabledLevel;
        std::uint64_t matchAny;
        std::uint64_t matchAll;
        std::uint8_t level;
        std::uint64_t keywords;
        bool delivered;
    };
    const Case cases[] = {
        {"level within", 4, 0, 0, 4, 0, true},
        {"level above", 4, 0, 0, 5, 0, false},
        {"enabled level 0 passes all", 0, 0, 0, 5, 0, true},
        {"event level 0 passes", 2, 0, 0, 0, 0, true},
        {"keyword shared with any", 4, 0x8000000000000000, 0, 4, 0x8000000000000001, true},
        {"keyword not in any", 4, 0x1, 0, 4, 0x2, false},
        {"event without keywords passes", 4, 0x1, 0x1, 4, 0, true},
        {"all bits held", 4, 0, 0x3, 4, 0x7, true},
        {"all bits missing", 4, 0, 0x3, 4, 0x1, false},
    };
    for (const Case& c : cases) {
        // Needed per row: the session of the previous row would still hold the name, and starting
        // it again would answer kTraceAlreadyExists.
        ResetTraceBus();
        const TraceHandle session = StartSession(u"Tervalis");
        ASSERT_EQ(EnableTraceEx2(session, &kProvider, kProviderControlEnable, c.enabledLevel, c.matchAny, c.matchAll,
                                 0, nullptr),
                  0u);
        // PublishEvent answers how many sessions took the event; with one session running that is
        // 1 or 0.
        EXPECT_EQ(PublishEvent(Event(kProvider, 1, c.level, c.keywords)), c.delivered ? 1u : 0u) << c.what;
    }
    // The session of the last row is still running here, so the 0 is due to the provider, not to a
    // missing session.
    EXPECT_EQ(PublishEvent(Event(kOther, 1)), 0u) << "a provider the session did not enable";
}

TEST_F(TraceBusTest, ConsumerReceivesOnItsThreadUntilTheSessionStops)
{
    // The consumer is opened before its session exists, but its processing starts after
    // StartTrace, since ProcessTrace would otherwise answer kTraceInstanceNotFound.
    RecordingConsumer consumer(u"Tervalis");
    ASSERT_NE(consumer.Handle(), kInvalidTraceHandle);
    const TraceHandle session = StartSession(u"Tervalis");
    ASSERT_EQ(EnableTraceEx2(session, &kProvider, kProviderControlEnable, 4, 0, 0, 0, nullptr), 0u);
    consumer.StartProcessing();
    TraceEvent event = Event(kProvider, 3008);
    event.header.ProcessId = 4242;
    event.userData = {1, 2, 3};
    ASSERT_EQ(PublishEvent(event), 1u);
    // Delivery happens on the consumer's thread, so the test has to wait for the event; a
    // successful publish does not mean that it has arrived.
    const auto received = consumer.WaitFor(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].header.ProcessId, 4242u);
    EXPECT_EQ(received[0].header.EventDescriptor.Id, 3008);
    EXPECT_EQ(received[0].header.ProviderId, kProvider);
    EXPECT_EQ(received[0].userData, (std::vector<std::uint8_t>{1, 2, 3}));

    auto properties = SessionProperties();
    EXPECT_EQ(ControlTrace(session, u"Tervalis", &properties, kTraceControlStop), 0u);
    // Stopping the session is enough to end ProcessTrace with success; the consumer need not be
    // closed first.
    EXPECT_EQ(consumer.JoinProcessing(), 0u);
    // No session is left to take the event, and the next line shows that the consumer got nothing
    // more.
    EXPECT_EQ(PublishEvent(event), 0u);
    EXPECT_EQ(consumer.Events().size(), 1u);
}

TEST_F(TraceBusTest, ClosingAConsumerWhileProcessingAnswers7007AndEndsTheProcessing)
{
    RecordingConsumer consumer(u"Tervalis");
    const TraceHandle session = StartSession(u"Tervalis");
    ASSERT_EQ(EnableTraceEx2(session, &kProvider, kProviderControlEnable, 4, 0, 0, 0, nullptr), 0u);
    consumer.StartProcessing();
    ASSERT_EQ(PublishEvent(Event(kProvider, 1)), 1u);
    // Without this wait CloseTrace could run before the thread has entered ProcessTrace, and would
    // then answer 0 instead of kTraceClosePending.
    consumer.WaitFor(1);  // processing has begun
    EXPECT_EQ(OpenConsumerCount(), 1u);
    EXPECT_EQ(CloseTrace(consumer.Handle()), kTraceClosePending);
    // A consumer stops counting as open at the close itself, before its processing thread has been
    // joined.
    EXPECT_EQ(OpenConsumerCount(), 0u);
    EXPECT_EQ(consumer.JoinProcessing(), 0u);
    // The count is of sessions, not consumers, so it stays 1 with nobody listening.
    EXPECT_EQ(PublishEvent(Event(kProvider, 2)), 1u) << "the session still runs";
    EXPECT_EQ(consumer.Events().size(), 1u);
    EXPECT_EQ(ProcessTrace(nullptr, 1, nullptr, nullptr), kTraceInvalidHandle);
}

class TraceDataHelperTest : public ::testing::Test {
protected:
    // Turns an event line into the record the Tdh calls take. The record points into event_ and
    // owns nothing, so a second call to Record, or any change to event_, invalidates the records
    // made before.
    EventRecord Record(const std::string& line)
    {
        std::string reason;
        EXPECT_TRUE(ParseTraceEventLine(line, event_, reason)) << reason;
        EventRecord record;
        record.EventHeader = event_.header;
        record.UserData = event_.userData.data();
        record.UserDataLength = static_cast<std::uint16_t>(event_.userData.size());
        record.Description = event_.description.get();
        return record;
    }

    // Reads a property in the two steps the API asks for: its size, then its bytes into a buffer
    // of exactly that size. The descriptors form a path from the outer structure to the member.
    // The first failing status is returned, and when the size query fails, bytes keeps its former
    // content.
    std::uint32_t Property(const EventRecord& record, std::vector<PropertyDataDescriptor> descriptors,
                           std::vector<std::uint8_t>& bytes)
    {
        std::uint32_t size = 0;
        const auto count = static_cast<std::uint32_t>(descriptors.size());
        if (const auto status = TdhGetPropertySize(&record, 0, nullptr, count, descriptors.data(), &size); status != 0)
            return status;
        bytes.assign(size, 0);
        return TdhGetProperty(&record, 0, nullptr, count, descriptors.data(), size, bytes.data());
    }

    TraceEvent event_;
};

TEST_F(TraceDataHelperTest, EventInformationDescribesEveryPropertyAfterAnInsufficientBufferAnswer)
{
    const EventRecord record = Record(
        R"({"provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D","event":10,"properties":[)"
        R"({"name":"PID","in":8,"value":77},{"name":"conn","members":[{"name":"dport","in":6,"out":22,"value":443}]},)"
        R"({"name":"list","in":6,"count":2,"value":[1,2]}]})");
    // Called with no buffer and size 0, the function fails but writes the size it needs, which the
    // later calls use.
    std::uint32_t size = 0;
    ASSERT_EQ(TdhGetEventInformation(&record, 0, nullptr, nullptr, &size), kTraceInsufficientBuffer);
    // Elements of 64 bits give the structure its alignment. The + 1 makes up for the division
    // rounding down: 100 bytes need 13 elements, 104 bytes.
    std::vector<std::uint64_t> storage(size / 8 + 1);
    auto* info = reinterpret_cast<TraceEventInfo*>(storage.data());
    // One byte too few must be refused as well, and the size needed is written back over
    // shortSize.
    std::uint32_t shortSize = size - 1;
    EXPECT_EQ(TdhGetEventInformation(&record, 0, nullptr, info, &shortSize), kTraceInsufficientBuffer);
    EXPECT_EQ(shortSize, size);
    ASSERT_EQ(TdhGetEventInformation(&record, 0, nullptr, info, &size), 0u);
    EXPECT_EQ(info->DecodingSource, 0u);
    EXPECT_EQ(info->TopLevelPropertyCount, 3u);
    // Three properties at the top and one member inside "conn" make four. Members come after the
    // top-level entries, so "dport" has index 3, where the StructStartIndex of "conn" points.
    ASSERT_EQ(info->PropertyCount, 4u);
    const EventPropertyInfo* properties = EventPropertyInfoArray(*info);
    // NameOffset counts bytes from the start of info, not characters and not from the property
    // array; the name there is UTF-16 ending in a null.
    const auto name = [&](std::size_t i) {
        return std::u16string(reinterpret_cast<const char16_t*>(reinterpret_cast<const std::byte*>(info) +
                                                                 properties[i].NameOffset));
    };
    EXPECT_EQ(name(0), u"PID");
    EXPECT_EQ(properties[0].nonStructType.InType, kInTypeUInt32);
    EXPECT_EQ(name(1), u"conn");
    // A structure is marked by its flag, and then structType is the part that applies, not
    // nonStructType.
    EXPECT_EQ(properties[1].Flags, kPropertyStruct);
    EXPECT_EQ(properties[1].structType.StructStartIndex, 3);
    EXPECT_EQ(properties[1].structType.NumOfStructMembers, 1);
    EXPECT_EQ(properties[2].count, 2);
    EXPECT_EQ(name(3), u"dport");
    EXPECT_EQ(properties[3].nonStructType.OutType, kOutTypePort);
}

TEST_F(TraceDataHelperTest, PropertiesAreFoundByNameAndPortsArriveInNetworkOrder)
{
    // Numbers may be given as text: "0x4d" is 77. "dport" and "size" have the same type and the
    // value 443 but differ in the out type, which decides the byte order.
    const EventRecord record = Record(
        R"({"provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D","event":10,"properties":[)"
        R"({"name":"PID","in":8,"value":"0x4d"},{"name":"daddr","in":8,"out":20,"value":"10.0.0.5"},)"
        R"({"name":"conn","members":[{"name":"dport","in":6,"out":22,"value":443}]},{"name":"size","in":6,"value":443},)"
        R"({"name":"QueryName","in":1,"value":"ab"}]})");
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(Property(record, {{u"PID", 0}}, bytes), 0u);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x4d, 0, 0, 0}));
    ASSERT_EQ(Property(record, {{u"daddr", 0}}, bytes), 0u);
    // An address keeps the order in which it is written, first octet first.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{10, 0, 0, 5}));
    ASSERT_EQ(Property(record, {{u"conn", 0}, {u"dport", 0}}, bytes), 0u);
    // 443 is 0x01BB. With the port out type the high byte comes first, as on the network; the
    // plain number "size" below comes low byte first, BB 01.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x01, 0xBB}));
    ASSERT_EQ(Property(record, {{u"size", 0}}, bytes), 0u);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xBB, 0x01}));
    ASSERT_EQ(Property(record, {{u"QueryName", 0}}, bytes), 0u);
    // A string property is UTF-16, low byte first, and its size includes the terminating null: 2 *
    // (2 + 1) = 6 bytes.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'a', 0, 'b', 0, 0, 0}));

    EXPECT_EQ(Property(record, {{u"dport", 0}}, bytes), kTraceNotFound) << "a member is found only through its parent";
    // A path can't lead through "PID", which is a plain value without members.
    EXPECT_EQ(Property(record, {{u"PID", 0}, {u"dport", 0}}, bytes), kTraceNotFound);
    EXPECT_EQ(Property(record, {{u"conn", 0}}, bytes), kTraceNotFound) << "a structure has no bytes of its own";
    // An empty path is an error of the caller, unlike a name that does not exist.
    EXPECT_EQ(Property(record, {}, bytes), kTraceInvalidParameter);
    std::uint8_t small[1];
    PropertyDataDescriptor pid{u"PID", 0};
    // The value takes 4 bytes and the buffer has 1; this calls TdhGetProperty directly because
    // Property would first ask for the right size.
    EXPECT_EQ(TdhGetProperty(&record, 0, nullptr, 1, &pid, 1, small), kTraceInsufficientBuffer);

    EventRecord shortened = record;
    // The data now ends after 2 of PID's 4 bytes. The description still lists the property, so the
    // answer differs from that for an unknown name.
    shortened.UserDataLength = 2;
    EXPECT_EQ(Property(shortened, {{u"PID", 0}}, bytes), kTraceFileNotFound);
    EventRecord undescribed = record;
    // Without a description there are no names to look up, although the data bytes are still
    // there.
    undescribed.Description = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(TdhGetEventInformation(&undescribed, 0, nullptr, nullptr, &size), kTraceNotFound);
    EXPECT_EQ(Property(undescribed, {{u"PID", 0}}, bytes), kTraceNotFound);
}

TEST(TraceEventLineTest, ReadsStringOnlyEventsAndRefusesMalformedLinesWithTheirReason)
{
    TraceEvent event;
    std::string reason;
    // Numbers may stand in the line as JSON numbers or as text, decimal or hexadecimal: "0x10" is
    // event 16. "text" makes a string-only event, whose data is the text in UTF-16 with its
    // terminating null.
    ASSERT_TRUE(ParseTraceEventLine(R"({"provider":"{1C95126E-7EEA-49A9-A3FE-A378B03DDB4D}","event":"0x10",)"
                                    R"("pid":"42","keywords":"0x8000000000000000","text":"hi","decoding":1})",
                                    event, reason))
        << reason;
    EXPECT_EQ(event.header.Flags, kEventHeaderFlagStringOnly);
    EXPECT_EQ(event.header.EventDescriptor.Id, 16);
    EXPECT_EQ(event.header.ProcessId, 42u);
    EXPECT_EQ(event.header.EventDescriptor.Keyword, 0x8000000000000000ull);
    EXPECT_EQ(event.description->decodingSource, 1u);
    EXPECT_EQ(event.userData, (std::vector<std::uint8_t>{'h', 0, 'i', 0, 0, 0}));

    // The valid start shared by the bad lines below, so that each fails for its own reason and not
    // for a missing provider.
    const std::string guid = R"("provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D")";
    // Lines paired with the exact reason expected. Several sit just past a limit: 65536 for a
    // 16-bit value, 256 for an octet, one value where "count" says 2.
    std::vector<std::pair<std::string, std::string>> bad = {
        {"not json", "not a JSON object"},
        {"[1]", "not a JSON object"},
        {R"({"event":1})", "\"provider\" is missing"},
        {R"({"provider":"x","event":1})", "\"provider\" is not a GUID"},
        {"{" + guid + "}", "\"event\" is missing"},
        {"{" + guid + R"(,"event":70000})", "\"event\" is out of range"},
        {"{" + guid + R"(,"event":"12a"})", "\"event\" is not a number: 12a"},
        {"{" + guid + R"(,"event":-1})", "\"event\" is not a number"},
        {"{" + guid + R"(,"event":1,"colour":1})", "unknown key \"colour\""},
        {"{" + guid + R"(,"event":1,"properties":[{"in":1,"value":"a"}]})", "a property has no \"name\""},
        {"{" + guid + R"(,"event":1,"properties":[{"name":"a","value":"a"}]})", "property \"a\" has no \"in\""},
        {"{" + guid + R"(,"event":1,"properties":[{"name":"a","in":6}]})", "property \"a\" has no \"value\""},
        {"{" + guid + R"(,"event":1,"properties":[{"name":"a","in":6,"value":65536}]})", "\"value\" is out of range"},
        {"{" + guid + R"(,"event":1,"properties":[{"name":"a","in":8,"out":20,"value":"10.0.0.256"}]})",
         "\"value\" is not an IPv4 address: 10.0.0.256"},
        {"{" + guid + R"(,"event":1,"properties":[{"name":"a","in":14,"bytes":"0g"}]})",
         "\"bytes\" is not a hexadecimal text"},
        {"{" + guid + R"(,"event":1,"properties":[{"name":"a","in":6,"count":2,"value":[1]}]})",
         "\"value\" of an array must hold \"count\" values"},
        {"{" + guid + R"(,"event":1,"text":"a","properties":[]})", "a string-only event has no \"properties\""},
    };
    std::string nested = R"({"name":"n","in":8,"value":1})";
    // Each round wraps the previous text in one more structure. The innermost entry is a plain
    // value and does not count, so 8 rounds give exactly the 8 levels allowed.
    for (int i = 0; i < 8; ++i) nested = R"({"name":"s","members":[)" + nested + "]}";
    EXPECT_TRUE(ParseTraceEventLine("{" + guid + R"(,"event":1,"properties":[)" + nested + "]}", event, reason))
        << "8 levels of structures";
    // The ninth level, one beyond the limit; it joins the bad lines with its own reason.
    nested = R"({"name":"s","members":[)" + nested + "]}";
    bad.emplace_back("{" + guid + R"(,"event":1,"properties":[)" + nested + "]}", "structures nest deeper than 8");
    for (const auto& [line, expected] : bad) {
        // Cleared so that a reason left over from the previous line can't pass for this one's.
        reason.clear();
        EXPECT_FALSE(ParseTraceEventLine(line, event, reason)) << line;
        EXPECT_EQ(reason, expected) << line;
    }
}

TEST(TraceBindingTest, FindsTheFourCallsInTheirLibrariesUnlessMadeUnavailable)
{
    // Availability is switched for the whole process, so the test begins from the state where
    // everything can be found.
    ResetTraceBinding();
    // Library names match without regard to case: "TDH" is found here, and switching off
    // "advapi32" further down also hides "Advapi32".
    const TraceLibrary advapi = LoadTraceLibrary(u"Advapi32");
    const TraceLibrary tdh = LoadTraceLibrary(u"TDH");
    ASSERT_NE(advapi, nullptr);
    ASSERT_NE(tdh, nullptr);
    EXPECT_EQ(FindTraceFunction(advapi, "EnableTraceEx2"), reinterpret_cast<void*>(&EnableTraceEx2));
    EXPECT_EQ(FindTraceFunction(tdh, "TdhGetProperty"), reinterpret_cast<void*>(&TdhGetProperty));
    // The function exists, but in the other library; a lookup searches the library it is given and
    // no other.
    EXPECT_EQ(FindTraceFunction(advapi, "TdhGetProperty"), nullptr);
    EXPECT_EQ(GetLastError(), 127u);
    // The last error tells the two failures apart: 126 for a library that can't be loaded, 127 for
    // a function that is not in it.
    EXPECT_EQ(LoadTraceLibrary(u"kernel32"), nullptr);
    EXPECT_EQ(GetLastError(), 126u);

    SetTraceLibraryAvailable(u"advapi32", false);
    EXPECT_EQ(LoadTraceLibrary(u"Advapi32"), nullptr);
    // Switching one library off leaves the others available.
    EXPECT_NE(LoadTraceLibrary(u"Sechost"), nullptr);
    SetTraceFunctionAvailable("TdhGetPropertySize", false);
    // The handle was obtained before the function was switched off, so availability is checked at
    // each lookup, not when the library is loaded. The same handle finds the function again after
    // the reset.
    EXPECT_EQ(FindTraceFunction(tdh, "TdhGetPropertySize"), nullptr);
    ResetTraceBinding();
    EXPECT_NE(LoadTraceLibrary(u"Advapi32"), nullptr);
    EXPECT_NE(FindTraceFunction(tdh, "TdhGetPropertySize"), nullptr);
}

}  // namespace
}  // namespace Morvane::Platform::Trace::TraceBusTests
