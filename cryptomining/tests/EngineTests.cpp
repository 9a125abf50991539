/*
 * Drives a complete Engine through its public calls, with the queue, the clock and the timer tick
 * worked by hand. Rules go in as XML documents, processes are monitored by pid and internal id,
 * and queries sent to the matcher providers queue evaluations on the executor. A rule that holds
 * reaches the callback, which adds to the reports the tests read. Since the work waits in the
 * queue, a test has to call Run before it looks at a result, and some hold the queue back on
 * purpose to fix an order of events. The teardown test at the end uses a real executor and timer
 * on a thread instead.
 */
#include "cryptomining/Engine.h"

#include "common/async/Executor.h"
#include "common/async/Timer.h"
#include "common/async/testing/ManualExecutor.h"
#include "common/testing/LogCapture.h"
#include "cryptomining/ProcessCollection.h"
#include "cryptomining/rules/RuleManager.h"
#include "cryptomining/tests/ProviderSet.h"
#include "cryptomining/tests/RulesDocumentTestSupport.h"
#include "platform/windows_ui/TopLevelWindows.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

namespace Morvane::Dravik::CryptominingProtection {
namespace {

using namespace std::chrono_literals;
using Morvane::Testing::ScopedLogCapture;

const ProcessId Pid{4711};
// The driver's ids of the process that holds Pid and of a later process on it.
const InternalProcessId Holder{(100ULL << 32) | 4711};
// Holder and Newcomer share the low 32 bits, the pid, and differ in the high half. In decimal they
// are 429496734311 and 858993463911, the numbers in the log lines expected below.
const InternalProcessId Newcomer{(200ULL << 32) | 4711};

// Keeps what one callback was given, so that a test can check it after the queue has run.
struct Report {
    std::uint32_t pid;
    std::uint64_t process;
    Rules::RuleMetadata rule;
    Rules::RuleTelemetry telemetry;
};

std::shared_ptr<Rules::Cfg::CryptominerRules> Document(const std::string& text)
{
    std::istringstream input(text);
    auto rules = Rules::Cfg::LoadCryptominerRules(input, {});
    // A document that fails to load would reach the engine as null, which clears the rules, and a
    // test expecting no report would then pass for the wrong reason. An EXPECT is used because
    // ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(rules);
    return std::shared_ptr<Rules::Cfg::CryptominerRules>(std::move(rules));
}

// The conditions go in as ready XML after the metadata, so a caller can join several strings to
// get several top-level conditions.
std::string RuleText(std::uint32_t id, const std::string& conditions)
{
    return "<Rule><RuleMetadata><ID>" + std::to_string(id) + "</ID><Name>rule " + std::to_string(id) +
           "</Name><ShouldAlertUser>true</ShouldAlertUser></RuleMetadata>" + conditions + "</Rule>";
}

std::string RulesText(const std::string& rules)
{
    return Rules::Cfg::Testing::DocumentText("CryptominerRules", "rules.xsd",
                                             "<Version>1</Version><AutoTerminate>false</AutoTerminate>"
                                             "<CollectTelemetry>false</CollectTelemetry>" +
                                                 rules);
}

const std::string DnsCondition =
    "<Condition xsi:type=\"cp:DNSRegex\"><Regex>pool\\.mining\\.example</Regex></Condition>";
// Min and Max are equal, so the range holds the single port 3333.
const std::string PortCondition =
    "<Condition xsi:type=\"cp:Ports\"><PortRange><Min>3333</Min><Max>3333</Max></PortRange></Condition>";

class EngineTest : public ::testing::Test {
protected:
    EngineTest()
    {
        // Takes the telemetry by move and stores plain numbers for the ids. Evaluations run from
        // the executor, so reports fills while a test is inside Run or executes a task itself.
        engine.CryptominerFoundCallback = [this](const ProcessId& pid, const InternalProcessId& process,
                                                 const Rules::RuleMetadata& rule, Rules::RuleTelemetry&& telemetry) {
            reports.push_back({pid.Value(), process.Value(), rule, std::move(telemetry)});
        };
    }
    // The window table lives in the machine root.
    Morvane::Testing::ScopedMachineRoot root_;

    // The two rules of this document are used throughout: rule 1 needs the pool's name look-up and
    // a connection to port 3333, and rule 2 is the timer rule for a busy miner.
    void UseFixture() { engine.UpdateRules(Document(Rules::Cfg::Testing::Fixture("two_rules.xml"))); }
    void Run() { executor.RunPending(); }
    // The queue is emptied after each call, so the start is complete before the process is
    // monitored, and monitoring is complete before the test goes on. Calling it again on a running
    // engine is fine, as a second Start has no further effect.
    void RunningWith(const ProcessId& pid, const InternalProcessId& process = Holder)
    {
        engine.Start();
        Run();
        engine.MonitorProcess(pid, process);
        Run();
    }
    // Pid, busy with the command line of the fixture's timer rule, started and monitored: the
    // command line matches at monitoring, which arms the rule's timer.
    void BusyMinerRunning()
    {
        // The process and its load are entered before monitoring starts, because the command line
        // is matched at that moment.
        Tervalis::ProcessInfo info;
        info.systemWideId = Pid;
        info.commandLine = L"busyminer --threads 4";
        info.running = true;
        providers.processInfo.AddProcess(info);
        providers.cpuInfo->usage[Pid.Value()] = 80;
        RunningWith(Pid);
    }
    // After the earlier process on Pid looked the pool's name up (half of rule 1) and Newcomer
    // took the pid: the newcomer's stratum connection alone matches nothing, with its own look-up
    // it does.
    void ExpectTheNewcomerInheritsNoMatch()
    {
        // Sends the port before the name, the reverse of PoolTraffic. If the earlier process's
        // look-up were still kept, this connection alone would complete rule 1.
        port->Query(Pid, 3333);
        Run();
        EXPECT_TRUE(reports.empty()) << "the earlier process's name look-up counted for the newcomer";
        dns->Query(Pid, L"pool.mining.example");
        Run();
        ASSERT_EQ(reports.size(), 1U);
        EXPECT_EQ(reports.front().process, Newcomer.Value());
    }
    // The queue runs after each query, so the name is evaluated on its own before the port
    // arrives.
    void PoolTraffic(const ProcessId& pid)
    {
        dns->Query(pid, L"pool.mining.example");
        Run();
        port->Query(pid, 3333);
        Run();
    }

    Testing::ProviderSet providers;
    Async::Testing::ManualExecutor executor;
    // Plain pointers to the two providers are needed because their owners are moved into the
    // engine below. They are good for as long as the engine lives.
    Providers::RegexMatcherProviderInterface* dns = providers.dns;
    Providers::PortMatcherProviderInterface* port = providers.port;
    // Declared after the providers and the executor, so it is destroyed before them. The members
    // it is built from also have to be initialised first, which the order of declaration ensures.
    Engine engine{executor,
                  std::make_unique<Windows::ProcessCollection>(),
                  std::make_unique<Rules::RuleManager>(),
                  providers.clock,
                  std::move(providers.ownedCommandLine),
                  std::move(providers.ownedCpuUsage),
                  std::move(providers.ownedDns),
                  std::move(providers.ownedIpv4),
                  std::move(providers.ownedIpv6),
                  std::move(providers.ownedPort),
                  std::move(providers.ownedTimer),
                  std::move(providers.ownedVisibility)};
    std::vector<Report> reports;
};

TEST_F(EngineTest, DNSThenPortReportsTheFirstRuleOnceWithItsTelemetry)
{
    UseFixture();
    RunningWith(Pid);
    dns->Query(Pid, L"pool.mining.example");
    Run();
    // Only one of the rule's two conditions holds so far.
    EXPECT_TRUE(reports.empty());
    port->Query(Pid, 3333);
    Run();

    ASSERT_EQ(reports.size(), 1U);
    const auto& report = reports.front();
    EXPECT_EQ(report.pid, Pid.Value());
    EXPECT_EQ(report.process, Holder.Value());
    EXPECT_EQ(report.rule, (Rules::RuleMetadata{1, "Pool DNS and stratum port", true}));
    EXPECT_EQ(report.telemetry.RuleID, 1U);
    EXPECT_EQ(report.telemetry.LastPort, std::optional<std::uint16_t>(3333));
    ASSERT_TRUE(report.telemetry.LastDNSMatch);
    EXPECT_EQ(report.telemetry.LastDNSMatch->Input, L"pool.mining.example");
    ASSERT_TRUE(report.telemetry.LastDNSMatch->Matcher);
    EXPECT_EQ(report.telemetry.LastDNSMatch->Matcher->str(), L"pool\\.mining\\.example");
    // The test sets no load for this pid, and the telemetry then holds 0.0 and not an empty value.
    EXPECT_EQ(report.telemetry.CPUUsagePercent, std::optional<double>(0.0));
}

TEST_F(EngineTest, TheServiceItselfAndUnwatchedProcessesReportNothing)
{
    UseFixture();
    // The test's own process plays the service, so its pid is the one the engine has to leave out
    // even though it was asked to monitor it.
    const ProcessId self(static_cast<std::uint32_t>(::getpid()));
    RunningWith(self);
    ScopedLogCapture log;
    PoolTraffic(self);
    // This pid was never given to the engine, so its traffic has to be ignored as well.
    PoolTraffic(ProcessId(4712));
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(log.ContainsSubstring("event callback"));
}

TEST_F(EngineTest, TimerRuleReportsOnceTwoSecondsAfterItsConditionsHeld)
{
    UseFixture();
    BusyMinerRunning();
    EXPECT_TRUE(reports.empty());
    // Moving the clock is not enough: the timer provider acts when the tick fires, and the
    // resulting evaluation needs Run. Fire is asserted so that a tick nobody was waiting for can't
    // pass as a rule that didn't match.
    providers.clock.Advance(1s);
    ASSERT_TRUE(providers.tick.Fire());
    Run();
    EXPECT_TRUE(reports.empty());

    // The second step brings the time to two seconds since monitoring, the point at which the
    // rule's timer has run out.
    providers.clock.Advance(1s);
    ASSERT_TRUE(providers.tick.Fire());
    Run();
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports.front().rule.ID, 2U);
    EXPECT_EQ(reports.front().telemetry.CPUUsagePercent, std::optional<double>(80));

    // Well past the limit another tick comes, and the count stays at one: an expired timer doesn't
    // report again.
    providers.clock.Advance(5s);
    ASSERT_TRUE(providers.tick.Fire());
    Run();
    EXPECT_EQ(reports.size(), 1U);
}

TEST_F(EngineTest, MonitoringWhileStoppedIsActedOnAtTheNextStart)
{
    UseFixture();
    ScopedLogCapture log;
    // Told twice on purpose. The stopped engine has to remember the process once, which the count
    // of one "Monitoring" line below shows.
    engine.MonitorProcess(Pid, Holder);
    engine.MonitorProcess(Pid, Holder);
    Run();
    EXPECT_FALSE(log.ContainsSubstring("Monitoring PID"));
    // Rules are loaded by now, but the engine counts as configured only once it has been started.
    EXPECT_FALSE(engine.IsConfigured());

    engine.Start();
    // The second Start must not log or monitor anything again; both lines are counted below.
    engine.Start();
    Run();
    EXPECT_TRUE(engine.IsConfigured());
    const std::string monitoring = "Monitoring PID 4711 (system-wide) for cryptomining protection";
    // A copy is taken once, so both counts are made on the same lines.
    const auto messages = log.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), monitoring), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string("Cryptomining protection engine started")), 1);
    PoolTraffic(Pid);
    EXPECT_EQ(reports.size(), 1U);

    engine.Stop();
    Run();
    EXPECT_FALSE(engine.IsConfigured());
    // Stopping unmonitors the process by itself, with no call to UnmonitorProcess.
    EXPECT_TRUE(log.Contains("Unmonitoring PID 4711 (system-wide) for cryptomining protection"));
    EXPECT_TRUE(log.Contains("Cryptomining protection engine stopped"));
    PoolTraffic(Pid);
    EXPECT_EQ(reports.size(), 1U);  // dropped while stopped
}

TEST_F(EngineTest, SessionDeletionForgetsEveryProcess)
{
    UseFixture();
    RunningWith(Pid);
    ScopedLogCapture log;
    engine.OnSessionDeleted();
    // Checked before the queue runs, so the line has to be written within the call itself.
    EXPECT_TRUE(log.Contains("Session deleted, clearing CP Engine process cache."));
    PoolTraffic(Pid);
    EXPECT_TRUE(reports.empty());

    // Start monitors again the processes the engine remembers. No "Monitoring" line after this
    // restart shows that none was left.
    engine.Stop();
    engine.Start();
    Run();
    EXPECT_FALSE(log.ContainsSubstring("Monitoring PID"));
}

TEST_F(EngineTest, ANewProcessWithTheIdOfOneOfADeletedSessionInheritsNoMatch)
{
    UseFixture();
    RunningWith(Pid);
    dns->Query(Pid, L"pool.mining.example");  // half of rule 1: kept for the process
    Run();
    // Run follows so that the forgetting is finished before the newcomer arrives on the pid.
    engine.OnSessionDeleted();
    Run();

    engine.MonitorProcess(Pid, Newcomer);  // another process, same pid
    Run();
    ExpectTheNewcomerInheritsNoMatch();
}

// The starts and ends of two processes on one pid, told in any order: the pid is watched for the
// process that holds it last told started and not told ended, and a report names that process.
TEST_F(EngineTest, TheStartsAndEndsOfTwoProcessesOnOnePidInAnyOrderLeaveTheLastStartedOneWatched)
{
    // A true start calls MonitorProcess and a false one UnmonitorProcess.
    struct Step {
        bool start;
        InternalProcessId process;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<InternalProcessId> watched;
    };
    // Ends carry the internal id, which is what decides these cases. In the second, Holder's end
    // comes when the pid already belongs to Newcomer, so it matches nothing and Newcomer stays
    // watched. A check by pid alone would stop watching the wrong process.
    const Case cases[] = {
        {"the earlier one ends, the newcomer starts", {{true, Holder}, {false, Holder}, {true, Newcomer}}, Newcomer},
        {"the newcomer's start is told before the earlier one's end",
         {{true, Holder}, {true, Newcomer}, {false, Holder}},
         Newcomer},
        {"the earlier one's end alone, its start never told", {{true, Newcomer}, {false, Holder}}, Newcomer},
        {"both end", {{true, Holder}, {true, Newcomer}, {false, Newcomer}, {false, Holder}}, std::nullopt},
        {"the newcomer is told again", {{true, Holder}, {true, Newcomer}, {true, Newcomer}}, Newcomer},
    };
    UseFixture();
    engine.Start();
    Run();
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        for (const Step& step : item.steps) {
            if (step.start) {
                engine.MonitorProcess(Pid, step.process);
            } else {
                engine.UnmonitorProcess(Pid, step.process);
            }
            Run();
        }
        // Emptied after the steps, so that only the traffic sent next can give a report.
        reports.clear();
        PoolTraffic(Pid);
        if (item.watched) {
            ASSERT_EQ(reports.size(), 1U);
            EXPECT_EQ(reports.front().process, item.watched->Value());
            // The cases share one engine, so the pid has to be given up before the next case
            // starts. When nobody is watched there is nothing to give up.
            engine.UnmonitorProcess(Pid, *item.watched);
            Run();
        } else {
            EXPECT_TRUE(reports.empty());
        }
    }
}

// The providers know the process by its pid: a newcomer told started while the earlier process is
// watched inherits none of what the earlier one did.
TEST_F(EngineTest, ANewcomerReplacingTheWatchedProcessOnItsPidInheritsNoMatch)
{
    UseFixture();
    RunningWith(Pid, Holder);
    dns->Query(Pid, L"pool.mining.example");  // half of rule 1, for the earlier process
    Run();
    ScopedLogCapture log;
    engine.MonitorProcess(Pid, Newcomer);
    Run();
    // The whole log is compared, so the order counts as well: the change is announced, then the
    // earlier process is let go, and only then is the newcomer taken on. Letting go first is what
    // keeps the old look-up from passing to the newcomer.
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"PID 4711 (system-wide) is process 858993463911 (internal) now: cryptomining "
                                        "protection watches it in place of the pid's earlier process",
                                        "Unmonitoring PID 4711 (system-wide) for cryptomining protection",
                                        "Monitoring PID 4711 (system-wide) for cryptomining protection"}));
    ExpectTheNewcomerInheritsNoMatch();
}

// The earlier process's last event (its stratum connection, completing rule 1 with its look-up)
// waits in the engine's queue while it ends and a newcomer takes its pid: the evaluation judges
// the earlier process, which is no longer watched, and names nobody.
TEST_F(EngineTest, AnEvaluationQueuedAcrossANewcomersStartOnItsPidNamesNobody)
{
    enum class Step { Event, End, Start };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool dropped;  // the evaluation of the earlier process is dropped with a line
    };
    // In the first two cases the event is queued while Holder still has the pid, and by the time
    // it is evaluated the pid belongs to Newcomer, so it is dropped with a line. In the last case
    // the match is already gone, so there is nothing to drop and no line.
    const Case cases[] = {
        {"the earlier one ends, then the newcomer starts", {Step::Event, Step::End, Step::Start}, true},
        {"the newcomer's start is told before the earlier one's end", {Step::Event, Step::Start, Step::End}, true},
        // The event reaches the engine after the newcomer's start: the pid's forgetting, queued
        // first, takes the match away before the evaluation reads it.
        {"the event arrives after the newcomer's start", {Step::Start, Step::Event, Step::End}, false},
    };
    UseFixture();
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        RunningWith(Pid, Holder);
        dns->Query(Pid, L"pool.mining.example");  // half of rule 1, for the earlier process
        Run();
        reports.clear();
        ScopedLogCapture log;
        for (const Step step : item.steps) {  // the queue is held
            switch (step) {
            case Step::Event:
                port->Query(Pid, 3333);
                break;
            case Step::End:
                engine.UnmonitorProcess(Pid, Holder);
                break;
            case Step::Start:
                engine.MonitorProcess(Pid, Newcomer);
                break;
            }
        }
        // The first Run since the steps began: it works off in one go what they queued, in the
        // order they queued it.
        Run();
        EXPECT_TRUE(reports.empty()) << "the earlier process's events judged the newcomer";
        EXPECT_EQ(log.Contains("Dropping the port event of process 429496734311 (internal) on PID 4711 (system-wide): "
                               "the pid is process 858993463911 (internal) now"),
                  item.dropped);
        // The newcomer is watched at the end of each case and must start from nothing. The report
        // this produces is cleared below, together with the watch, for the next case.
        ExpectTheNewcomerInheritsNoMatch();
        engine.UnmonitorProcess(Pid, Newcomer);
        Run();
        reports.clear();
    }
}

TEST_F(EngineTest, TheTimersOfRulesAnUpdateRemovedAreNotReportedAgain)
{
    UseFixture();
    BusyMinerRunning();

    // Rule 2's timer is already running when this document, which has only rule 1, takes its
    // place.
    engine.UpdateRules(Document(RulesText(RuleText(1, DnsCondition))));
    Run();
    for (int tick = 0; tick < 3; ++tick) {
        providers.clock.Advance(2s);
        ASSERT_TRUE(providers.tick.Fire());
        // Asks for no queued work at all, which is stricter than no report: an evaluation that
        // found no rule would also leave the reports empty. Each step of 2s is long enough for the
        // removed timer to have run out.
        EXPECT_EQ(executor.RunPending(), 0) << "an evaluation for the timer of a rule that is gone, tick " << tick;
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(EngineTest, ADuplicateRuleIdIsEvaluatedOnce)
{
    // The two rules are identical, so one look-up would satisfy both, and a second report would
    // show that the duplicate had been kept.
    engine.UpdateRules(Document(RulesText(RuleText(1, DnsCondition) + RuleText(1, DnsCondition))));
    ScopedLogCapture log;
    RunningWith(Pid);
    dns->Query(Pid, L"pool.mining.example");
    Run();
    EXPECT_EQ(reports.size(), 1U);
}

TEST_F(EngineTest, TwoTopLevelConditionsMustBothHold)
{
    engine.UpdateRules(Document(RulesText(RuleText(7, DnsCondition + PortCondition))));
    RunningWith(Pid);
    dns->Query(Pid, L"pool.mining.example");
    Run();
    // With the name alone the rule must stay silent; a report here would mean that one condition
    // is enough.
    EXPECT_TRUE(reports.empty());
    port->Query(Pid, 3333);
    Run();
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports.front().rule.ID, 7U);
}

// The window table of the machine decides an IsVisible=false rule: a process given a visible
// window there is not matched, the same traffic of a process without one is.
TEST_F(EngineTest, AnInvisibleProcessRuleSkipsAProcessTheWindowTableGivesAVisibleWindow)
{
    const std::string invisible =
        "<Condition xsi:type=\"cp:WindowVisibility\"><IsVisible>false</IsVisible></Condition>";
    engine.UpdateRules(Document(RulesText(RuleText(5, DnsCondition + invisible))));
    const ProcessId shown{4712};
    // Each entry pairs a pid with whether its window is visible, and a return of 0 means the table
    // was written. The process on Pid is given a window too, but not a visible one, so visibility
    // and not mere presence decides.
    ASSERT_EQ(Morvane::Platform::SetTopLevelWindows({{shown.Value(), true}, {Pid.Value(), false}}), 0u);
    RunningWith(Pid);
    engine.MonitorProcess(shown, InternalProcessId(4712));
    Run();
    providers.windows.Refresh();  // the monitor's next pass over the table
    dns->Query(shown, L"pool.mining.example");
    Run();
    EXPECT_TRUE(reports.empty()) << "the process with a visible window matched";
    dns->Query(Pid, L"pool.mining.example");
    Run();
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports.front().pid, Pid.Value());
    EXPECT_EQ(reports.front().rule.ID, 5U);
}

TEST_F(EngineTest, ARuleThatFailsToBuildIsSkippedAndTheRestApplied)
{
    // The range is crossed by one, 80 down to 79, so building the rule fails. Each port number
    // would be fine by itself.
    const std::string crossed =
        "<Condition xsi:type=\"cp:Ports\"><PortRange><Min>80</Min><Max>79</Max></PortRange></Condition>";
    const std::string badRegex = "<Condition xsi:type=\"cp:DNSRegex\"><Regex>(unclosed</Regex></Condition>";
    ScopedLogCapture log;
    engine.UpdateRules(Document(RulesText(RuleText(1, crossed) + RuleText(2, badRegex) + RuleText(3, DnsCondition))));
    RunningWith(Pid);
    dns->Query(Pid, L"pool.mining.example");
    Run();
    // The exact text is checked for the port rule only. For the broken regex the count below looks
    // just at the start of the line, so the wording of the reason is left open.
    EXPECT_TRUE(log.Contains("Skipping cryptomining protection rule: Invalid port range values in condition"));
    const auto messages = log.Messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& line) {
                                return line.starts_with("Skipping cryptomining protection rule: ");
                            }),
              2);
    // Rule 3 comes after both broken ones, so its report shows that the build went on past each
    // failure.
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports.front().rule.ID, 3U);
}

TEST_F(EngineTest, AnEmptyDocumentClearsRulesAndMatchers)
{
    UseFixture();
    RunningWith(Pid);
    // A null document takes the rules away while the process stays monitored, so the traffic below
    // finds nothing to match.
    engine.UpdateRules(nullptr);
    Run();
    PoolTraffic(Pid);
    EXPECT_TRUE(reports.empty());
}

TEST_F(EngineTest, RuleUpdatesOnTheEngineThreadWhileAnotherThreadQueries)
{
    const auto document = Document(RulesText(RuleText(3, DnsCondition)));
    RunningWith(Pid);
    std::atomic<bool> done{false};
    // This thread only sends queries. The evaluations they post are run by the test's own thread,
    // so reports is touched by one thread and needs no lock.
    std::thread consumer([&] {
        for (int query = 0; query < 5000; ++query) {
            dns->Query(Pid, L"pool.mining.example");
        }
        done = true;
    });
    // Each round replaces the callbacks and runs a few of the evaluations the queries posted.
    while (!done) {
        engine.UpdateRules(document);
        // At most 20 tasks are run in a round, so rule updates keep falling between queued
        // evaluations. The loop ends early when the queue is empty.
        for (int task = 0; task < 20 && executor.try_executing_one(); ++task) {
        }
    }
    // Joined before the last Run, so that no query can be posted after the queue has been emptied.
    consumer.join();
    Run();
    // How many reports come depends on timing, so no count is checked. What has to hold is that
    // each one names the rule in the document, however the updates fell.
    for (const auto& report : reports) {
        EXPECT_EQ(report.rule.ID, 3U);
    }
}

// The engine's periodic timer runs on its executor; however the engine and the executor end,
// in either order, the executor's runner returns and the engine goes.
TEST(EngineTeardown, AStartedEngineEndsWithItsExecutorStoppedFirst)
{
    Async::Executor executor("CPEngine");
    Testing::ProviderSet providers;
    // Held by pointer so that the test chooses when the engine goes. The executor is declared
    // first and is therefore still there when that happens. The timer provider is a real one at
    // 1ms, which gives it time to fire several times during the short sleep below.
    auto engine = std::make_unique<Engine>(
        executor, std::make_unique<Windows::ProcessCollection>(), std::make_unique<Rules::RuleManager>(),
        providers.clock, std::move(providers.ownedCommandLine), std::move(providers.ownedCpuUsage),
        std::move(providers.ownedDns), std::move(providers.ownedIpv4), std::move(providers.ownedIpv6),
        std::move(providers.ownedPort),
        std::make_unique<Providers::TimerProvider>(
            providers.clock, [&executor] { return std::make_unique<Async::Timer>(executor); }, 1ms),
        std::move(providers.ownedVisibility));
    engine->Start();
    std::promise<void> returned;
    // The promise is set only once Run has returned, which lets the test wait for that with a time
    // limit; join has none.
    std::thread runner([&] {
        executor.Run();
        returned.set_value();
    });
    std::promise<void> started;
    // A task of the test's own shows that the runner is working off the queue before the executor
    // is stopped.
    executor.Post([&] { started.set_value(); });
    started.get_future().wait();
    std::this_thread::sleep_for(10ms);

    executor.Stop();
    // Ten seconds is a bound for failure, not an expected delay. A runner that never returned
    // would otherwise hang the test at the join.
    const bool ended = returned.get_future().wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the engine's timer kept the stopped executor's runner";
    // Only for a failed run: the engine is stopped and destroyed early so that its timer no longer
    // keeps the runner busy and the join below can return.
    if (!ended) {
        engine->Stop();
        engine.reset();
    }
    runner.join();
    // The normal order, with the executor stopped first and the engine gone last. After the
    // failure branch the pointer is already empty and this does nothing.
    engine.reset();
}

}  // namespace
}  // namespace Morvane::Dravik::CryptominingProtection
