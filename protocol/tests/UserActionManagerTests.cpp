/*
 * Checks how a UserActionManager turns a user's answers, and the lack of one, into calls on the
 * process suspender, the analytics and statistics collectors, the callbacks and the suspension
 * record. Tests build a manager with Make, add threats, perform actions on the returned ids and
 * compare what the recording fakes noted with exact lists. Time moves when a test advances the
 * manual clock, and a clean-up pass runs when it fires the manual timer, so expiry is in the
 * test's hands. Two tests use the real suspender on child processes. Make has to come before Add
 * or any use of manager, because SetUp only fills the process collection.
 */
#include "protocol/actions/UserActionManager.h"

#include "common/async/testing/ManualTimer.h"
#include "common/logging/Logger.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/time/testing/ManualClock.h"
#include "metrics/testing/RecordingAnalyticsCollector.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "platform/process/DriverProcessId.h"
#include "platform/text/TextConversion.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/suspension/ProcessSuspender.h"
#include "protection/testing/RecordingProcessSuspender.h"
#include "protection/testing/RecordingSession.h"
#include "protection/testing/RecordingSuspensionRecord.h"
#include "protection/testing/RecordingVardenoAPI.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace Morvane::Dravik::Tervalis::Protocol {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
namespace Severity = Logging::Severity;

// The values 0 to 3 also serve as indices: the threaded test casts its loop counter to Kind, so a
// new kind needs that loop and its list of ids widened.
enum class Kind { SuspiciousProcess, Cryptominer, MultiInjection, ArchiveAccess };

const char* KindName(Kind kind)
{
    // Has no default, so a compiler that warns about unhandled enumerators points here when a kind
    // is added.
    switch (kind) {
    case Kind::SuspiciousProcess: return "suspicious process";
    case Kind::Cryptominer: return "cryptominer";
    case Kind::MultiInjection: return "multi injection";
    case Kind::ArchiveAccess: return "archive access";
    }
    return "?";
}

ProcessInfo Process(std::uint64_t id)
{
    ProcessInfo info;
    info.internalId = InternalProcessId(id);
    // The path follows from the id: Process(7) is C:\Apps\p7.exe, the text expected in the
    // statistics and log lines. The system-wide id is not set here, and those log lines show it as
    // 0.
    info.imagePath = L"C:\\Apps\\p" + std::to_wstring(id) + L".exe";
    info.running = true;
    return info;
}

class UserActionManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 7 is the process that Add names, 8 and 9 are its default injection targets. Tests that
        // need an unknown process use ids outside these three, such as 10, 20 or 40.
        for (const std::uint64_t id : {7, 8, 9}) {
            processes.AddProcess(Process(id));
        }
    }

    // A new manager over fresh fakes; the calls of the previous one are forgotten.
    void Make(std::optional<Cfg::UserActionManager> settings, bool withTimer = true)
    {
        // Goes first because the old manager was given *analytics and *statistics, which the next
        // two lines destroy.
        manager.reset();
        analytics = std::make_unique<Metrics::Testing::RecordingAnalyticsCollector>();
        statistics = std::make_unique<Metrics::Testing::RecordingStatisticsCollector>();
        suspender.ClearCalls();
        suspender.ClearHolds();
        suspender.refused.clear();
        callbacks.clear();
        // The manager owns its ManualTimer, but the timer works on the fixture's state, through
        // which a test fires it. Without a timer MakeCleanUp gets null, which is how a timer that
        // could not be created is played.
        manager = std::make_unique<UserActionManager>(
            clock, processes, suspender, *analytics, *statistics,
            UserActionManager::MakeCleanUp(settings, withTimer ? std::make_unique<Async::Testing::ManualTimer>(timer)
                                                               : nullptr),
            record);
        // Notes the call and keeps done without running it, so a restore counts as still running
        // until the test calls its entry in restoresRunning.
        manager->RestoreFilesCallback = [this](const ProcessInfo& info, std::function<void()> done) {
            callbacks.push_back("RestoreFiles " + std::to_string(info.internalId.Value()));
            // An empty done is not kept, since calling an empty std::function throws.
            if (done) {
                restoresRunning.push_back(std::move(done));
            }
        };
        manager->ReleaseSnapshotsCallback = Callback("ReleaseSnapshots");
        manager->RemoveSuspiciousProcessCallback = Callback("RemoveSuspiciousProcess");
        manager->RemoveArchiveAccessProcessCallback = Callback("RemoveArchiveAccessProcess");
        processes.ClearCalls();
    }

    UserActionManagerInterface::ProcessCallback Callback(std::string name)
    {
        // The name is captured by value because the parameter is gone by the time the manager
        // calls back.
        return [this, name](const ProcessInfo& info) {
            callbacks.push_back(name + " " + std::to_string(info.internalId.Value()));
        };
    }

    // Process 7, and for a multi injection the targets given.
    ThreatId Add(Kind kind, std::vector<InternalProcessId> targets = {InternalProcessId(8), InternalProcessId(9)})
    {
        switch (kind) {
        case Kind::SuspiciousProcess: return manager->AddSuspiciousProcessAction(InternalProcessId(7));
        case Kind::Cryptominer: return manager->AddSuspiciousCryptominingProcessAction(InternalProcessId(7));
        case Kind::MultiInjection: return manager->AddSuspiciousMultiInjectionAction(InternalProcessId(7), targets);
        case Kind::ArchiveAccess: return manager->AddArchiveAccessProcessAction(InternalProcessId(7));
        }
        // Reached only by a value outside the enum; 0 cannot be mistaken for a threat, as ids
        // count from 1.
        return 0;
    }

    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::ScopedLogCapture log;
    Common::Testing::ManualClock clock;
    Protection::Testing::RecordingProcessInfoCollection processes;
    Protection::Testing::RecordingProcessSuspender suspender;
    std::unique_ptr<Metrics::Testing::RecordingAnalyticsCollector> analytics;
    std::unique_ptr<Metrics::Testing::RecordingStatisticsCollector> statistics;
    // Lives in the fixture, so armed, duration and destroyed can still be read after the manager
    // has let its timer go.
    Async::Testing::ManualTimerState timer;
    Strings callbacks;
    std::vector<std::function<void()>> restoresRunning;  // the done of each restore, until it runs
    std::shared_ptr<Protection::Testing::RecordingSuspensionRecord> record;  // given to Make when set
    // Declared last and so destroyed first: it was given references to the members above, and its
    // callbacks write to the fixture.
    std::unique_ptr<UserActionManager> manager;
};

// An absent value and a zero mean different things to the manager: no interval means no clean-up,
// an interval of 0 is taken as one minute.
Cfg::UserActionManager Settings(std::optional<std::uint32_t> intervalMinutes, std::optional<std::uint32_t> expireMinutes)
{
    Cfg::UserActionManager settings;
    settings.CleanUpIntervalMinutes = intervalMinutes;
    settings.ActionExpireDurationMinutes = expireMinutes;
    return settings;
}

TEST_F(UserActionManagerTest, ThreatIdsCountFromOneAcrossTheFourKinds)
{
    Make(std::nullopt);
    // Passed as a variable, so the test can look at it after the call.
    std::vector<InternalProcessId> targets{InternalProcessId(8)};
    EXPECT_EQ(manager->AddSuspiciousProcessAction(InternalProcessId(7)), 1u);
    EXPECT_EQ(manager->AddSuspiciousCryptominingProcessAction(InternalProcessId(7)), 2u);
    EXPECT_EQ(manager->AddSuspiciousMultiInjectionAction(InternalProcessId(7), targets), 3u);
    EXPECT_TRUE(targets.empty()) << "the targets are taken over";
    EXPECT_EQ(manager->AddArchiveAccessProcessAction(InternalProcessId(7)), 4u);
    // Ids belong to adds, not to processes: process 7 has four threats by now, and process 8
    // simply gets the next number.
    EXPECT_EQ(manager->AddSuspiciousProcessAction(InternalProcessId(8)), 5u);

    EXPECT_EQ(log.SeverityOf("Successfully added Suspicious process threat id 1 into user action cache."), Severity::Info);
    EXPECT_TRUE(log.Contains("Successfully added Suspicious cryptomining process threat id 2 into user action cache."));
    EXPECT_TRUE(log.Contains("Successfully added Suspicious multi injection threat id 3 into user action cache."));
    EXPECT_TRUE(log.Contains("Successfully added Suspicious archive access threat id 4 into user action cache."));
    // For a multi injection the answer is the targets, not the injecting process 7; for threat 5
    // it is the process itself.
    EXPECT_EQ(manager->FindThreat(3), (std::vector<InternalProcessId>{InternalProcessId(8)}));
    EXPECT_EQ(manager->FindThreat(5), (std::vector<InternalProcessId>{InternalProcessId(8)}));
}

TEST_F(UserActionManagerTest, AddsOfDifferentKindsOnSeveralThreadsNeverShareAnId)
{
    Make(std::nullopt);
    constexpr int PerThread = 500;
    // Sized before the threads start. A thread then appends only to the list of its own kind, so
    // the test needs no lock of its own and any shared id would come from the manager.
    std::vector<std::vector<ThreatId>> ids(4);
    std::vector<std::thread> threads;
    for (int kind = 0; kind < 4; ++kind) {
        // The kind is copied, as the loop variable changes while the thread runs; ids is shared by
        // reference and outlives the joins.
        threads.emplace_back([this, kind, &ids] {
            for (int i = 0; i < PerThread; ++i) {
                ids[kind].push_back(Add(static_cast<Kind>(kind)));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<ThreatId> all;
    for (const auto& list : ids) {
        all.insert(list.begin(), list.end());
    }
    // A set drops duplicates, so 2000 entries mean 2000 different ids. With 1 as the lowest and
    // 2000 as the highest there is no gap either.
    EXPECT_EQ(all.size(), 4u * PerThread);
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), 4u * PerThread);
}

TEST_F(UserActionManagerTest, CleanUpEveryMinuteRemovesAnActionAtTheFirstPassMoreThanTwoMinutesAfterItsAdd)
{
    // A pass each minute and an expiry of two minutes.
    Make(Settings(1, 2));
    manager->Start();
    ASSERT_EQ(timer.armed, 1);
    EXPECT_EQ(timer.duration, std::chrono::nanoseconds(1min));
    const ThreatId suspicious = Add(Kind::SuspiciousProcess);
    const ThreatId miner = Add(Kind::Cryptominer);
    const ThreatId injection = Add(Kind::MultiInjection);
    const ThreatId archive = Add(Kind::ArchiveAccess);

    // At minute 2 the actions are exactly two minutes old, which is not yet more than the expiry,
    // so they stay. The pass at minute 3 is the first to find them too old.
    for (int minute = 1; minute <= 2; ++minute) {
        clock.Advance(1min);
        ASSERT_TRUE(timer.Fire());
        EXPECT_FALSE(log.ContainsSubstring("Removing user action id=")) << "pass at minute " << minute;
        EXPECT_FALSE(manager->FindThreat(suspicious).empty()) << "pass at minute " << minute;
    }
    clock.Advance(1min);
    ASSERT_TRUE(timer.Fire());
    // The archive access is left out on purpose; it is looked at after the further passes below.
    for (const ThreatId id : {suspicious, miner, injection}) {
        EXPECT_EQ(log.SeverityOf("Removing user action id=" + std::to_string(id) + " because it was expired"),
                  Severity::Info);
        EXPECT_TRUE(manager->FindThreat(id).empty());
    }
    // One arming by Start and one by each of the three passes make four.
    EXPECT_EQ(timer.armed, 4) << "each pass arms the next";

    // The archive-access cache is never visited: the action leaves only through Completed.
    for (int pass = 0; pass < 5; ++pass) {
        clock.Advance(10min);
        ASSERT_TRUE(timer.Fire());
    }
    // 53 minutes after its add, far beyond the expiry of two, the archive access is still found.
    EXPECT_EQ(manager->FindThreat(archive), (std::vector<InternalProcessId>{InternalProcessId(7)}));
    // The three threats name the one process 7: resumed by the first, it is held no more.
    EXPECT_EQ(suspender.Calls(), (Strings{"Resume 7", "ResumeInjectedThreads 8", "ResumeInjectedThreads 9"}))
        << "nobody will answer for an expired action: what it kept stopped runs again";
    // The cryptominer, which names process 7 as well, adds no line: 7 comes from the suspicious
    // process, 8 and 9 from the injection.
    EXPECT_EQ(callbacks, (Strings{"ReleaseSnapshots 7", "ReleaseSnapshots 8", "ReleaseSnapshots 9"}))
        << "nor restore the files of a suspicious process or a multi injection's targets";
    // Analytics report what a user answered, and nobody answered these threats.
    EXPECT_TRUE(analytics->Calls().empty());
}

TEST_F(UserActionManagerTest, WithoutAnExpiryTheFirstPassRemovesEveryVisitedAction)
{
    // A missing expiry is not "keep for good": at the pass below the action is one minute old and
    // already goes.
    Make(Settings(1, std::nullopt));
    manager->Start();
    const ThreatId id = Add(Kind::MultiInjection);
    clock.Advance(1min);
    ASSERT_TRUE(timer.Fire());
    EXPECT_TRUE(manager->FindThreat(id).empty());
    EXPECT_TRUE(log.Contains("Removing user action id=1 because it was expired"));
}

TEST_F(UserActionManagerTest, AnIntervalOfZeroIsTakenAsOneMinute)
{
    Make(Settings(0, 2));
    // Looked up before Start, so the zero is noticed while the manager is being made.
    EXPECT_EQ(log.SeverityOf("CleanUpIntervalMinutes of 0 taken as 1 minute"), Severity::Warning);
    manager->Start();
    EXPECT_EQ(timer.duration, std::chrono::minutes(1));
    ASSERT_TRUE(timer.Fire());
    // Asked again after a pass, because the next wait must use the corrected interval too and not
    // go back to 0.
    EXPECT_EQ(timer.duration, std::chrono::minutes(1));
}

TEST_F(UserActionManagerTest, WithoutAnIntervalNothingIsArmedNorLogged)
{
    // Leaving out the interval switches the clean-up off without a word, unlike a missing settings
    // element, which makes Start warn.
    Make(Settings(std::nullopt, 1));
    const ThreatId id = Add(Kind::SuspiciousProcess);
    // The add has written its own line, which would spoil the check for an empty log.
    log.Clear();
    manager->Start();
    EXPECT_EQ(timer.armed, 0);
    EXPECT_TRUE(log.Messages().empty());
    // A day is far more than the expiry of one minute: without passes nothing looks at the age of
    // an action.
    clock.Advance(24h);
    EXPECT_FALSE(manager->FindThreat(id).empty());
}

TEST_F(UserActionManagerTest, StartWarnsWithoutTheSettingsElementOrTimerAndAfterStop)
{
    const std::string warning =
        "No timer could be created; User action manager won't schedule clean up on user action items.";
    // No settings at all: Start warns although a timer was on offer.
    Make(std::nullopt);
    manager->Start();
    EXPECT_EQ(log.SeverityOf(warning), Severity::Warning);

    log.Clear();
    // The opposite case, with complete settings but no timer to run them; the warning is the same.
    Make(Settings(1, 1), false);
    manager->Start();
    EXPECT_TRUE(log.Contains(warning));

    log.Clear();
    Make(Settings(1, 1));
    manager->Start();
    EXPECT_TRUE(timer.Pending());
    const ThreatId id = Add(Kind::SuspiciousProcess);
    manager->Stop();
    // Stop gives the timer up altogether instead of only cancelling the wait, which is why the
    // later Start has nothing to arm.
    EXPECT_TRUE(timer.destroyed);
    EXPECT_FALSE(timer.Pending()) << "the wait ends without a pass";
    EXPECT_FALSE(manager->FindThreat(id).empty()) << "pending actions stay and can be performed";
    // Stopping ends the clean-up, not the answers: the threat is still in its cache and can be
    // completed.
    EXPECT_EQ(manager->PerformUserAction(id, UserActionType::Completed), UserActionResult::Success);
    manager->Start();
    EXPECT_TRUE(log.Contains(warning));
}

TEST_F(UserActionManagerTest, AnExpiredActionResumesTheRealProcessItKeptStopped)
{
    // A real child that would sleep for a minute, so its state can be read from the system and not
    // from a fake.
    Morvane::Testing::ChildProcess child({"sleep", "60"});
    // Named as the driver names it: the service acts on it by that id.
    ProcessInfo process = Process(Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(child.Pid())).value());
    // The pid goes in as the system-wide id; the internal id above was derived from the same pid.
    process.systemWideId = Common::ProcessID<Common::SystemWideTag>(static_cast<std::uint32_t>(child.Pid()));
    processes.AddProcess(process);
    Protection::Windows::ProcessSuspender real(std::make_shared<Protection::Testing::RecordingSession>(),
                                               std::make_shared<Protection::Testing::RecordingVardenoAPI>(), 5000,
                                               processes);
    Metrics::Testing::RecordingAnalyticsCollector recorded;
    // Built directly and not by Make, because it has to work on the real suspender and on a
    // collector of its own.
    UserActionManager actions(clock, processes, real, recorded, *statistics,
                              UserActionManager::MakeCleanUp(Settings(1, 1),
                                                             std::make_unique<Async::Testing::ManualTimer>(timer)));
    actions.Start();
    // The test stops the process itself, as adding a threat stops nothing; the manager only undoes
    // the hold later.
    ASSERT_TRUE(real.Suspend(process, true));
    actions.AddSuspiciousProcessAction(process.internalId);
    // The stop does not show in the child's state at once, so it is polled for up to ten seconds,
    // 1000 times 10 ms.
    for (int i = 0; i < 1000 && child.State() != 'T'; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(child.State(), 'T');

    // Two minutes are more than the expiry of one, so this single pass removes the action.
    clock.Advance(2min);
    ASSERT_TRUE(timer.Fire());
    for (int i = 0; i < 1000 && child.State() == 'T'; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Any state but 'T' will do: a sleeping child that runs again is not expected in one
    // particular state.
    EXPECT_NE(child.State(), 'T') << "nobody will decide on the process: it runs again";
    actions.Stop();
}

TEST_F(UserActionManagerTest, ASettingBeyondTheClockRangeNeverExpires)
{
    // 4294967295 minutes are about 2.6e20 ns, while a signed 64-bit count of nanoseconds ends near
    // 9.2e18. The interval has to be cut to the maximum instead of wrapping round to a small or
    // negative wait.
    Make(Settings(std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()));
    manager->Start();
    EXPECT_EQ(timer.duration, std::chrono::nanoseconds::max());
    const ThreatId id = Add(Kind::SuspiciousProcess);
    // A hundred years are about 3.2e18 ns, which still fits the 64-bit count, so the clock itself
    // does not overflow here.
    clock.Advance(std::chrono::hours(24 * 365 * 100));
    ASSERT_TRUE(timer.Fire());
    EXPECT_FALSE(manager->FindThreat(id).empty());
}

// One row of the table below: an action performed once on a fresh threat of a kind, and what it
// must lead to. The three lists are compared whole and in order, so an extra call fails as a
// missing one does; removed says whether the threat has left its cache afterwards.
struct ActionCase {
    Kind kind;
    UserActionType action;
    UserActionResult result;
    Strings suspender;
    Strings analytics;
    Strings callbacks;
    bool removed;
};

// An allow counts the process as trusted, a terminate as blocked; an archive access counts nothing.
Strings ExpectedOutcome(const ActionCase& c)
{
    // Whatever does not succeed counts nothing, nor do RestoreFiles and Completed, since they are
    // no verdict on the process.
    if (c.result != UserActionResult::Success || c.kind == Kind::ArchiveAccess ||
        (c.action != UserActionType::AllowProcess && c.action != UserActionType::TerminateProcess)) {
        return {};
    }
    // An allowed cryptominer gives "RegisterEventSuspectedCryptominer TRUSTED C:\Apps\p7.exe". A
    // multi injection shares the name used for a suspicious process and carries the path of its
    // injector, not of its targets.
    return {std::string(c.kind == Kind::Cryptominer ? "RegisterEventSuspectedCryptominer" : "RegisterEventSuspiciousProcess") +
            (c.action == UserActionType::AllowProcess ? " TRUSTED" : " BLOCKED") + " C:\\Apps\\p7.exe"};
}

TEST_F(UserActionManagerTest, EachKindCarriesOutTheActionsItSupports)
{
    using A = UserActionType;
    const auto Ok = UserActionResult::Success;
    const auto Unknown = UserActionResult::UnknownAction;
    // Completed is the only action that removes a threat, and on these unanswered ones it first
    // resumes what is held. A(7) stands for a value that no named action has. The analytics lines
    // of an allow end in 0 and those of a terminate in 1.
    const std::vector<ActionCase> cases = {
        {Kind::SuspiciousProcess, A::AllowProcess, Ok, {"Resume 7"}, {"RegisterSuspiciousProcessAction 1 0"},
         {"ReleaseSnapshots 7"}, false},
        {Kind::SuspiciousProcess, A::TerminateProcess, Ok, {"Terminate 7"}, {"RegisterSuspiciousProcessAction 1 1"}, {}, false},
        {Kind::SuspiciousProcess, A::RestoreFiles, Ok, {}, {}, {"RestoreFiles 7"}, false},
        {Kind::SuspiciousProcess, A::Completed, Ok, {"Resume 7"}, {"RegisterSendRealTimeEvent 1"},
         {"ReleaseSnapshots 7"}, true},
        {Kind::SuspiciousProcess, A(7), Unknown, {}, {}, {}, false},
        {Kind::Cryptominer, A::AllowProcess, Ok, {"Resume 7"}, {"RegisterSuspiciousCryptominerAction 1 0"}, {}, false},
        {Kind::Cryptominer, A::TerminateProcess, Ok, {"Terminate 7"}, {"RegisterSuspiciousCryptominerAction 1 1"}, {}, false},
        {Kind::Cryptominer, A::RestoreFiles, Unknown, {}, {}, {}, false},
        {Kind::Cryptominer, A::Completed, Ok, {"Resume 7"}, {"SendCryptominingProtectionEvent 1"}, {}, true},
        {Kind::Cryptominer, A(7), Unknown, {}, {}, {}, false},
        {Kind::MultiInjection, A::AllowProcess, Ok, {"Resume 7", "ResumeInjectedThreads 8", "ResumeInjectedThreads 9"},
         {"RegisterSuspiciousProcessAction 1 0"}, {"ReleaseSnapshots 8", "ReleaseSnapshots 9"}, false},
        {Kind::MultiInjection, A::TerminateProcess, Ok,
         {"Terminate 7", "TerminateInjectedThreads 8", "TerminateInjectedThreads 9"},
         {"RegisterSuspiciousProcessAction 1 1"}, {}, false},
        {Kind::MultiInjection, A::RestoreFiles, Ok, {}, {}, {"RestoreFiles 8", "RestoreFiles 9"}, false},
        {Kind::MultiInjection, A::Completed, Ok, {"Resume 7", "ResumeInjectedThreads 8", "ResumeInjectedThreads 9"},
         {"RegisterSendRealTimeEvent 1"},
         {"ReleaseSnapshots 8", "ReleaseSnapshots 9", "RemoveSuspiciousProcess 8", "RemoveSuspiciousProcess 9"}, true},
        {Kind::MultiInjection, A(7), Unknown, {}, {}, {}, false},
        {Kind::ArchiveAccess, A::AllowProcess, Unknown, {}, {}, {}, false},
        {Kind::ArchiveAccess, A::TerminateProcess, Unknown, {}, {}, {}, false},
        {Kind::ArchiveAccess, A::RestoreFiles, Unknown, {}, {}, {}, false},
        {Kind::ArchiveAccess, A::Completed, Ok, {}, {}, {"RemoveArchiveAccessProcess 7"}, true},
        {Kind::ArchiveAccess, A(7), Unknown, {}, {}, {}, false},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(std::string(KindName(c.kind)) + ", action " + std::to_string(static_cast<int>(c.action)));
        // A new manager for each row, so the threat has id 1 again, on which the expected
        // analytics lines rely.
        Make(std::nullopt);
        const ThreatId id = Add(c.kind);
        ASSERT_EQ(id, 1u);
        EXPECT_EQ(manager->PerformUserAction(id, c.action), c.result);
        EXPECT_EQ(suspender.Calls(), c.suspender);
        EXPECT_EQ(analytics->Calls(), c.analytics);
        EXPECT_EQ(callbacks, c.callbacks);
        // Derived from the row instead of written into it, so the rule for counting stands in one
        // place.
        EXPECT_EQ(statistics->Calls(), ExpectedOutcome(c));
        EXPECT_EQ(manager->FindThreat(id).empty(), c.removed);
        if (c.removed) {
            EXPECT_TRUE(log.Contains("Successfully remove threat id 1 from user action cache."));
            // Even an action the kind supports is answered with IdNotFound once the threat has
            // been removed.
            EXPECT_EQ(manager->PerformUserAction(id, UserActionType::AllowProcess), UserActionResult::IdNotFound);
        }
    }
}

TEST_F(UserActionManagerTest, PerformMessagesNameTheActionAndTheKind)
{
    Make(std::nullopt);
    // The four adds get the ids 1 to 4 in this order; the calls below use these numbers directly.
    Add(Kind::SuspiciousProcess);
    Add(Kind::Cryptominer);
    Add(Kind::MultiInjection);
    Add(Kind::ArchiveAccess);
    manager->PerformUserAction(1, UserActionType::AllowProcess);
    manager->PerformUserAction(1, UserActionType(7));
    manager->PerformUserAction(2, UserActionType::TerminateProcess);
    manager->PerformUserAction(2, UserActionType::RestoreFiles);
    manager->PerformUserAction(3, UserActionType::RestoreFiles);
    manager->PerformUserAction(4, UserActionType::AllowProcess);
    manager->PerformUserAction(4, UserActionType::Completed);

    // A value without a name is logged as 'unknown', while a named action that the kind does not
    // support keeps its name in the message, as RestoreFiles does for the cryptominer.
    EXPECT_EQ(log.SeverityOf("Successfully performed 'allow process' suspicious process user action on threadId=1"),
              Severity::Info);
    EXPECT_EQ(log.SeverityOf("Unable to perform unknown 'unknown' suspicious process user action on threadId=1"),
              Severity::Warning);
    EXPECT_TRUE(log.Contains("Successfully performed 'terminate process' suspicious cryptominer user action on threadId=2"));
    EXPECT_TRUE(log.Contains("Unable to perform unknown 'restore affected files'suspicious cryptominer user action on threadId=2"));
    EXPECT_TRUE(log.Contains("Successfully performed 'restore affected files' multi injection user action on threadId=3"));
    EXPECT_TRUE(log.Contains("Unable to perform unknown 'allow process' suspicious archive access user action on threadId=4"));
    EXPECT_TRUE(log.Contains("Successfully performed 'completed' suspicious archive access user action on threadId=4"));
}

TEST_F(UserActionManagerTest, AnIdNoCacheHoldsIsNotFoundAndCallsNothing)
{
    Make(std::nullopt);
    // Puts one threat in a cache, so that 42 is missed by comparing ids and not because nothing is
    // there.
    Add(Kind::SuspiciousProcess);
    EXPECT_EQ(manager->PerformUserAction(42, UserActionType::TerminateProcess), UserActionResult::IdNotFound);
    EXPECT_EQ(log.SeverityOf("Threat id 42 cannot be found in user action caches. Aborting 'terminate process' user "
                             "action request."),
              Severity::Error);
    EXPECT_TRUE(suspender.Calls().empty());
    EXPECT_TRUE(analytics->Calls().empty());
    // An unknown id gives an empty list and no error.
    EXPECT_TRUE(manager->FindThreat(42).empty());
}

TEST_F(UserActionManagerTest, TerminateThenCompleteMakesTwoAnalyticsCallsAndRemovesTheThreat)
{
    Make(std::nullopt);
    const ThreatId id = Add(Kind::SuspiciousProcess);
    EXPECT_EQ(manager->PerformUserAction(id, UserActionType::TerminateProcess), UserActionResult::Success);
    EXPECT_EQ(manager->PerformUserAction(id, UserActionType::Completed), UserActionResult::Success);
    EXPECT_EQ(analytics->Calls(), (Strings{"RegisterSuspiciousProcessAction 1 1", "RegisterSendRealTimeEvent 1"}));
    // Completed adds no Resume here, unlike on an unanswered threat: the termination has already
    // settled the hold on process 7.
    EXPECT_EQ(suspender.Calls(), (Strings{"Terminate 7"}));
    EXPECT_EQ(manager->PerformUserAction(id, UserActionType::Completed), UserActionResult::IdNotFound);
}

TEST_F(UserActionManagerTest, AThreatCountsOnceAsItsFirstAnswerMadeItAndATerminationThatFailedCountsNothing)
{
    Make(std::nullopt);
    // Three successful answers to the miner leave one statistics line, TRUSTED from the first; the
    // later termination does not turn it into BLOCKED.
    const ThreatId miner = Add(Kind::Cryptominer);
    EXPECT_EQ(manager->PerformUserAction(miner, UserActionType::AllowProcess), UserActionResult::Success);
    EXPECT_EQ(manager->PerformUserAction(miner, UserActionType::AllowProcess), UserActionResult::Success);
    EXPECT_EQ(manager->PerformUserAction(miner, UserActionType::TerminateProcess), UserActionResult::Success);

    // The fake reports a call named here as failed, which lets a test play a process that cannot
    // be ended.
    suspender.refused = {"Terminate 7"};
    const ThreatId process = Add(Kind::SuspiciousProcess);
    EXPECT_EQ(manager->PerformUserAction(process, UserActionType::TerminateProcess), UserActionResult::ActionFailed);
    suspender.refused.clear();
    // The failed attempt must not use up the one count, or this second answer would leave no
    // BLOCKED line.
    EXPECT_EQ(manager->PerformUserAction(process, UserActionType::TerminateProcess), UserActionResult::Success);
    EXPECT_EQ(statistics->Calls(), (Strings{"RegisterEventSuspectedCryptominer TRUSTED C:\\Apps\\p7.exe",
                                            "RegisterEventSuspiciousProcess BLOCKED C:\\Apps\\p7.exe"}));
}

TEST_F(UserActionManagerTest, AMultiInjectionThreatNamesItsTargetsNeverTheInjectingProcess)
{
    Make(std::nullopt);
    // Given in falling order to show that the targets come back as they were added and are not
    // sorted.
    const ThreatId id = Add(Kind::MultiInjection, {InternalProcessId(9), InternalProcessId(8)});
    EXPECT_EQ(manager->FindThreat(id), (std::vector<InternalProcessId>{InternalProcessId(9), InternalProcessId(8)}));

    const ThreatId empty = Add(Kind::MultiInjection, {});
    // An empty list is therefore no proof that an id is unknown: this threat exists and takes
    // answers.
    EXPECT_TRUE(manager->FindThreat(empty).empty());
    EXPECT_EQ(manager->PerformUserAction(empty, UserActionType::AllowProcess), UserActionResult::Success);
    // With no host to restore there is nothing that could fail, so the restore succeeds without a
    // callback.
    EXPECT_EQ(manager->PerformUserAction(empty, UserActionType::RestoreFiles), UserActionResult::Success);
    EXPECT_EQ(manager->PerformUserAction(empty, UserActionType::Completed), UserActionResult::Success);
    // One Resume for three actions: the allow let the injector go, and Completed finds no hold
    // left.
    EXPECT_EQ(suspender.Calls(), (Strings{"Resume 7"}));
    EXPECT_TRUE(callbacks.empty());
}

// Each entry is one hold on the host's injected threads, so the host named by three records is
// resumed three times; it is still one process whose files are restored, listed and forgotten.
TEST_F(UserActionManagerTest, AHostNamedByOneRecordOrByThreeIsRestoredAndListedOnce)
{
    for (const std::size_t records : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(records) + " records");
        Make(std::nullopt);
        // The parentheses matter: they ask for as many copies of host 8 as there are records,
        // where braces would list elements.
        const ThreatId id = Add(Kind::MultiInjection, std::vector<InternalProcessId>(records, InternalProcessId(8)));
        EXPECT_EQ(manager->FindThreat(id), (std::vector<InternalProcessId>{InternalProcessId(8)}));
        EXPECT_EQ(manager->PerformUserAction(id, UserActionType::TerminateProcess), UserActionResult::Success);
        EXPECT_EQ(manager->PerformUserAction(id, UserActionType::RestoreFiles), UserActionResult::Success);
        EXPECT_EQ(manager->PerformUserAction(id, UserActionType::Completed), UserActionResult::Success);
        EXPECT_EQ(callbacks, (Strings{"RestoreFiles 8", "ReleaseSnapshots 8", "RemoveSuspiciousProcess 8"}));
        // Ending goes by host and not by hold: three entries for host 8 still make a single
        // TerminateInjectedThreads.
        EXPECT_EQ(suspender.Calls(), (Strings{"Terminate 7", "TerminateInjectedThreads 8"}));
    }
    // The counterpart to the termination above: an allow has to undo all three holds, since host 8
    // would otherwise stay held by the remaining two.
    Make(std::nullopt);
    const ThreatId held = Add(Kind::MultiInjection, std::vector<InternalProcessId>(3, InternalProcessId(8)));
    EXPECT_EQ(manager->PerformUserAction(held, UserActionType::AllowProcess), UserActionResult::Success);
    EXPECT_EQ(suspender.Calls(), (Strings{"Resume 7", "ResumeInjectedThreads 8", "ResumeInjectedThreads 8",
                                          "ResumeInjectedThreads 8"}));
}

TEST_F(UserActionManagerTest, StepsForProcessesNoLongerKnownAreSkippedWithAWarning)
{
    Make(std::nullopt);
    // None of the ids 20 to 23, 30 and 31 is in the process collection, so every lookup for these
    // threats comes back empty.
    std::vector<InternalProcessId> targets{InternalProcessId(30), InternalProcessId(31)};
    const ThreatId injection = manager->AddSuspiciousMultiInjectionAction(InternalProcessId(20), targets);
    const ThreatId suspicious = manager->AddSuspiciousProcessAction(InternalProcessId(21));
    const ThreatId archive = manager->AddArchiveAccessProcessAction(InternalProcessId(22));
    const ThreatId miner = manager->AddSuspiciousCryptominingProcessAction(InternalProcessId(23));
    // A process that is gone could not be resumed, ended or have its files restored: that is a
    // failure; the other steps are skipped and the action goes on.
    for (const auto& [action, result] : {std::pair(UserActionType::AllowProcess, UserActionResult::ActionFailed),
                                         std::pair(UserActionType::TerminateProcess, UserActionResult::ActionFailed),
                                         std::pair(UserActionType::RestoreFiles, UserActionResult::ActionFailed),
                                         std::pair(UserActionType::Completed, UserActionResult::Success)}) {
        // The same threat takes all four actions in turn: a failed one leaves it in its cache, and
        // Completed comes last because it removes the threat.
        EXPECT_EQ(manager->PerformUserAction(injection, action), result);
    }
    EXPECT_EQ(manager->PerformUserAction(suspicious, UserActionType::RestoreFiles), UserActionResult::ActionFailed);
    EXPECT_EQ(manager->PerformUserAction(archive, UserActionType::Completed), UserActionResult::Success);
    EXPECT_EQ(manager->PerformUserAction(miner, UserActionType::AllowProcess), UserActionResult::ActionFailed);

    for (const char* line : {
             "Fail to resume process because process id=20 (internal) cannot be found.",
             "Fail to terminate process because process id=20 (internal) cannot be found.",
             "Fail to resume injected threads from targeted process because process id=30 (internal) cannot be found.",
             "Fail to terminate injected threads from targeted process because process id=31 (internal) cannot be found.",
             "Fail to perform restoration of files affected by suspicious process because process id=30 (internal) cannot be found.",
             "Fail to perform restoration of files affected by suspicious process because process id=21 (internal) cannot be found.",
             "Fail to remove suspicious process because process id=31 (internal) cannot be found.",
             "Fail to remove suspicious archive access process because process id=22 (internal) cannot be found.",
             "Fail to resume process because process id=23 (internal) cannot be found.",
         }) {
        EXPECT_EQ(log.SeverityOf(line), Severity::Warning) << line;
    }
    // Without process information no step gets as far as the suspender.
    EXPECT_TRUE(suspender.Calls().empty());
    // The driver needs only the ids to let the copies of the hosts go.
    EXPECT_EQ(callbacks, (Strings{"ReleaseSnapshots 30", "ReleaseSnapshots 31"}));
}

TEST_F(UserActionManagerTest, AProcessThatCouldNotBeResumedOrEndedFailsTheActionAndChangesNothing)
{
    // In the last row the refusal comes at the third of three steps, after process 7 and host 8
    // were resumed, and the whole action still has to fail.
    const struct {
        Kind kind;
        UserActionType action;
        std::string refused;
    } cases[] = {
        {Kind::SuspiciousProcess, UserActionType::TerminateProcess, "Terminate 7"},
        {Kind::SuspiciousProcess, UserActionType::AllowProcess, "Resume 7"},
        {Kind::Cryptominer, UserActionType::TerminateProcess, "Terminate 7"},
        {Kind::Cryptominer, UserActionType::AllowProcess, "Resume 7"},
        {Kind::MultiInjection, UserActionType::TerminateProcess, "Terminate 7"},
        {Kind::MultiInjection, UserActionType::AllowProcess, "ResumeInjectedThreads 9"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(std::string(KindName(item.kind)) + " " + item.refused);
        Make(std::nullopt);
        // Set after Make, which empties the list of refusals.
        suspender.refused = {item.refused};
        const ThreatId id = Add(item.kind);
        EXPECT_EQ(manager->PerformUserAction(id, item.action), UserActionResult::ActionFailed);
        EXPECT_TRUE(analytics->Calls().empty());
        EXPECT_EQ(manager->FindThreat(id).empty(), false);  // still pending
        // The message has to say that the action failed; the test for the wording of successful
        // and unknown actions does not cover this case.
        EXPECT_TRUE(log.ContainsSubstring("Failed to perform '"));
        suspender.refused.clear();
        // The same id is answered again once nothing is refused. The single analytics call
        // afterwards therefore belongs to this attempt and not to the failed one.
        EXPECT_EQ(manager->PerformUserAction(id, item.action), UserActionResult::Success);
        EXPECT_EQ(analytics->Calls().size(), 1u);
    }
}

// Linux cannot end one thread of another process: ending a multi injection ends the injector,
// counts it and records the decision although no injected thread could be ended.
TEST_F(UserActionManagerTest, AMultiInjectionEndedWhoseInjectedThreadsStayIsCountedDecidedAndSucceeds)
{
    Make(std::nullopt);
    // Both targets refuse while "Terminate 7" goes through. The result follows the injector, so
    // this is a success, whereas an allow fails when one target cannot be resumed.
    suspender.refused = {"TerminateInjectedThreads 8", "TerminateInjectedThreads 9"};
    const ThreatId id = Add(Kind::MultiInjection);
    EXPECT_EQ(manager->PerformUserAction(id, UserActionType::TerminateProcess), UserActionResult::Success);
    EXPECT_EQ(suspender.Calls(), (Strings{"Terminate 7", "TerminateInjectedThreads 8", "TerminateInjectedThreads 9"}));
    EXPECT_EQ(statistics->Calls(), (Strings{"RegisterEventSuspiciousProcess BLOCKED C:\\Apps\\p7.exe"}));
    EXPECT_EQ(analytics->Calls(), (Strings{"RegisterSuspiciousProcessAction 1 1"}));
    EXPECT_EQ(log.SeverityOf("Successfully performed 'terminate process' multi injection user action on threadId=1"),
              Severity::Info);
    // Two entries are the two targets; the termination alone does not take the threat out of its
    // cache.
    EXPECT_EQ(manager->FindThreat(id).size(), 2u) << "pending until Completed";

    // A target that is gone is skipped with its warning, as on any other step.
    Make(std::nullopt);
    // 40 is not in the process collection, while the injector 7 is, so the termination can still
    // do its main part.
    const ThreatId gone = Add(Kind::MultiInjection, {InternalProcessId(40)});
    EXPECT_EQ(manager->PerformUserAction(gone, UserActionType::TerminateProcess), UserActionResult::Success);
    EXPECT_EQ(log.SeverityOf("Fail to terminate injected threads from targeted process because process id=40 "
                             "(internal) cannot be found."),
              Severity::Warning);
    EXPECT_EQ(analytics->Calls(), (Strings{"RegisterSuspiciousProcessAction 1 1"}));
}

TEST_F(UserActionManagerTest, AMultiInjectionEndsTheRealInjectorWhenTheLibraryCannotEndInjectedThreads)
{
    // Would run for a minute by itself, much longer than the wait below, so an early end is the
    // manager's doing.
    Morvane::Testing::ChildProcess injector({"sleep", "60"});
    // Named as the driver names it: the service acts on it by that id.
    ProcessInfo process = Process(Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(injector.Pid())).value());
    process.systemWideId = Common::ProcessID<Common::SystemWideTag>(static_cast<std::uint32_t>(injector.Pid()));
    processes.AddProcess(process);
    // The test keeps its own pointer beside the suspender's, to set the status first and read the
    // calls afterwards.
    auto api = std::make_shared<Protection::Testing::RecordingVardenoAPI>();
    api->SetStatus("VardenoTerminateProcessInjectedThreads", 50);  // what the library answers on Linux
    Protection::Windows::ProcessSuspender real(std::make_shared<Protection::Testing::RecordingSession>(), api, 5000,
                                               processes);
    Metrics::Testing::RecordingAnalyticsCollector recorded;
    Metrics::Testing::RecordingStatisticsCollector counted;
    // Without settings or a timer, since this test needs no clean-up and does not call Start.
    UserActionManager actions(clock, processes, real, recorded, counted, UserActionManager::MakeCleanUp(std::nullopt, nullptr));
    // The host runs: its injected threads are asked of the driver by its id.
    Morvane::Testing::ChildProcess host({"sleep", "60"});
    ProcessInfo target = Process(Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(host.Pid())).value());
    target.systemWideId = Common::ProcessID<Common::SystemWideTag>(static_cast<std::uint32_t>(host.Pid()));
    processes.AddProcess(target);
    // A variable and not a temporary, because the add takes the entries out of the vector it is
    // given.
    std::vector<InternalProcessId> targets{target.internalId};
    const ThreatId id = actions.AddSuspiciousMultiInjectionAction(process.internalId, targets);

    EXPECT_EQ(actions.PerformUserAction(id, UserActionType::TerminateProcess), UserActionResult::Success);
    const std::optional<int> status = injector.Wait(10s);
    // Nothing is returned if the child has not ended in time, so this has to be asserted before
    // the status is read.
    ASSERT_TRUE(status);
    // Looks for death by SIGKILL and not merely for an end, which tells a killed child from one
    // that returned by itself.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    // The library is asked about the host's injected threads alone; the end of the injector does
    // not pass through it.
    EXPECT_EQ(api->CallNames(), (Strings{"VardenoTerminateProcessInjectedThreads"}));
    EXPECT_EQ(counted.Calls(), (Strings{"RegisterEventSuspiciousProcess BLOCKED " + Morvane::Platform::Text::WideToUtf8(process.imagePath)}));
    EXPECT_EQ(recorded.Calls(), (Strings{"RegisterSuspiciousProcessAction 1 1"}));
    // The refusal by the library is logged even though the action as a whole reports success.
    EXPECT_TRUE(log.ContainsSubstring("Failed to terminate injected threads of process "));
}

// An answer whose goal is reached already is no failure: a second allow, an allow of a process
// the detection could not hold, finds nothing to resume and says so; a terminate still ends.
TEST_F(UserActionManagerTest, AnAllowOfWhatRunsAlreadySucceedsSayingThereIsNothingToResume)
{
    // One row for each kind that can hold a process: the steps of the first allow, those of a
    // later terminate, and the log lines of the second allow, which has no steps.
    const struct {
        Kind kind;
        Strings firstAllow;
        Strings terminate;
        std::vector<std::string> lines;
    } cases[] = {
        {Kind::SuspiciousProcess, {"Resume 7"}, {"Terminate 7"}, {"is not held: nothing to resume"}},
        {Kind::Cryptominer, {"Resume 7"}, {"Terminate 7"}, {"is not held: nothing to resume"}},
        {Kind::MultiInjection,
         {"Resume 7", "ResumeInjectedThreads 8", "ResumeInjectedThreads 9"},
         {"Terminate 7", "TerminateInjectedThreads 8", "TerminateInjectedThreads 9"},
         {"is not held: nothing to resume",
          "Injected threads of the targets of process 7 (internal) were let go before: nothing to resume"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(KindName(test.kind));
        Make(std::nullopt);
        const ThreatId id = Add(test.kind);
        EXPECT_EQ(manager->PerformUserAction(id, UserActionType::AllowProcess), UserActionResult::Success);
        EXPECT_EQ(suspender.Calls(), test.firstAllow);
        // Cleared between the answers, so the lists below show what each of them did alone.
        suspender.ClearCalls();
        EXPECT_EQ(manager->PerformUserAction(id, UserActionType::AllowProcess), UserActionResult::Success);
        EXPECT_TRUE(suspender.Calls().empty()) << "resumed once only";
        for (const std::string& line : test.lines) {
            EXPECT_TRUE(log.ContainsSubstring(line)) << line;
        }
        EXPECT_EQ(manager->PerformUserAction(id, UserActionType::TerminateProcess), UserActionResult::Success);
        // The full list of steps: an earlier allow does not shorten a termination, as the process
        // runs and can still be ended.
        EXPECT_EQ(suspender.Calls(), test.terminate);
        EXPECT_EQ(statistics->Calls().size(), 1u) << "counted once, by the first answer";

        // Never held: the allow succeeds, counts the answer and resumes nothing of it.
        Make(std::nullopt);
        // Makes the fake answer that process 7 is not held. The manager asks before it resumes, so
        // no Resume is even tried.
        suspender.notHeld = {7};
        // Without targets the multi injection has only its injector, so none of the three kinds
        // has a step left to take.
        const ThreatId unheld = Add(test.kind, {});
        EXPECT_EQ(manager->PerformUserAction(unheld, UserActionType::AllowProcess), UserActionResult::Success);
        EXPECT_TRUE(suspender.Calls().empty());
        EXPECT_EQ(statistics->Calls().size(), 1u);
    }
}

// Each target entry stands for one hold the detection took on the target's injected threads:
// the allow resumes each one, once.
TEST_F(UserActionManagerTest, AThreatNamingOneHostTenTimesResumesItTenTimesOnce)
{
    Make(std::nullopt);
    const ThreatId id = Add(Kind::MultiInjection, std::vector<InternalProcessId>(10, InternalProcessId(8)));
    EXPECT_EQ(manager->PerformUserAction(id, UserActionType::AllowProcess), UserActionResult::Success);
    Strings expected{"Resume 7"};
    // Ten equal lines after the injector's one, compared exactly: nine would leave a hold behind,
    // eleven would undo one that somebody else took.
    expected.insert(expected.end(), 10, "ResumeInjectedThreads 8");
    EXPECT_EQ(suspender.Calls(), expected);
    EXPECT_EQ(manager->PerformUserAction(id, UserActionType::AllowProcess), UserActionResult::Success);
    // Neither the second allow nor Completed may add to the list; the threat has given back its
    // ten holds and has no claim to more.
    EXPECT_EQ(manager->PerformUserAction(id, UserActionType::Completed), UserActionResult::Success);
    EXPECT_EQ(suspender.Calls(), expected) << "nothing held is left to resume";
}

// A threat never leaves its holds behind: Completed before any answer lets go what the threat
// holds, as the clean-up does; after a terminate the injected threads that could not be ended
// stay held, which the log says.
TEST_F(UserActionManagerTest, CompletedLetsGoWhatAnUnansweredThreatHoldsAndKeepsWhatATerminateCouldNotEnd)
{
    // In a row, before holds the answers given ahead of Completed, released the suspender calls
    // that Completed itself must make, and line its log message, empty when no message is looked
    // for.
    const struct {
        const char* name;
        std::vector<UserActionType> before;
        Strings released;
        std::string line;
    } cases[] = {
        {"unanswered", {}, {"Resume 7", "ResumeInjectedThreads 8", "ResumeInjectedThreads 9"},
         "Threat id 1 leaves without an answer: resuming the injected threads of its targets"},
        {"allowed", {UserActionType::AllowProcess}, {}, ""},
        {"terminated", {UserActionType::TerminateProcess}, {},
         "Threat id 1 was answered with a termination: the injected threads of its targets stay held while the "
         "service runs, and their processes are ended when it stops"},
        {"allowed twice, then terminated",
         {UserActionType::AllowProcess, UserActionType::AllowProcess, UserActionType::TerminateProcess}, {}, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Make(std::nullopt);
        // With these refusals the hosts' injected threads outlast a termination, which is the
        // state that tells the rows apart.
        suspender.refused = {"TerminateInjectedThreads 8", "TerminateInjectedThreads 9"};  // as on Linux
        const ThreatId id = Add(Kind::MultiInjection);
        for (const UserActionType action : test.before) {
            EXPECT_EQ(manager->PerformUserAction(id, action), UserActionResult::Success);
        }
        // Drops the calls of the earlier answers, so only the steps of Completed are compared.
        suspender.ClearCalls();
        EXPECT_EQ(manager->PerformUserAction(id, UserActionType::Completed), UserActionResult::Success);
        // Only the unanswered threat still resumes anything. An allow has done so before, and
        // after a termination the threads must not be set running by a mere Completed.
        EXPECT_EQ(suspender.Calls(), test.released);
        if (!test.line.empty()) {
            EXPECT_TRUE(log.Contains(test.line)) << test.line;
        }
    }
    // What a terminate could not end is said plainly, with what becomes of it.
    EXPECT_TRUE(log.ContainsSubstring("keeps running: its injected threads cannot be ended alone and stay held "
                                      "while the service runs; the process is ended when the service stops"));
    // Comes from the row that allows first and then terminates. The log is not cleared between the
    // rows, so these two checks can look back over the whole table.
    EXPECT_TRUE(log.ContainsSubstring("keeps running: its injected threads cannot be ended alone and run, as an "
                                      "earlier allow let them go"));

    // The other kinds let their process go the same way.
    for (const Kind kind : {Kind::SuspiciousProcess, Kind::Cryptominer}) {
        SCOPED_TRACE(KindName(kind));
        Make(std::nullopt);
        const ThreatId id = Add(kind);
        EXPECT_EQ(manager->PerformUserAction(id, UserActionType::Completed), UserActionResult::Success);
        EXPECT_EQ(suspender.Calls(), (Strings{"Resume 7"}));
        EXPECT_TRUE(log.ContainsSubstring("Threat id 1 leaves without an answer: resuming process "));
    }
}

// The user's answers that leave a restore owed outlive the service: a termination keeps the
// threat's process in the record until the user restores its files or completes the threat, and
// each restore is owed until it has run.
TEST_F(UserActionManagerTest, AnswersThatLeaveARestoreOwedAreNotedInTheSuspensionRecord)
{
    // Has to be set before Make, which passes it to the manager's constructor.
    record = std::make_shared<Protection::Testing::RecordingSuspensionRecord>();
    // Writes the notes into the list the restores go to, so one comparison shows their order. The
    // count of suspender calls places a note among the process steps: "after 0 steps" means before
    // the termination.
    record->onCall = [this](const std::string& line) {
        // Where each note falls among the suspender's steps and the restores.
        callbacks.push_back("record: " + line + " after " + std::to_string(suspender.Calls().size()) + " steps");
    };
    Make(std::nullopt);
    const ThreatId id = Add(Kind::SuspiciousProcess);
    ASSERT_EQ(manager->PerformUserAction(id, UserActionType::TerminateProcess), UserActionResult::Success);
    ASSERT_EQ(manager->PerformUserAction(id, UserActionType::RestoreFiles), UserActionResult::Success);
    ASSERT_EQ(manager->PerformUserAction(id, UserActionType::RestoreFiles), UserActionResult::Success)
        << "a second restore is carried out as the first";
    // Both restores are still open, because the fixture has kept their done functions without
    // calling them.
    ASSERT_EQ(restoresRunning.size(), 2u);
    // The wish to end process 7 is noted at 0 steps, its outcome at 1, and each OweRestore stands
    // directly before its RestoreFiles. Noted the other way round, an interruption between the two
    // would leave a begun restore that no record knows of.
    const Strings whileRestoring = {"record: AwaitUser 7 after 0 steps", "record: StopOutcome 7 took effect after 1 steps",
                                    "record: OweRestore 7 after 1 steps", "RestoreFiles 7",
                                    "record: OweRestore 7 after 1 steps", "RestoreFiles 7"};
    EXPECT_EQ(callbacks, whileRestoring) << "noted before the end of the process and before each restore";
    // The test now plays the end of both restores; a RestoreDone is noted for each, so two debts
    // are paid off by two notes and not by one.
    for (const auto& done : restoresRunning) {
        done();
    }
    ASSERT_EQ(manager->PerformUserAction(id, UserActionType::Completed), UserActionResult::Success);
    EXPECT_EQ(record->Calls(), (Strings{"AwaitUser 7", "StopOutcome 7 took effect", "OweRestore 7", "OweRestore 7",
                                        "RestoreDone 7", "RestoreDone 7", "UserDone 7"}));

    // An allow leaves nothing owed; the targets of a multi injection are restored as owed too (as
    // hosts, their injected code held for the threat), and its injector waits for the user no
    // more once they are.
    record->ClearCalls();
    // Its allow leaves no trace in the list below, which starts with the multi injection's first
    // host.
    const ThreatId allowed = Add(Kind::SuspiciousProcess);
    ASSERT_EQ(manager->PerformUserAction(allowed, UserActionType::AllowProcess), UserActionResult::Success);
    const ThreatId multi = Add(Kind::MultiInjection);
    ASSERT_EQ(manager->PerformUserAction(multi, UserActionType::RestoreFiles), UserActionResult::Success);
    // UserDone for the injector is noted although neither host's restore has finished: the debts
    // of 8 and 9 are kept under their own ids from here on.
    EXPECT_EQ(record->Calls(), (Strings{"OweHostRestore 8", "OweHostRestore 9", "UserDone 7"}));
}

// A restore the user asks for that has nothing to restore (the driver refused to list the files,
// or lists none: their snapshots are gone, or the driver knows the process by another id) fails to
// the user with an error line; it is not owed in the record, and the threat still waits for the
// user.
TEST_F(UserActionManagerTest, ARestoreThatHasNothingToRestoreFailsToTheUser)
{
    record = std::make_shared<Protection::Testing::RecordingSuspensionRecord>();
    Make(std::nullopt);
    for (const auto& [listing, why] : {std::pair(FilesToRestore::Listing::NotListed, "the driver did not list them (refused)"),
                                       std::pair(FilesToRestore::Listing::None, "the driver lists no file changed by it")}) {
        SCOPED_TRACE(why);
        // Make is not called again inside the loop, so the lines of the first listing have to be
        // removed before the second is tried.
        log.Clear();
        // Copies both values into the callback: the manager keeps it beyond this step, and a
        // structured binding cannot be captured by name in C++17.
        manager->FilesToRestoreCallback = [listing = listing, why = why](const ProcessInfo&) {
            return FilesToRestore{listing, why};
        };
        // Both threats name process 7 and stay in the cache, hence the second has id 2 and the
        // message below is built from the id.
        const ThreatId single = Add(Kind::SuspiciousProcess);
        EXPECT_EQ(manager->PerformUserAction(single, UserActionType::RestoreFiles), UserActionResult::ActionFailed);
        EXPECT_EQ(log.SeverityOf("Cannot restore the files changed by process [7 (internal), 0 (system-wide), "
                                 "\"C:\\Apps\\p7.exe\"]: " + std::string(why)),
                  Severity::Error)
            << testing::PrintToString(log.Messages());
        EXPECT_EQ(log.SeverityOf("Failed to perform 'restore affected files' suspicious process user action on "
                                 "threadId=" + std::to_string(single)),
                  Severity::Error);
        EXPECT_FALSE(log.ContainsSubstring("Successfully performed 'restore affected files'"));
    }
    // The listing is asked first, and RestoreFilesCallback is not reached when it yields nothing.
    EXPECT_TRUE(callbacks.empty());
    EXPECT_TRUE(record->Calls().empty()) << "nothing owed for what was not restored, no UserDone";
}

// A multi-injection threat restores each host that changed files; a host that changed none has
// nothing to restore, which is no failure: the restore succeeds and the threat is the user's done
// once no host's listing was refused. A refused listing fails it, the other hosts restored all
// the same, and the threat stays the user's.
TEST_F(UserActionManagerTest, AMultiInjectionRestoresItsHostsAndFailsOnlyForAListingRefused)
{
    using Listing = FilesToRestore::Listing;
    // Each row gives the listing answered for host 8 and for host 9. One NotListed is enough to
    // fail the action and to hold back UserDone 7, while a None merely leaves its host out of the
    // callbacks and the record.
    const struct {
        const char* name;
        Listing host8;
        Listing host9;
        UserActionResult result;
        Strings callbacks;
        Strings record;
    } cases[] = {
        {"both with files", Listing::Files, Listing::Files, UserActionResult::Success,
         {"RestoreFiles 8", "RestoreFiles 9"}, {"OweHostRestore 8", "OweHostRestore 9", "UserDone 7"}},
        {"one changed no file", Listing::None, Listing::Files, UserActionResult::Success, {"RestoreFiles 9"},
         {"OweHostRestore 9", "UserDone 7"}},
        {"neither changed a file", Listing::None, Listing::None, UserActionResult::Success, {}, {"UserDone 7"}},
        {"one listing refused", Listing::NotListed, Listing::Files, UserActionResult::ActionFailed,
         {"RestoreFiles 9"}, {"OweHostRestore 9"}},
        {"refused and none", Listing::None, Listing::NotListed, UserActionResult::ActionFailed, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each row, made before Make passes it on, so its calls start empty.
        record = std::make_shared<Protection::Testing::RecordingSuspensionRecord>();
        Make(std::nullopt);
        log.Clear();
        // Holds c by reference, so it may be called only within this round of the loop; the next
        // Make replaces the manager that keeps it.
        manager->FilesToRestoreCallback = [&](const ProcessInfo& info) {
            // Only the targets 8 and 9 are asked about, so whatever is not 8 is taken for 9.
            const Listing listing = info.internalId.Value() == 8 ? c.host8 : c.host9;
            return FilesToRestore{listing, listing == Listing::None ? "none listed" : "refused"};
        };
        const ThreatId multi = Add(Kind::MultiInjection);
        EXPECT_EQ(manager->PerformUserAction(multi, UserActionType::RestoreFiles), c.result);
        EXPECT_EQ(callbacks, c.callbacks);
        EXPECT_EQ(record->Calls(), c.record);
        // Checked for host 8 alone, as the line expected below carries its id and path.
        if (c.host8 == Listing::None) {
            EXPECT_EQ(log.SeverityOf("Nothing to restore of process [8 (internal), 0 (system-wide), "
                                     "\"C:\\Apps\\p8.exe\"]: none listed"),
                      Severity::Info)
                << testing::PrintToString(log.Messages());
        }
        // Compares two conditions, so the error line must be there when the action fails and must
        // be missing when it succeeds.
        EXPECT_EQ(log.ContainsSubstring("Cannot restore the files changed by process"),
                  c.result == UserActionResult::ActionFailed);
    }

    // A host the processes no longer know cannot be restored: the restore fails.
    record = std::make_shared<Protection::Testing::RecordingSuspensionRecord>();
    Make(std::nullopt);
    // None for a known host is no failure, as the table above shows, so the failure expected here
    // can only stem from host 10.
    manager->FilesToRestoreCallback = [](const ProcessInfo&) { return FilesToRestore{Listing::None, "none listed"}; };
    const ThreatId unknownHost = Add(Kind::MultiInjection, {InternalProcessId(8), InternalProcessId(10)});
    EXPECT_EQ(manager->PerformUserAction(unknownHost, UserActionType::RestoreFiles), UserActionResult::ActionFailed);
    // Host 8 had nothing to restore and host 10 could not be found, so no debt is noted, and the
    // failure holds back UserDone as well.
    EXPECT_TRUE(record->Calls().empty());
}

// The user's termination of a multi-injection threat notes its injector as awaiting the user, with
// the hosts whose files the threat restores, as a single process's is; a termination that fails
// is noted as such, so that the process is not taken for decided.
TEST_F(UserActionManagerTest, AMultiInjectionTerminatedByTheUserAwaitsTheUserWithItsHosts)
{
    record = std::make_shared<Protection::Testing::RecordingSuspensionRecord>();
    Make(std::nullopt);
    // Host 8 is named twice to show that the note lists a host once, in the order of first
    // mention: 8, 9, 8 becomes "hosts 8 9".
    const ThreatId multi = Add(Kind::MultiInjection, {InternalProcessId(8), InternalProcessId(9), InternalProcessId(8)});
    ASSERT_EQ(manager->PerformUserAction(multi, UserActionType::TerminateProcess), UserActionResult::Success);
    ASSERT_EQ(manager->PerformUserAction(multi, UserActionType::Completed), UserActionResult::Success);
    // The outcome follows the AwaitUser note, and UserDone comes with Completed although no
    // restore was ever asked for.
    EXPECT_EQ(record->Calls(), (Strings{"AwaitUser 7 hosts 8 9", "StopOutcome 7 took effect", "UserDone 7"}));

    for (const Kind kind : {Kind::SuspiciousProcess, Kind::MultiInjection}) {
        SCOPED_TRACE(KindName(kind));
        Make(std::nullopt);
        // The record is shared with the manager before it, so its earlier notes are dropped.
        record->ClearCalls();
        suspender.refused = {"Terminate 7"};
        const ThreatId id = Add(kind);
        EXPECT_EQ(manager->PerformUserAction(id, UserActionType::TerminateProcess), UserActionResult::ActionFailed);
        // The last note counts: it takes back the AwaitUser written before the attempt, when the
        // outcome was not yet known.
        EXPECT_EQ(record->Calls().back(), "StopOutcome 7 failed");
    }
}

TEST_F(UserActionManagerTest, AnEmptyCallbackThrowsToTheCallerAndReleasesTheLock)
{
    Make(std::nullopt);
    // Calling an empty std::function throws std::bad_function_call, which here stands for any
    // exception out of a callback.
    manager->RestoreFilesCallback = nullptr;
    const ThreatId id = Add(Kind::SuspiciousProcess);
    EXPECT_THROW(manager->PerformUserAction(id, UserActionType::RestoreFiles), std::bad_function_call);
    // Would hang or fail if the exception had left the manager's lock taken; the id 2 also shows
    // that the numbering goes on undisturbed.
    EXPECT_EQ(manager->AddSuspiciousProcessAction(InternalProcessId(8)), 2u);
    // The threat whose restore threw is still in its cache and can be completed as usual.
    EXPECT_EQ(manager->PerformUserAction(id, UserActionType::Completed), UserActionResult::Success);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Protocol
