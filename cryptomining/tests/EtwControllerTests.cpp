/*
 * Drives the controller through its whole life against an in-process trace bus, with recording
 * providers in place of the decoding ones. Constructing the controller loads the trace functions
 * into process-wide entries, Start opens a consumer, starts the named session and enables the DNS
 * and IP providers, and published events then reach the recorders on a consumer thread. The tests
 * read results from three places: the captured log, the recorded events and the state of the bus.
 * Since delivery is asynchronous, they wait for an event or a log line before they judge it.
 * Refusals set on the bus or binding make single steps fail, to show what gets undone.
 */
#include "cryptomining/providers/windows/EtwApi.h"
#include "cryptomining/providers/windows/EtwController.h"
#include "cryptomining/providers/windows/testing/RecordingEtwProvider.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {
namespace {

namespace Trace = Platform::Trace;
using Testing::RecordingEtwProvider;

const Trace::TraceGuid kSessionGuid = *Trace::ParseTraceGuid("C051BAC7-CD96-49E2-9637-A72E723BDFA1");
const Trace::TraceGuid kDnsGuid = *Trace::ParseTraceGuid("1C95126E-7EEA-49A9-A3FE-A378B03DDB4D");
const Trace::TraceGuid kIpGuid = *Trace::ParseTraceGuid("7DD42A49-5329-4832-8DFD-43D979153A88");

// The numbers are clock kind 0, buffer size 4, minimum buffers 2 and flush timer 1, as the
// properties test reads them back.
std::unique_ptr<EtwSessionConfig> TervalisConfig()
{
    return std::make_unique<EtwSessionConfig>(L"Tervalis", kSessionGuid, 0, 4, 2, 1);
}

Trace::TraceEvent Event(const Trace::TraceGuid& provider, std::uint16_t id)
{
    Trace::TraceEvent event;
    event.header.ProviderId = provider;
    event.header.EventDescriptor.Id = id;
    event.header.EventDescriptor.Level = 4;
    return event;
}

class EtwControllerTest : public ::testing::Test {
protected:
    // Bus and binding are process-wide, so a refusal or a hidden library set by one test would
    // otherwise carry over into the next.
    void SetUp() override
    {
        Trace::ResetTraceBus();
        Trace::ResetTraceBinding();
    }
    void TearDown() override
    {
        // The controller goes first, because its destructor still works with the session and the
        // binding that the next two calls wipe.
        controller_.reset();
        Trace::ResetTraceBus();
        Trace::ResetTraceBinding();
    }

    void Construct()
    {
        auto dns = std::make_unique<RecordingEtwProvider>(L"DNS provider", kDnsGuid);
        auto ip = std::make_unique<RecordingEtwProvider>(L"IP provider", kIpGuid);
        // The raw pointers are taken before the move, since the controller owns the recorders
        // afterwards. They are valid only as long as that controller lives.
        dns_ = dns.get();
        ip_ = ip.get();
        controller_ = std::make_unique<EtwController>(TervalisConfig(), std::move(dns), std::move(ip));
    }

    // The consumer thread says it has started from the thread itself, a moment after Start.
    bool WaitForTheTraceThread() const
    {
        // The deadline turns a thread that never reports into a false result after ten seconds
        // instead of a hanging test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!log_.Contains("ETW consumer trace thread started.")) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    Morvane::Testing::ScopedLogCapture log_;
    RecordingEtwProvider* dns_ = nullptr;
    RecordingEtwProvider* ip_ = nullptr;
    std::unique_ptr<EtwController> controller_;
};

TEST(EtwSessionConfigTest, BuildsThePropertiesBlockOfTheSession)
{
    EtwSessionConfig config(L"Tervalis", kSessionGuid, 0, 4, 2, 1);
    // There is no block until BuildProperties has run, so callers must build before they read.
    EXPECT_EQ(config.Properties(), nullptr);
    ASSERT_EQ(config.BuildProperties(), 0u);
    // 138 is the 120 bytes of the structure plus 18 for the name: "Tervalis" has 8 letters, and
    // with the terminator that makes 9 UTF-16 units of 2 bytes.
    ASSERT_EQ(config.PropertiesSize(), 138u);
    const Trace::EventTraceProperties& properties = *config.Properties();
    EXPECT_EQ(properties.Wnode.BufferSize, 138u);
    EXPECT_EQ(properties.Wnode.Guid, kSessionGuid);
    EXPECT_EQ(properties.Wnode.Flags, 0x20000u);
    EXPECT_EQ(properties.Wnode.ClientContext, 1u);
    EXPECT_EQ(properties.LogFileMode, 0x100u);
    EXPECT_EQ(properties.FlushTimer, 1u);
    EXPECT_EQ(properties.BufferSize, 4u);
    EXPECT_EQ(properties.MinimumBuffers, 2u);
    EXPECT_EQ(properties.MaximumBuffers, 22u);
    EXPECT_EQ(properties.LoggerNameOffset, 120u);
    EXPECT_EQ(properties.LogFileNameOffset, 0u);
    // The block only reserves room for the name behind the structure. On Windows, StartTrace
    // itself writes the session name at LoggerNameOffset.
    const auto* name = reinterpret_cast<const std::uint8_t*>(&properties) + 120;
    EXPECT_EQ(std::count(name, name + 18, 0), 18) << "the name is not copied into the block";

    // Kinds 0, 1 and 2 map to clock types 1, 2 and 3. Values outside that range, here 3 and -1,
    // fall back to type 1.
    for (const auto& [kind, type] : {std::pair{0, 1u}, {1, 2u}, {2, 3u}, {3, 1u}, {-1, 1u}})
        EXPECT_EQ(EtwSessionConfig(L"x", kSessionGuid, kind, 4, 2, 1).ClockType(), type) << kind;
}

TEST_F(EtwControllerTest, AMissingLibraryOrFunctionLeavesNoBindingAndStartFails)
{
    struct Case {
        std::vector<std::u16string> missingLibraries;
        const char* missingFunction;
        const char* line;
    };
    // The first case hides both libraries because Sechost stands in for Advapi32, so hiding one
    // alone would not fail. The leading space in two of the lines is part of the logged text and
    // matters to the exact comparison.
    const Case cases[] = {
        {{u"Advapi32", u"Sechost"}, nullptr, " Failed to load Event Trace API library."},
        {{u"Tdh"}, nullptr, " Failed to load Event Trace Data Helper API library."},
        {{}, "EnableTraceEx2", "Failed to load required ETW function: EnableTraceEx2"},
        {{}, "TdhGetEventInformation", "Failed to load required ETW function: TdhGetEventInformation"},
        {{}, "TdhGetPropertySize", "Failed to load required ETW function: TdhGetPropertySize"},
        {{}, "TdhGetProperty", "Failed to load required ETW function: TdhGetProperty"},
    };
    for (const Case& c : cases) {
        Trace::ResetTraceBinding();
        for (const auto& library : c.missingLibraries) Trace::SetTraceLibraryAvailable(library, false);
        if (c.missingFunction != nullptr) Trace::SetTraceFunctionAvailable(c.missingFunction, false);
        log_.Clear();
        Construct();
        const std::vector<std::string> expected = {c.line,
                                                   "Failed to start event trace session. Not supported on this platform."};
        EXPECT_EQ(log_.Messages(), expected) << c.line;
        EXPECT_FALSE(HasEtwApi());
        // Loading is all or nothing: with only TdhGetEventInformation missing, TdhGetProperty
        // could be found, yet its entry must be null as well.
        EXPECT_EQ(TdhGetPropertyEntry.load(), nullptr);
        log_.Clear();
        // Construction does not throw when loading fails. The failure shows up again here, where
        // Start refuses before it touches the bus.
        EXPECT_FALSE(controller_->Start());
        EXPECT_EQ(log_.Messages(),
                  std::vector<std::string>{"Failed to start tracing. Required ETW Functions were not loaded."});
        EXPECT_FALSE(Trace::IsSessionRunning(u"Tervalis"));
        // Without this reset, the assignment in Construct would build the next controller first
        // and destroy the old one afterwards, so the old destructor would release the binding
        // after the new one had loaded its own.
        controller_.reset();
    }
}

TEST_F(EtwControllerTest, TheTraceLibraryFallsBackToSechost)
{
    Trace::SetTraceLibraryAvailable(u"Advapi32", false);
    Construct();
    EXPECT_TRUE(log_.Messages().empty());
    EXPECT_TRUE(HasEtwApi());
    controller_.reset();
    EXPECT_FALSE(HasEtwApi()) << "the destructor releases the binding";
    EXPECT_EQ(EnableTraceEx2Entry.load(), nullptr);
}

TEST_F(EtwControllerTest, StartRunsTheSessionAndStopEndsItWithItsThread)
{
    Construct();
    ASSERT_TRUE(controller_->Start());
    // Being the first line of all, this shows that the consumer is opened before the session
    // starts. The loop below checks only that its lines are present, not their order.
    EXPECT_EQ(log_.Messages().front(), "Successfully started consumer trace.");
    for (const char* line : {"Successfully started trace session.", "Successfully enabled DNS provider.",
                             "Successfully enabled IP provider.", "Successfully started ETW providers.",
                             "Event trace session is running."})
        EXPECT_TRUE(log_.Contains(line)) << line;
    EXPECT_TRUE(Trace::IsSessionRunning(u"Tervalis"));
    // The thread logs its start line at a time of its own. Without this wait the line could arrive
    // after the Clear below and break the exact comparison of the second Start.
    ASSERT_TRUE(WaitForTheTraceThread());

    log_.Clear();
    EXPECT_TRUE(controller_->Start());
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{"Event trace session is already running."});

    // PublishEvent returns how many consumers took the event: 1 while the session runs, 0 after
    // Stop. Each event must then turn up only at the recorder of its own provider GUID.
    EXPECT_EQ(Trace::PublishEvent(Event(kDnsGuid, 3008)), 1u);
    EXPECT_EQ(Trace::PublishEvent(Event(kIpGuid, 10)), 1u);
    EXPECT_EQ(dns_->WaitFor(1).size(), 1u);
    EXPECT_EQ(ip_->WaitFor(1).size(), 1u);
    EXPECT_EQ(dns_->Events()[0].EventDescriptor.Id, 3008);
    EXPECT_EQ(ip_->Events()[0].EventDescriptor.Id, 10);

    log_.Clear();
    controller_->Stop();
    EXPECT_FALSE(Trace::IsSessionRunning(u"Tervalis"));
    // No wait is needed here. The thread writes this line itself, so finding it right after Stop
    // returns means the thread had ended by then.
    EXPECT_TRUE(log_.Contains("ETW consumer trace thread stopped.")) << "Stop joined the thread";
    EXPECT_EQ(log_.Messages().back(), "Event trace session has stopped.");
    EXPECT_FALSE(log_.ContainsSubstring("Failed"));
    EXPECT_EQ(Trace::PublishEvent(Event(kDnsGuid, 3008)), 0u);
    EXPECT_EQ(dns_->Events().size(), 1u);

    ASSERT_TRUE(controller_->Start()) << "a stopped controller starts again";
    EXPECT_EQ(Trace::PublishEvent(Event(kDnsGuid, 3009)), 1u);
    // The recorder keeps its events across the restart, so the expected 2 are 3008 from the first
    // run and 3009 from the second.
    EXPECT_EQ(dns_->WaitFor(2).size(), 2u);
}

TEST_F(EtwControllerTest, ASessionOfTheSameNameIsStoppedAndStartedAgain)
{
    // This session is started past the controller, which never sees the handle and so can find the
    // session only by its name.
    Trace::TraceHandle leftOver = 0;
    Trace::EventTraceProperties properties;
    ASSERT_EQ(Trace::StartTrace(&leftOver, u"Tervalis", &properties), 0u);
    Construct();
    ASSERT_TRUE(controller_->Start());
    EXPECT_EQ(log_.SeverityOf("Trace session already exists. Attempting to restart trace session."),
              static_cast<int>(Dravik::Logging::Severity::Warning));
    EXPECT_TRUE(log_.Contains("Successfully started trace session."));
    EXPECT_EQ(Trace::PublishEvent(Event(kIpGuid, 10)), 1u);
    EXPECT_EQ(ip_->WaitFor(1).size(), 1u);
}

TEST_F(EtwControllerTest, ARefusedSecondProviderStopsTheSessionAndStartsNoThread)
{
    // The refusal applies to the IP provider alone. DNS is enabled before it, so Start has a
    // session, a consumer and one enabled provider to undo.
    Trace::SetEnableRefusal(kIpGuid, Trace::kTraceAccessDenied);
    Construct();
    EXPECT_FALSE(controller_->Start());
    const auto messages = log_.Messages();
    // Only the last three lines count, because the success lines of the earlier steps come before
    // them. They run from the specific cause through the error code to the step that gave up.
    const std::vector<std::string> tail(messages.end() - 3, messages.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Failed to enable IP provider due to insufficient privileges.",
                                              "Failed to enable IP provider. Error: 5",
                                              "Failed to start ETW providers."}));
    EXPECT_FALSE(log_.ContainsSubstring("Failed to disable"));
    EXPECT_FALSE(log_.Contains("ETW consumer trace thread started."));
    EXPECT_FALSE(Trace::IsSessionRunning(u"Tervalis"));
    EXPECT_EQ(Trace::OpenConsumerCount(), 0u) << "the consumer was closed";

    // The same controller tries again, which shows that a failed Start leaves it usable. The new
    // refusal code changes both the cause line and the number.
    Trace::SetEnableRefusal(kIpGuid, Trace::kTraceNoSystemResources);
    log_.Clear();
    EXPECT_FALSE(controller_->Start());
    EXPECT_TRUE(log_.Contains("Failed to enable IP provider due to exceeding max number of trace sessions."));
    EXPECT_TRUE(log_.Contains("Failed to enable IP provider. Error: 1450"));
}

TEST_F(EtwControllerTest, FailuresToOpenOrStartAreLoggedWithTheirCode)
{
    Construct();
    Trace::SetOpenRefusal(Trace::kTraceAccessDenied);
    EXPECT_FALSE(controller_->Start());
    // The list is exact: a refused open ends Start before any attempt at the session, which would
    // have logged a line of its own.
    EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"Failed to open ETW trace due to insufficient privileges",
                                                         "Failed to start consumer trace. Error: 5"}));
    // Lifting the open refusal lets the second attempt get as far as starting the session. The
    // consumer is open by then, so the count of 0 below proves it was closed again.
    Trace::SetOpenRefusal(0);
    Trace::SetStartRefusal(Trace::kTraceAccessDenied);
    log_.Clear();
    EXPECT_FALSE(controller_->Start());
    EXPECT_TRUE(log_.Contains("Failed to start trace session. Error: 5"));
    EXPECT_EQ(Trace::OpenConsumerCount(), 0u);
}

TEST_F(EtwControllerTest, StopOfAControllerNeverStartedLogsNothing)
{
    Construct();
    // Clearing after construction leaves only what Stop and the destructor would log.
    log_.Clear();
    controller_->Stop();
    controller_.reset();
    EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(EtwControllerTest, AClosePendingDuringStopIsNoError)
{
    Construct();
    // The recorder blocks inside the handling of event 1, which keeps the consumer thread busy
    // until Release.
    dns_->HoldOn(1);
    ASSERT_TRUE(controller_->Start());
    ASSERT_EQ(Trace::PublishEvent(Event(kDnsGuid, 1)), 1u);
    ASSERT_TRUE(dns_->WaitHeld());
    EXPECT_EQ(Trace::UndeliveredEventCount(), 1u) << "the event inside the provider";
    ASSERT_EQ(Trace::PublishEvent(Event(kDnsGuid, 2)), 1u);
    EXPECT_EQ(Trace::UndeliveredEventCount(), 2u);
    log_.Clear();
    // Stop joins the consumer thread, which cannot finish before Release. Called on the test's own
    // thread, it would wait forever.
    std::thread stopper([this] { controller_->Stop(); });
    // The consumer is closed while its thread is still inside the provider: the bus answers 7007.
    while (Trace::OpenConsumerCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The release comes only once the consumer is closed, so the close is sure to have met a busy
    // thread. Event 1 then completes and event 2 is dropped, taking the count from 2 to 0.
    dns_->Release();
    stopper.join();
    EXPECT_EQ(Trace::UndeliveredEventCount(), 0u) << "the closed consumer dropped what it had not delivered";
    EXPECT_FALSE(log_.ContainsSubstring("Failed"));
    EXPECT_TRUE(log_.Contains("Event trace session has stopped."));
}

TEST_F(EtwControllerTest, AProviderThatThrowsDoesNotStopTheNextEvent)
{
    Construct();
    dns_->ThrowOn(1);
    ASSERT_TRUE(controller_->Start());
    ASSERT_EQ(Trace::PublishEvent(Event(kDnsGuid, 1)), 1u);
    ASSERT_EQ(Trace::PublishEvent(Event(kDnsGuid, 2)), 1u);
    // Both events are counted, so the recorder notes event 1 before it throws. The exception is
    // caught for each event on the consumer thread, which then goes on to event 2.
    EXPECT_EQ(dns_->WaitFor(2).size(), 2u);
    controller_->Stop();
    EXPECT_TRUE(log_.Contains("Failed to handle ETW event of DNS provider. Event ID: 1, Error: provider failure"));
}

}  // namespace
}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
