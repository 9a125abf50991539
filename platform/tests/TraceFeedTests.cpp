/*
 * Runs the trace feed command against a bus server started inside the test and checks what a
 * session's consumer receives, which exit status and message each failure gives, and that the
 * built program ends with the library's usage status. Delivery depends on order: the server starts
 * first, then the session, then its providers are enabled and the consumer begins processing, and
 * only then is the file fed. The fixture resets the bus before and after each test, so sessions do
 * not carry over.
 */
#include "TraceTestSupport.h"

#include "platform/tools/trace_feed/TraceFeedCommand.h"
#include "platform/trace/TraceBus.h"
#include "platform/trace/TraceBusServer.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace Morvane::Platform::Tools {
namespace {

using namespace Morvane::Platform::Trace;

// Both parses are dereferenced unchecked during static initialisation, so the text must stay a
// well-formed GUID. The JSON lines below repeat the same GUIDs and have to change with them.
const TraceGuid kDnsClient = *ParseTraceGuid("1C95126E-7EEA-49A9-A3FE-A378B03DDB4D");
const TraceGuid kKernelNetwork = *ParseTraceGuid("7DD42A49-5329-4832-8DFD-43D979153A88");

struct FeedRun {
    int exitCode;
    std::string out;
    std::string err;
};

class TraceFeedTest : public ::testing::Test {
protected:
    void SetUp() override { ResetTraceBus(); }
    void TearDown() override { ResetTraceBus(); }

    // Each call writes the same events.jsonl and replaces its text, so feed one file before making
    // the next.
    std::string File(const std::string& text)
    {
        const auto path = root_.Path() / "events.jsonl";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the command opens the path.
        std::ofstream(path) << text;
        return path.string();
    }

    static FeedRun Feed(const std::vector<std::string>& arguments)
    {
        std::ostringstream out;
        std::ostringstream err;
        const int code = RunTraceFeed(arguments, out, err);
        return {code, out.str(), err.str()};
    }

    Morvane::Testing::ScopedMachineRoot root_;
};

TEST_F(TraceFeedTest, PublishesTheEventsOfAFileToTheSessionDecodedAsTheFileSays)
{
    TraceBusServer server;
    ASSERT_EQ(server.Start(), 0u);
    Testing::RecordingConsumer consumer(u"Tervalis");
    TraceHandle session = 0;
    auto properties = Testing::SessionProperties();
    ASSERT_EQ(StartTrace(&session, u"Tervalis", &properties), 0u);
    // The enabled level and keyword mask equal those of the first event in the file. The second
    // provider is enabled with mask 0, and its event names neither level nor keywords.
    ASSERT_EQ(EnableTraceEx2(session, &kDnsClient, kProviderControlEnable, 4, 0x8000000000000000, 0, 0, nullptr), 0u);
    ASSERT_EQ(EnableTraceEx2(session, &kKernelNetwork, kProviderControlEnable, 4, 0, 0, 0, nullptr), 0u);
    consumer.StartProcessing();

    // The comment line and the blank line must not count as events. The GUID appears bare and in
    // braces, and the pid as a number and as text, so both spellings have to parse.
    const std::string file = File(
        "# a lookup, then a connection\n"
        R"({"provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D","event":3008,"pid":4242,"level":4,"keywords":"0x8000000000000000","properties":[{"name":"QueryName","in":1,"value":"pool.mining.example"}]})"
        "\n\n"
        R"({"provider":"{7DD42A49-5329-4832-8DFD-43D979153A88}","event":10,"pid":"4242","properties":[{"name":"PID","in":8,"value":4242},{"name":"daddr","in":8,"out":20,"value":"10.0.0.5"},{"name":"dport","in":6,"out":22,"value":3333}]})"
        "\n");
    const FeedRun run = Feed({file});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "2 events delivered\n");

    const auto events = consumer.WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].header.ProviderId, kDnsClient);
    EXPECT_EQ(events[0].header.EventDescriptor.Id, 3008);
    EXPECT_EQ(events[0].header.ProcessId, 4242u);
    // Reads up to the first zero character, so this relies on the decoded property including its
    // terminator.
    const std::u16string name(reinterpret_cast<const char16_t*>(events[0].properties.at(u"QueryName").data()));
    EXPECT_EQ(name, u"pool.mining.example");
    EXPECT_EQ(events[1].header.EventDescriptor.Id, 10);
    // Integers arrive little-endian: 4242 is 0x1092, hence 92 10 00 00. The port below is in
    // network order instead: 3333 is 0x0D05, hence 0D 05.
    EXPECT_EQ(events[1].properties.at(u"PID"), (std::vector<std::uint8_t>{0x92, 0x10, 0, 0}));
    EXPECT_EQ(events[1].properties.at(u"daddr"), (std::vector<std::uint8_t>{10, 0, 0, 5}));
    EXPECT_EQ(events[1].properties.at(u"dport"), (std::vector<std::uint8_t>{0x0D, 0x05}));
}

TEST_F(TraceFeedTest, ExitStatusesForUsageMalformedFilesAndNoBus)
{
    EXPECT_EQ(Feed({}).exitCode, 2);
    EXPECT_EQ(Feed({"a", "b"}).exitCode, 2);
    const FeedRun missing = Feed({(root_.Path() / "none.jsonl").string()});
    EXPECT_EQ(missing.exitCode, 1);

    // Checked before any bus is looked for: no bus serves here.
    const std::string malformed = File(
        R"({"provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D","event":1})"
        "\n"
        R"({"provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D"})"
        "\n");
    const FeedRun bad = Feed({malformed});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err, "line 2: \"event\" is missing\n");

    // The same file is fed twice, before and after a server starts, so only the bus can account
    // for the change from status 3 to 1.
    const std::string oneEvent = File(R"({"provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D","event":1})");
    const FeedRun noBus = Feed({oneEvent});
    EXPECT_EQ(noBus.exitCode, 3);
    EXPECT_NE(noBus.err.find("no trace bus answers"), std::string::npos) << noBus.err;

    // A bus without a session that takes the event.
    TraceBusServer server;
    ASSERT_EQ(server.Start(), 0u);
    const FeedRun noSession = Feed({oneEvent});
    EXPECT_EQ(noSession.exitCode, 1);
    EXPECT_EQ(noSession.err,
              "line 1: the trace bus refused the event (4201: no running session takes events of its provider)\n");
    EXPECT_EQ(noSession.out, "0 events delivered\n");
}

TEST_F(TraceFeedTest, TheProgramRunsAsItsLibraryDoes)
{
    const std::string command = std::string(MORVANE_TRACE_FEED_PROGRAM) + " >/dev/null 2>&1";
    // std::system returns a wait status, not the exit code, so it must be unpacked. Without
    // arguments the program must end with the usage status 2.
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace Morvane::Platform::Tools
