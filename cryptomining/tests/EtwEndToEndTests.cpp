/*
 * Runs the engine, the rule manager and the decoding DNS and IP trace providers together, with the
 * trace bus as the only source of events. A JSON line becomes an event on the bus, the
 * controller's consumer thread hands it to a provider, and that provider passes the decoded data
 * to the providers the engine listens to. The engine's own work waits in a manual executor until
 * the test runs it, so reports are made on the test thread. Each test starts a real child process
 * to have a live process id to monitor.
 */
#include "cryptomining/Engine.h"
#include "cryptomining/ProcessCollection.h"
#include "cryptomining/providers/windows/DNSEtwProvider.h"
#include "cryptomining/providers/windows/EtwController.h"
#include "cryptomining/providers/windows/IPEtwProvider.h"
#include "cryptomining/rules/RuleManager.h"
#include "contracts/cryptomining/rules/cfg/CryptominerRules.h"
#include "cryptomining/tests/ProviderSet.h"
#include "cryptomining/tests/RulesDocumentTestSupport.h"

#include "common/async/testing/ManualExecutor.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/LogCapture.h"
#include "platform/trace/TraceBinding.h"
#include "platform/trace/TraceBus.h"
#include "platform/trace/TraceEventLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace Morvane::Dravik::CryptominingProtection::EtwEndToEndTests {
namespace {

namespace Trace = Platform::Trace;
using namespace Providers::Windows;

// A document that does not load is recorded as a test failure here, and the null pointer is still
// returned, since EXPECT does not end the function.
std::shared_ptr<Rules::Cfg::CryptominerRules> Document(const std::string& text)
{
    std::istringstream input(text);
    auto rules = Rules::Cfg::LoadCryptominerRules(input, {});
    EXPECT_TRUE(rules);
    return std::shared_ptr<Rules::Cfg::CryptominerRules>(std::move(rules));
}

// The engine of the service with its DNS and IP trace providers fed through the trace bus.
class EtwEndToEndTest : public ::testing::Test {
protected:
    EtwEndToEndTest()
    {
        Trace::ResetTraceBus();
        Trace::ResetTraceBinding();
        auto collection = std::make_unique<Windows::ProcessCollection>();
        // The engine takes ownership of the collection in the next statement, so the pointer the
        // trace providers need has to be taken now.
        processes_ = collection.get();
        // The engine receives ownership through the owned members, while the plain members of the
        // set still refer to the same objects. The trace providers built below feed those, and so
        // reach the engine.
        engine_ = std::make_unique<Engine>(
            executor_, std::move(collection), std::make_unique<Rules::RuleManager>(), providers_.clock,
            std::move(providers_.ownedCommandLine), std::move(providers_.ownedCpuUsage),
            std::move(providers_.ownedDns), std::move(providers_.ownedIpv4), std::move(providers_.ownedIpv6),
            std::move(providers_.ownedPort), std::move(providers_.ownedTimer), std::move(providers_.ownedVisibility));
        engine_->CryptominerFoundCallback = [this](const ProcessId& pid, const InternalProcessId&,
                                                   const Rules::RuleMetadata& rule,
                                                   Rules::RuleTelemetry&&) { reports_.emplace_back(pid.Value(), rule.ID); };
        controller_ = std::make_unique<EtwController>(
            std::make_unique<EtwSessionConfig>(L"Tervalis",
                                               *Trace::ParseTraceGuid("C051BAC7-CD96-49E2-9637-A72E723BDFA1"), 0, 4, 2, 1),
            std::make_unique<DNSEtwProvider>(*providers_.dns, *processes_),
            std::make_unique<IPEtwProvider>(*providers_.ipv4, *providers_.ipv6, *providers_.port, *processes_));
    }
    ~EtwEndToEndTest() override
    {
        controller_.reset();  // before the engine, whose providers it feeds
        engine_.reset();
        Trace::ResetTraceBus();
    }

    // The order matters: rules and engine come first, then the process, and the trace session
    // last, so no event can arrive before its process is monitored. Each RunPending carries out
    // what the calls before it queued.
    void StartWith(const std::string& document, const ProcessId& monitored)
    {
        engine_->UpdateRules(Document(document));
        engine_->Start();
        executor_.RunPending();
        engine_->MonitorProcess(monitored, InternalProcessId(monitored.Value()));
        executor_.RunPending();
        ASSERT_TRUE(controller_->Start());
    }

    // Publishes the line and lets the consumer thread and then the engine act on it.
    void Publish(const std::string& line)
    {
        Trace::TraceEvent event;
        std::string reason;
        ASSERT_TRUE(Trace::ParseTraceEventLine(line, event, reason)) << reason;
        ASSERT_EQ(Trace::PublishEvent(event), 1u);
        // An event counts as undelivered until its provider has returned, so at 0 the engine's
        // work is already queued for RunPending. The wait is limited to 30000 rounds of a
        // millisecond or more; running out ends the loop without a failure of its own.
        for (int i = 0; i < 30000 && Trace::UndeliveredEventCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        executor_.RunPending();
    }

    // The name goes into the JSON as it is, so it must not contain quotes or backslashes.
    static std::string PoolLookup(std::uint32_t pid, const std::string& name = "pool.mining.example")
    {
        return R"({"provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D","event":3008,"pid":)" + std::to_string(pid) +
               R"(,"level":4,"keywords":"0x8000000000000000","properties":[{"name":"QueryName","in":1,"value":")" +
               name + R"("}]})";
    }
    // The process id appears both in the event header and as the PID property, and the two must
    // agree. Out-type 22 marks dport as a port, which the decoder turns from network into host
    // order: 3333 is 0x0D05 and ends up as the bytes 05 0D.
    static std::string StratumConnection(std::uint32_t pid)
    {
        return R"({"provider":"7DD42A49-5329-4832-8DFD-43D979153A88","event":10,"pid":)" + std::to_string(pid) +
               R"(,"level":4,"keywords":"0x10","properties":[{"name":"PID","in":8,"value":)" + std::to_string(pid) +
               R"(},{"name":"daddr","in":8,"out":20,"value":"10.0.0.5"},{"name":"dport","in":6,"out":22,"value":3333}]})";
    }

    Testing::ProviderSet providers_;
    Async::Testing::ManualExecutor executor_;
    ProcessCollectionInterface* processes_ = nullptr;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<EtwController> controller_;
    // Pairs of process id and rule id in the order reported, filled by the engine's callback.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reports_;
};

TEST_F(EtwEndToEndTest, PoolTrafficOfAMonitoredChildReportsRuleOneOnce)
{
    // The child sleeps for 60 seconds, so its process id stays valid for the whole test.
    Morvane::Testing::ChildProcess child({"sleep", "60"});
    const auto pid = static_cast<std::uint32_t>(child.Pid());
    StartWith(Rules::Cfg::Testing::Fixture("two_rules.xml"), ProcessId(pid));

    Publish(PoolLookup(pid));
    // The lookup alone must not trigger the rule. Only the connection that follows completes it.
    EXPECT_TRUE(reports_.empty());
    Publish(StratumConnection(pid));
    EXPECT_EQ(reports_, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{pid, 1}}));

    // This id was never passed to MonitorProcess. Its events cross the bus in the same way, but
    // the count must stay at 1.
    const std::uint32_t unmonitored = pid + 1;
    Publish(PoolLookup(unmonitored));
    Publish(StratumConnection(unmonitored));
    EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(EtwEndToEndTest, ACatastrophicDnsRegexOverALongNameLeavesTheServiceRunning)
{
    Morvane::Testing::ChildProcess child({"sleep", "60"});
    const auto pid = static_cast<std::uint32_t>(child.Pid());
    StartWith(Rules::Cfg::Testing::RuleDocumentText(
                  "<Condition xsi:type=\"cp:DNSRegex\"><Regex>(a+)+$</Regex></Condition>"),
              ProcessId(pid));
    Morvane::Testing::ScopedLogCapture log;
    // The trailing "!" keeps $ from matching, so a backtracking matcher tries each way of
    // splitting the run of letters between the two plus signs. For "aaa" there are 4 ways, and the
    // number doubles with each further letter, which 5000 letters put out of reach.
    Publish(PoolLookup(pid, std::string(5000, 'a') + "!"));
    // The first name cannot match, so a report can come only from this one. It proves that the
    // consumer thread and the engine survived the long name.
    Publish(PoolLookup(pid, "aaa"));
    EXPECT_FALSE(reports_.empty()) << "the next event was still matched";
}

}  // namespace
}  // namespace Morvane::Dravik::CryptominingProtection::EtwEndToEndTests
