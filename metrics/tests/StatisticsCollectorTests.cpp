/*
 * Tests the Windows statistics collector together with its real XML serializer, a manual clock,
 * hand-fired timers and a recorded session. Registrations are mostly posted to an executor, so the
 * fixture's helpers drain it before they read events or fire a timer. The graph timer turns the
 * events since the last sample into a graph node, and the save timer writes the document if it has
 * changed. Restarting on the same folder then shows what really reached the file, including after
 * failed saves, unreadable files and texts the schema refuses.
 */
#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/FileText.h"
#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/async/testing/ManualTimer.h"
#include "common/testing/RunCommand.h"
#include "common/time/testing/ManualPosixTime.h"
#include "config/settings/SettingsDocuments.h"
#include "metrics/tests/StatisticsTestSupport.h"
#include "metrics/windows/StatisticsCollector.h"
#include "metrics/windows/StatisticsSerializer.h"
#include "protection/testing/RecordingSession.h"

namespace Morvane::Dravik::Tervalis::Metrics::Testing {
namespace {

namespace S = Tervalis::Statistics;
using Morvane::Dravik::Async::Testing::ManualTimer;
using Morvane::Dravik::Async::Testing::ManualTimerState;
using Windows::StatisticsCollector;
using Windows::StatisticsSerializer;

using Ids = std::vector<std::uint64_t>;

// Holds the collector and what it depends on. Tests call Start() themselves, so they can first set
// the clock or put a file in the folder for the collector to load.
class StatisticsCollectorTest : public ::testing::Test {
protected:
    // Both timers report to the fixture's timer states, which is how a test fires them and reads
    // their durations. With withTimers false the collector receives null timers and has to manage
    // without graphs and periodic saves.
    void Start(bool withTimers = true)
    {
        std::unique_ptr<ManualTimer> graph;
        std::unique_ptr<ManualTimer> save;
        if (withTimers) {
            graph = std::make_unique<ManualTimer>(graphTimer);
            save = std::make_unique<ManualTimer>(saveTimer);
        }
        collector = std::make_unique<StatisticsCollector>(
            executor.Executor(), time, session, std::make_unique<StatisticsSerializer>(StatisticsFile),
            std::move(graph), std::chrono::seconds(5), std::move(save), std::chrono::seconds(60));
    }
    // Stops the collector as the service does, then builds a new one on the same folder.
    void Restart()
    {
        // The order matters: queued registrations must be in the document before it is saved, and
        // the old collector must be gone before the new one loads the file.
        executor.Drain();
        collector->SerializeStatistics();
        collector.reset();
        Start();
    }
    void Settings()
    {
        collector->RegisterEventSettings(S::SettingsName::FILE_PROTECTION, S::SettingsStatus::ENABLED);
    }
    void Process(S::EventResult result)
    {
        collector->RegisterEventSuspiciousProcess(result, L"C:\\a.exe", std::nullopt, false);
    }
    void SelfDefense(S::SelfDefenseType type, std::optional<std::wstring> affected, bool interpreter = false)
    {
        collector->RegisterEventSelfDefense(type, L"C:\\p.exe", std::nullopt, affected, interpreter);
    }
    // Returns the events oldest first, so that an index equals the event id in a fresh history.
    // The walker delivers the newest first, hence the insertion at the front. The pointers do not
    // own the events, so use them before the collector is reset or restarted.
    std::vector<const S::Event*> Events()
    {
        executor.Drain();
        std::vector<const S::Event*> events;
        collector->VisitEventsWithOffset(std::numeric_limits<std::uint64_t>::max(), 0,
                                         [&](const S::Event& event) { events.insert(events.begin(), &event); });
        return events;
    }
    // Copies the nodes, oldest first. Without a limit the collector returns all it keeps, while a
    // limit of 0 returns none.
    std::vector<StatisticsCollectorInterface::GraphsNode> Graphs(std::optional<std::uint64_t> limit = std::nullopt)
    {
        std::vector<StatisticsCollectorInterface::GraphsNode> nodes;
        collector->VisitGraphs(limit, [&](const auto& node) { nodes.push_back(node); });
        return nodes;
    }
    // Sets what the session reports, with 2 watched processes and 3 protected files, and takes one
    // sample. Draining first makes sure that events registered before the call belong to this
    // sample. A failed ASSERT here ends only this helper, not the calling test.
    void SampleWith(std::uint64_t total)
    {
        session->basicInformation = Protection::BasicSessionInformation{total, 2, 3, std::nullopt};
        executor.Drain();
        ASSERT_TRUE(graphTimer.Fire());
    }
    // Drains first so that the save sees the registrations made so far. Fire() must succeed, which
    // also shows that the timer was armed again after the previous save.
    void SaveOnTimer()
    {
        executor.Drain();
        ASSERT_TRUE(saveTimer.Fire());
    }

    // Members are destroyed in reverse order: the folder, log, clock and session come before the
    // collector so that they outlive it.
    StatisticsFolder folder;
    Morvane::Testing::ScopedLogCapture log;
    Common::Testing::ManualPosixTime time;
    std::shared_ptr<Protection::Testing::RecordingSession> session =
        std::make_shared<Protection::Testing::RecordingSession>();
    std::unique_ptr<StatisticsCollector> collector;
    ManualTimerState graphTimer;
    ManualTimerState saveTimer;
    // Last, so that it stops (running what is queued) before the collector ends.
    RunningExecutor executor;
};

TEST_F(StatisticsCollectorTest, EachRegistrationAddsItsEventWithTheNextIdAndTheTaskTime)
{
    time.Set(boost::posix_time::milliseconds(1'700'000'000'123));
    // The offset of two hours is 7,200,000 ms, which turns 1700000000123 into the expected local
    // time 1700007200123.
    time.SetLocalOffset(boost::posix_time::hours(2));
    Start();
    collector->RegisterEventList(S::ListType::WHITE, S::ListStatus::ADDED, L"C:\\w\u00e9.exe",
                                 Cfg::FilterReason::CRYPTOMINER);
    // Two of the three files succeeded, so the restored files counter must end at 2; the failed
    // one is not counted.
    collector->RegisterEventRecovery({{"C:\\a", "C:\\r\\a", S::AffectedFileStatus::SUCCEEDED},
                                      {"C:\\b", "", S::AffectedFileStatus::FAILED},
                                      {"C:\\c", "C:\\r\\c", S::AffectedFileStatus::SUCCEEDED}});
    // An event takes its time when its task runs. Without this drain the posted list event could
    // run after the clock moves and get a time 5 ms too late.
    executor.Drain();
    time.Advance(boost::posix_time::milliseconds(5));
    SelfDefense(S::SelfDefenseType::MBR_PROTECTION, std::nullopt);
    Settings();
    collector->RegisterEventSuspiciousConnection(S::EventResult::BLOCKED, L"10.0.0.1", L"S-1-5-18", L"host",
                                                 std::nullopt);
    Process(S::EventResult::BLOCKED);
    collector->RegisterEventSuspectedCryptominer(S::EventResult::TRUSTED, L"C:\\m.exe", L"x.js", true);

    const auto events = Events();
    const std::vector<std::string> kinds{"EventList",     "EventRecovery",  "EventSelfDefense",
                                         "EventSettings", "EventSuspiciousConnection", "EventSuspiciousProcess",
                                         "EventSuspectedCryptominer"};
    ASSERT_EQ(events.size(), kinds.size());
    // The recovery is registered on the caller's thread, so it may come before the posted list event.
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]->Id, i);
    }
    std::vector<std::string> seen;
    for (const auto* event : events) {
        seen.emplace_back(event->GetTypeName());
    }
    // Only the first two kinds can come in either order; the others are posted one after another
    // and are compared as they stand.
    std::sort(seen.begin(), seen.begin() + 2);
    EXPECT_EQ(seen, kinds);
    // Local time: two hours after the universal instant, in milliseconds.
    EXPECT_EQ(events[0]->Time, "1700007200123");
    EXPECT_EQ(events[2]->Time, "1700007200128");
    const auto* list =
        dynamic_cast<const S::EventList*>(events[0]->GetTypeName() == "EventList" ? events[0] : events[1]);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Path, "C:\\w\xc3\xa9.exe");
    EXPECT_EQ(list->Reason, Cfg::FilterReason::CRYPTOMINER);
    const auto* connection = dynamic_cast<const S::EventSuspiciousConnection*>(events[4]);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->Hostname, "host");
    EXPECT_FALSE(connection->Accountname);

    EXPECT_EQ(collector->GetEventsCount(), 7u);
    EXPECT_EQ(collector->GetLifetimeBlockedProcessesCount(), 1u);  // the connection is not counted
    // The trusted one is the suspected cryptominer: its result counts in the same way as that of a
    // suspicious process.
    EXPECT_EQ(collector->GetLifetimeTrustedProcessesCount(), 1u);
    EXPECT_EQ(collector->GetLifetimeRestoredFilesCount(), 2u);

    SampleWith(10);
    const auto graphs = Graphs();
    ASSERT_EQ(graphs.size(), 1u);
    auto history = graphs[0].history;
    // Sorted because the order of the ids within a node is not part of what is checked.
    history.sort();
    EXPECT_EQ(history, (std::list<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
    // Unlike the lifetime counter above, the graph counts the blocked connection: id 4 is the
    // connection and id 5 the process.
    EXPECT_EQ(graphs[0].historyBlocked, (std::list<std::uint64_t>{4, 5}));
    EXPECT_EQ(graphs[0].totalProcesses, 10u);
    EXPECT_EQ(graphs[0].watchedProcesses, 2u);
    EXPECT_EQ(graphs[0].protectedFiles, 3u);
}

// One second self-defense event, sent after a first one for "C:\\one", and what must come of it:
// the number of events in the history, the paths of the last event, and whether the next save has
// anything to write.
struct FoldingCase {
    std::string name;
    bool otherEventBetween;
    std::optional<std::wstring> secondPath;
    bool secondInterpreter;
    std::size_t events;
    std::vector<std::string> lastPaths;
    bool saveWrites;
    // Found by GoogleTest through argument-dependent lookup, so a failure shows the case name
    // instead of the raw bytes of the struct.
    friend void PrintTo(const FoldingCase& c, std::ostream* out) { *out << c.name; }
};

class SelfDefenseFolding : public StatisticsCollectorTest, public ::testing::WithParamInterface<FoldingCase> {};

// A repeat of the last event adds its new path to that event instead of creating another. For
// NewPath, "C:\\two" joins "C:\\one" in event 0 and the count stays 1; for AfterAnotherKind, the
// settings event in between ends the run, so the same path makes a third event.
TEST_P(SelfDefenseFolding, FoldsOnlyARepeatOfTheLastEvent)
{
    const auto& c = GetParam();
    Start();
    SelfDefense(S::SelfDefenseType::FILE_ACCESS, L"C:\\one");
    SaveOnTimer();
    // Saves the first event before the repeat, so that the later save depends on the repeat alone.
    // The logged Id is the next one to be given out, not that of the last event.
    ASSERT_TRUE(log.Contains("Serializing statistics for Id = 1"));
    // The messages of the first save would otherwise satisfy the checks on the second one.
    log.Clear();
    if (c.otherEventBetween) {
        Settings();
    }
    SelfDefense(S::SelfDefenseType::FILE_ACCESS, c.secondPath, c.secondInterpreter);
    const auto events = Events();
    ASSERT_EQ(events.size(), c.events);
    const auto* last = dynamic_cast<const S::EventSelfDefense*>(events.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->AffectedPaths, c.lastPaths);
    SaveOnTimer();
    EXPECT_EQ(log.Contains("Service statistics serialization succeeded."), c.saveWrites);
    // A repeat that brings no new path leaves the document unchanged, so nothing is written.
    EXPECT_EQ(log.Contains("Service statistics serialization scheduled, but no update required."), !c.saveWrites);
    // No sample was taken before, so this node holds the ids of the whole history. A folded repeat
    // must not list its event a second time.
    SampleWith(1);
    EXPECT_EQ(Graphs().back().history.size(), c.events);
}

// The first three cases match the last event in kind, process and flag and differ only in the
// path. The fourth changes the interpreter flag, which is enough to start a new event.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelfDefenseFolding,
    ::testing::Values(FoldingCase{"NewPath", false, L"C:\\two", false, 1, {"C:\\one", "C:\\two"}, true},
                      FoldingCase{"SamePath", false, L"C:\\one", false, 1, {"C:\\one"}, false},
                      FoldingCase{"NoPath", false, std::nullopt, false, 1, {"C:\\one"}, false},
                      FoldingCase{"OtherInterpreterFlag", false, L"C:\\two", true, 2, {"C:\\two"}, true},
                      FoldingCase{"AfterAnotherKind", true, L"C:\\two", false, 3, {"C:\\two"}, true}),
    [](const auto& info) { return info.param.name; });

// One call of a history walker. The field at is a position for the first two walkers, and the
// number of newest events to skip for the third.
struct WalkCase {
    std::string name;
    int walker;  // 0 before, 1 after, 2 offset
    std::uint64_t limit;
    std::uint64_t at;
    std::vector<std::uint32_t> ids;
    friend void PrintTo(const WalkCase& c, std::ostream* out) { *out << c.name; }
};

class HistoryWalkers : public StatisticsCollectorTest, public ::testing::WithParamInterface<WalkCase> {};

// Ten settings events have ids 0 to 9, equal to their positions, so the expected ids can be read
// as positions. Before excludes its position and After includes it; After takes the lowest
// positions from there, yet still reports them newest first.
TEST_P(HistoryWalkers, VisitOnlyStoredPositionsNewestFirst)
{
    const auto& c = GetParam();
    Start();
    for (int i = 0; i < 10; ++i) {
        Settings();
    }
    executor.Drain();
    std::vector<std::uint32_t> ids;
    const auto collect = [&](const S::Event& event) { ids.push_back(event.Id); };
    switch (c.walker) {
    case 0: collector->VisitEventsBefore(c.limit, c.at, collect); break;
    case 1: collector->VisitEventsAfter(c.limit, c.at, collect); break;
    default: collector->VisitEventsWithOffset(c.limit, c.at, collect); break;
    }
    EXPECT_EQ(ids, c.ids);
}

// Large enough that adding a position overflows: 7 + Huge wraps around to 2. A walker that
// compared against such a sum would stop too early, so the limit has to be checked without it.
constexpr std::uint64_t Huge = std::numeric_limits<std::uint64_t>::max() - 4;

// Before10 starts at the end of the history and is valid, while Before11 lies past it and yields
// nothing instead of being moved back to 10. After0 with limit 3 gives 2, 1, 0, and Offset9 skips
// the nine newest and leaves only event 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryWalkers,
    ::testing::Values(WalkCase{"Before10", 0, 3, 10, {9, 8, 7}}, WalkCase{"Before2", 0, 3, 2, {1, 0}},
                      WalkCase{"Before11", 0, 3, 11, {}}, WalkCase{"BeforeLimit0", 0, 0, 10, {}},
                      WalkCase{"After8", 1, 3, 8, {9, 8}}, WalkCase{"After0", 1, 3, 0, {2, 1, 0}},
                      WalkCase{"After10", 1, 3, 10, {}}, WalkCase{"AfterHugeLimit", 1, Huge, 7, {9, 8, 7}},
                      WalkCase{"Offset9", 2, 3, 9, {0}}, WalkCase{"Offset0", 2, 3, 0, {9, 8, 7}},
                      WalkCase{"Offset10", 2, 3, 10, {}}, WalkCase{"Offset11", 2, 3, 11, {}},
                      WalkCase{"OffsetHugeLimit", 2, Huge, 0, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}}),
    [](const auto& info) { return info.param.name; });

TEST_F(StatisticsCollectorTest, AnEmptyWalkerFunctionIsTheCallersFault)
{
    Start();
    Settings();
    executor.Drain();
    // The exception comes from calling an empty std::function, so the walk must reach an event:
    // one is stored, and position 1 with limit 1 covers it.
    EXPECT_THROW(collector->VisitEventsBefore(1, 1, nullptr), std::bad_function_call);
}

TEST_F(StatisticsCollectorTest, GraphsKeepTheNewest200SamplesAndWaitForTheSession)
{
    Start();
    EXPECT_EQ(graphTimer.duration, std::chrono::seconds(5));
    // The totals run from 0 to 200, one more than is kept, so the sample with total 0 drops out
    // and 1 becomes the oldest.
    for (std::uint64_t i = 0; i < 201; ++i) {
        SampleWith(i);
    }
    auto graphs = Graphs();
    ASSERT_EQ(graphs.size(), 200u);
    EXPECT_EQ(graphs.front().totalProcesses, 1u);
    EXPECT_EQ(graphs.back().totalProcesses, 200u);
    // Armed once at the start and once after each of the 201 samples.
    EXPECT_EQ(graphTimer.armed, 202);

    // A limit takes the newest nodes, 196 to 200, still in ascending order.
    graphs = Graphs(5);
    ASSERT_EQ(graphs.size(), 5u);
    EXPECT_EQ(graphs.front().totalProcesses, 196u);
    EXPECT_EQ(graphs.back().totalProcesses, 200u);
    EXPECT_TRUE(Graphs(0).empty());
    EXPECT_EQ(Graphs(1000).size(), 200u);
    // What a request's limit of -1 becomes.
    EXPECT_EQ(Graphs(std::numeric_limits<std::uint64_t>::max()).size(), 200u);

    // Without a session a tick adds no node, but the events registered meanwhile are kept for the
    // next sample that succeeds.
    session->created = false;
    Settings();
    SampleWith(500);
    Process(S::EventResult::BLOCKED);
    SampleWith(501);
    EXPECT_EQ(Graphs().back().totalProcesses, 200u);
    session->created = true;
    // A session that exists but reports no information must also add no node. The timer is fired
    // directly because SampleWith() would fill the information in again.
    session->basicInformation.reset();
    executor.Drain();
    ASSERT_TRUE(graphTimer.Fire());
    EXPECT_EQ(Graphs().back().totalProcesses, 200u);
    SampleWith(7);
    // The ids waited through all the skipped ticks: 0 is the settings event and 1 the blocked
    // process.
    EXPECT_EQ(Graphs().back().history, (std::list<std::uint64_t>{0, 1}));
    EXPECT_EQ(Graphs().back().historyBlocked, (std::list<std::uint64_t>{1}));
}

TEST_F(StatisticsCollectorTest, SessionDeletionEmptiesGraphsAndWatchedProcessesOnly)
{
    Start();
    collector->AddWatchedProcess(StatisticsCollectorInterface::InternalProcessId(7));
    // Adding the same id twice keeps it once, and removing the unknown id 10 below has no effect.
    collector->AddWatchedProcess(StatisticsCollectorInterface::InternalProcessId(7));
    collector->AddWatchedProcess(StatisticsCollectorInterface::InternalProcessId(8));
    collector->AddWatchedProcess(StatisticsCollectorInterface::InternalProcessId(9));
    collector->RemoveWatchedProcess(StatisticsCollectorInterface::InternalProcessId(9));
    collector->RemoveWatchedProcess(StatisticsCollectorInterface::InternalProcessId(10));
    std::vector<std::uint64_t> watched;
    collector->VisitWatchedProcesses([&](auto id) { watched.push_back(id.Value()); });
    // The visiting order is not relied on, so the ids are sorted before the comparison.
    std::sort(watched.begin(), watched.end());
    EXPECT_EQ(watched, (Ids{7, 8}));

    Process(S::EventResult::BLOCKED);
    Process(S::EventResult::TRUSTED);
    // Creates a node for the deletion to remove, and drains the two events whose counts must
    // survive it.
    SampleWith(4);
    collector->OnSessionDeleted();
    EXPECT_TRUE(log.Contains("Session deleted, clearing statistics."));
    EXPECT_TRUE(Graphs().empty());
    watched.clear();
    collector->VisitWatchedProcesses([&](auto id) { watched.push_back(id.Value()); });
    EXPECT_TRUE(watched.empty());
    EXPECT_EQ(collector->GetEventsCount(), 2u);
    EXPECT_EQ(collector->GetLifetimeBlockedProcessesCount(), 1u);
    EXPECT_EQ(collector->GetLifetimeTrustedProcessesCount(), 1u);
}

TEST_F(StatisticsCollectorTest, SavesWhenChangedAndLoadsTheSameDocumentAgain)
{
    Start();
    // Nothing was registered yet, so this save is skipped and no file appears, but the timer must
    // be armed again all the same.
    SaveOnTimer();
    EXPECT_TRUE(log.Contains("Statistics serialization timer expired..."));
    EXPECT_TRUE(log.Contains("Service statistics serialization scheduled, but no update required."));
    EXPECT_FALSE(std::filesystem::exists(folder.File()));
    EXPECT_EQ(saveTimer.duration, std::chrono::seconds(60));
    EXPECT_TRUE(saveTimer.Pending());

    Settings();
    Process(S::EventResult::BLOCKED);
    collector->RegisterEventRecovery({{"C:\\a", "C:\\r", S::AffectedFileStatus::SUCCEEDED}});
    SaveOnTimer();
    EXPECT_TRUE(log.Contains("Serializing statistics for Id = 3"));
    EXPECT_TRUE(log.Contains("Service statistics serialization succeeded."));
    // Kept to show at the end that loading and saving again reproduces the file exactly.
    const std::string first = Morvane::Testing::ReadFileText(folder.File());

    // Validates the written file with the external xmllint tool, independently of the serializer
    // under test.
    const auto xmllint = Morvane::Testing::RunCommand(
        {"xmllint", "--noout", "--schema", std::string(MORVANE_SCHEMA_SOURCE_DIR) + "/statistics.xsd",
         folder.File().string()});
    EXPECT_EQ(xmllint.exitCode, 0) << xmllint.output;

    Restart();
    EXPECT_EQ(collector->GetEventsCount(), 3u);
    EXPECT_EQ(collector->GetLifetimeBlockedProcessesCount(), 1u);
    EXPECT_EQ(collector->GetLifetimeRestoredFilesCount(), 1u);
    // The next id continues from the file. This event stays in memory only: the collector is
    // dropped below without a save, so the following load finds 3 as the next id again.
    Settings();
    EXPECT_EQ(Events().back()->Id, 3u);

    // A loaded document counts as changed until its first save; that save writes the same file.
    collector.reset();
    Start();
    log.Clear();
    collector->SerializeStatistics();
    EXPECT_TRUE(log.Contains("Serializing statistics for Id = 3"));
    EXPECT_EQ(Morvane::Testing::ReadFileText(folder.File()), first);
}

// A file of an earlier version, which recorded an event for every item of a list change, is held
// to the bound at the start and saved so at once: the next start reads the small file. The other
// events and the counters stay.
TEST_F(StatisticsCollectorTest, AnEarlierVersionsFileIsBoundAndSavedAtTheStart)
{
    // Builds the file without the collector, which would not record this many list events for one
    // change. The ids are 0 for the blocked process, 1 to 300 for the list items and 301 for the
    // settings event, which leaves 302 as the next one.
    S::Statistics earlier;
    const auto add = [&](std::unique_ptr<S::Event> event) {
        event->Id = earlier.Id++;
        event->Time = std::to_string(1'700'000'000'000 + event->Id);
        earlier.Event.emplace_back(std::move(event));
    };
    auto blocked = std::make_unique<S::EventSuspiciousProcess>();
    blocked->Path = "C:\\a.exe";
    blocked->Result = S::EventResult::BLOCKED;
    add(std::move(blocked));
    for (int i = 0; i < 300; ++i) {
        auto item = std::make_unique<S::EventList>();
        item->ListType = S::ListType::EXCLUSIONS;
        item->Path = "C:\\Data\\" + std::to_string(i);
        add(std::move(item));
    }
    add(std::make_unique<S::EventSettings>());
    ASSERT_TRUE(StatisticsSerializer(StatisticsFile).Serialize(earlier, StatisticsNamespaces()));

    Start();
    // The blocked process, the list events allowed for one change, and the settings event. With
    // 200 of 300 left out, the allowance is 100 and 102 events remain.
    const std::size_t kept = 1 + StatisticsCollectorInterface::ListEventsPerChange + 1;
    EXPECT_EQ(collector->GetEventsCount(), kept);
    // The test sets no counter itself, so this 1 comes from the stored blocked event.
    EXPECT_EQ(collector->GetLifetimeBlockedProcessesCount(), 1u);
    EXPECT_TRUE(log.Contains("The statistics file held more list events per list change than are kept now; 200 of "
                             "them are left out and the file is saved without them"))
        << testing::PrintToString(log.Messages());
    // Read with a separate serializer, so the check sees the file and not the collector's memory.
    const auto saved = StatisticsSerializer(StatisticsFile).Load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Event.size(), kept) << "saved before any timer or stop";
    // Leaving events out must not lower the next id, or ids already given out would be used again.
    EXPECT_EQ(saved->Id, earlier.Id);

    log.Clear();
    collector.reset();
    Start();
    EXPECT_EQ(collector->GetEventsCount(), kept);
    EXPECT_FALSE(log.ContainsSubstring("left out")) << "bound once";
    Settings();
    EXPECT_EQ(Events().back()->Id, earlier.Id);
}

TEST_F(StatisticsCollectorTest, TextsTheSchemaRefusesAreEscapedOrTheirEventDroppedAndTheRestSaved)
{
    Start();
    Settings();
    // The recovery is registered on the calling thread and could overtake the settings event, but
    // the checks after the restart expect it second.
    executor.Drain();
    collector->RegisterEventRecovery({{"C:\\a", "", S::AffectedFileStatus::FAILED}});   // no target
    // An empty path cannot be mended by escaping, so this event and the next one are left out of
    // the file; they are the 2 in the warning.
    collector->RegisterEventList(S::ListType::WHITE, S::ListStatus::ADDED, L"", std::nullopt);
    collector->RegisterEventSelfDefense(S::SelfDefenseType::FILE_ACCESS, L"", std::nullopt, std::nullopt, false);
    // Control characters become visible text in the file: the line feed turns into a backslash and
    // n, and the byte 1 into \\x01. The path's own backslashes are not doubled.
    collector->RegisterEventSuspiciousProcess(S::EventResult::BLOCKED, L"C:\\new\nline\x01.exe", L"a\rb", false);
    collector->RegisterEventSelfDefense(S::SelfDefenseType::FILE_ACCESS, L"C:\\p.exe", std::nullopt, L"C:\\x\ny", false);
    Process(S::EventResult::BLOCKED);
    SaveOnTimer();
    EXPECT_TRUE(log.Contains("Service statistics serialization succeeded."));
    EXPECT_EQ(log.SeverityOf("Statistics texts escaped for the file; 2 event(s) with an empty path left out"),
              Morvane::Dravik::Logging::Severity::Warning);
    EXPECT_EQ(collector->GetEventsCount(), 7u) << "the document in memory keeps what it recorded";
    const auto xmllint = Morvane::Testing::RunCommand(
        {"xmllint", "--noout", "--schema", std::string(MORVANE_SCHEMA_SOURCE_DIR) + "/statistics.xsd",
         folder.File().string()});
    EXPECT_EQ(xmllint.exitCode, 0) << xmllint.output;

    // Loads the file into a new collector, since the old one still holds the unescaped texts and
    // all seven events.
    Restart();
    const auto events = Events();
    ASSERT_EQ(events.size(), 5u) << "settings, the recovery without its file, the escaped process, the escaped "
                                     "self-defense event, the process";
    const auto* recovery = dynamic_cast<const S::EventRecovery*>(events[1]);
    ASSERT_NE(recovery, nullptr);
    // Only the file entry without a target is dropped; the recovery event itself stays, with an
    // empty list.
    EXPECT_TRUE(recovery->AffectedFiles.empty());
    const auto* process = dynamic_cast<const S::EventSuspiciousProcess*>(events[2]);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->Path, "C:\\new\\nline\\x01.exe");
    EXPECT_EQ(process->Script, std::optional<std::string>("a\\rb"));
    const auto* selfDefense = dynamic_cast<const S::EventSelfDefense*>(events[3]);
    ASSERT_NE(selfDefense, nullptr);
    EXPECT_EQ(selfDefense->AffectedPaths, std::vector<std::string>{"C:\\x\\ny"});
}

TEST_F(StatisticsCollectorTest, WithoutTimersOnlyTheFinalSaveWrites)
{
    Start(false);
    EXPECT_TRUE(log.Contains("No timer could be created; Statistics graphs updates won't be scheduled"));
    EXPECT_TRUE(log.Contains("No timer could be created; Statistics XML serialization won't be scheduled"));
    Settings();
    executor.Drain();
    // Takes the place of the timers here: an explicit call still writes the changed document.
    collector->SerializeStatistics();
    EXPECT_TRUE(std::filesystem::exists(folder.File()));
    EXPECT_TRUE(Graphs().empty());
}

TEST_F(StatisticsCollectorTest, AFailedSaveKeepsThePreviousFileAndIsTriedAgain)
{
    Start();
    Settings();
    SaveOnTimer();
    const std::string before = Morvane::Testing::ReadFileText(folder.File());
    // Fifty further events make the document far larger than the 16 extra bytes allowed below, so
    // the write must fail.
    for (int i = 0; i < 50; ++i) {
        Process(S::EventResult::BLOCKED);
    }
    log.Clear();
    {
        // Limits the file size only within this block, so that the next save can succeed.
        const FileSizeLimit limit(before.size() + 16);
        SaveOnTimer();
    }
    EXPECT_TRUE(log.Contains("Service statistics serialization failed!"));
    EXPECT_EQ(Morvane::Testing::ReadFileText(folder.File()), before);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Folder())) {
        names.push_back(entry.path().filename().string());
    }
    // No partly written file may be left behind next to the old one.
    EXPECT_EQ(names, std::vector<std::string>{"statistics.xml"});

    log.Clear();
    // Nothing new was registered since the failure, so this write shows that the document still
    // counts as changed. Its next id is 51, after one settings event and 50 processes.
    SaveOnTimer();
    EXPECT_TRUE(log.Contains("Serializing statistics for Id = 51"));
    EXPECT_TRUE(log.Contains("Service statistics serialization succeeded."));
    EXPECT_NE(Morvane::Testing::ReadFileText(folder.File()), before);
}

TEST_F(StatisticsCollectorTest, AnUnreadableFileIsKeptBesideTheNewOne)
{
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the collector starts.
    std::ofstream(folder.File()) << "<not statistics";
    Start();
    EXPECT_EQ(collector->GetEventsCount(), 0u);
    Settings();
    SaveOnTimer();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Folder())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified. The plain name sorts first because it is a prefix of the
    // other.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "statistics.xml");
    // A result of 0 from rfind with position 0 means that the name starts with this text; what
    // follows it is left open.
    EXPECT_EQ(names[1].rfind("statistics.xml.unreadable-", 0), 0u) << names[1];
    EXPECT_EQ(Morvane::Testing::ReadFileText(folder.Folder() / names[1]), "<not statistics");
    // The log must name the file that was set aside, so that it can be found.
    EXPECT_TRUE(log.ContainsSubstring(names[1]));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Metrics::Testing
