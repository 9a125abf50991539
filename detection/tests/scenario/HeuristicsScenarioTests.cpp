// Whole attacks played as real file activity on the test machine's C:\Data folder and reported to
// the engine with the heuristics as built, under a manual clock, defaults 30 / 5 / 30 / 10, an
// untrusted real child process whose start the driver announced first, and the recording
// manager. Each row checks which mark reaches the manager at which event, and that none arrives
// before. Every row runs twice: through the driver stand-in, libvardeno_driver_api.so and the
// monitor's driver callbacks (StandIn), and with the same events handed to the engine straight
// (Engine).

#include "common/async/testing/ManualExecutor.h"
#include "common/testing/ChildProcess.h"
#include "common/time/testing/ManualClock.h"
#include "config/settings/FileProtection.h"
#include "detection/DetectionBuilders.h"
#include "detection/HeuristicsEngine.h"
#include "detection/ml/testing/RecordingMlService.h"
#include "detection/testing/RecordingSuspiciousProcessManager.h"
#include "detection/tests/DetectionTestSupport.h"
#include "detection/tests/scenario/EngineActivityFeed.h"
#include "detection/tests/scenario/StandInActivityFeed.h"
#include "protection/filemonitor/windows/FileMonitor.h"
#include "protection/monitor/windows/Monitor.h"
#include "protection/processes/windows/ProcessInfoCollection.h"
#include "protection/testing/RecordingCommandLineParser.h"
#include "protection/testing/RecordingProcessMonitor.h"
#include "protection/testing/RecordingRegistryMonitor.h"
#include "protection/testing/RecordingSignatureVerifier.h"
#include "protection/testing/RecordingVendorInfoCollection.h"
#include "protection/tests/DriverStandIn.h"
#include "restoration/testing/RecordingFileRestoration.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using namespace TestSupport;
using Morvane::Testing::ScopedLogCapture;
using std::chrono::seconds;
using InternalId = Common::ProcessID<Common::InternalTag>;
namespace P = Protection;

// The five heuristics as the service builds them, over Debian's MIME database.
std::vector<std::unique_ptr<HeuristicInterface>> HeuristicsAsBuilt()
{
    return BuildHeuristics("/usr/share/misc");
}

// Numbered(L"data", 3, L".bin") gives data3.bin. Preparing and acting loops build the same name
// from the same number, which is how they meet on one file.
std::wstring Numbered(const wchar_t* stem, int number, const wchar_t* extension = L".doc")
{
    return stem + std::to_wstring(number) + extension;
}

enum class Feed { StandIn, Engine };

// The result becomes part of a test name, where gtest accepts no spaces or punctuation and needs
// each name to be unique within its suite.
std::string FeedName(Feed feed)
{
    return feed == Feed::StandIn ? "StandIn" : "Engine";
}

// Holds what both feeds need, plus the monitor's parts for StandIn. The derived classes differ
// only in their parameter type, so each one's SetUp takes the feed kind out of its parameter and
// calls StartFeed.
class ScenarioFixture : public P::Testing::DriverStandIn {
protected:
    void StartFeed(Feed kind)
    {
        P::Testing::DriverStandIn::SetUp();
        const auto drive = root_.Path() / "drives" / "C";
        std::filesystem::create_directories(drive);
        // The raw pointer is kept because ownership moves on below, to the fixture or to the
        // monitor, while the engine and the feed go on using the same collection.
        auto collection = std::make_unique<P::Windows::ProcessInfoCollection>(clock);
        processes = collection.get();
        engine = std::make_unique<HeuristicsEngine>(clock, *processes, manager, verifier, HeuristicsAsBuilt());
        auto settings = std::make_shared<P::Cfg::FileProtection>();
        // The tests sit on both sides of these limits. A change count of 5 is exceeded by the
        // sixth file, and 30 create and delete rounds stay unmarked while 31 are marked. Ten
        // remote threads already reach the injection threshold, while nine don't.
        settings->Heuristics.AccessTimeIntervalSeconds = 30;
        settings->Heuristics.MaxAllowedChangeCount = 5;
        settings->Heuristics.FileCreateDeleteThresholdCount = 30;
        settings->ThreadInjection.MultiThreadInjectionThreshold = 10;
        engine->SetConfiguration(settings);

        if (kind == Feed::Engine) {
            ownedProcesses = std::move(collection);
            feed = std::make_unique<EngineActivityFeed>(*engine, *processes, drive);
        } else {
            // The library has to be served and registered before the API object is made from it;
            // the session needs the API, and the monitor needs both. The feed comes after the
            // monitor because it takes the monitor's file monitor.
            ServeInProcess();
            RegisterLibrary(VARDENO_DRIVER_API_LIBRARY);
            api = std::make_shared<P::Windows::VardenoAPI>(library_);
            session = std::make_shared<P::Windows::Session>(api);
            monitor = std::make_unique<P::Windows::Monitor>(
                L"C:\\", 2048, L"C:\\Restored", parser, nullptr, std::move(collection),
                std::make_unique<P::Testing::RecordingVendorInfoCollection>(), session, verifier, api, restoration,
                [this]() -> std::shared_ptr<P::FileMonitorInterface> {
                    return P::Windows::FileMonitor::Create(rules, restore, session, api, *processes, vendors);
                },
                [this] { return processMonitor; }, [this] { return registryMonitor; }, [this] { return ml; });
            feed = std::make_unique<StandInActivityFeed>(*engine, InProcess(), monitor->GetFileMonitor(), *processes,
                                                         drive);
            // The mask is added after StartSession because it is bound to the session's id. A
            // failed ASSERT only leaves StartFeed, but as this runs within SetUp, gtest then skips
            // the test body and still calls TearDown.
            session->SetFileProtectionEnabled(true);
            ASSERT_TRUE(session->StartSession());
            ASSERT_EQ(api->VardenoAddFileMask(session->GetSessionId(), L"C:\\Data\\*", 0, VardenoFileRange{0, 0}), 0U);
        }
        // The announcement comes before the callback is set and before any file event, so event
        // numbers count file operations only.
        process = feed->AnnounceProcess(static_cast<std::uint64_t>(child.Pid()));
        feed->ActAs(process);
        feed->afterEvent = [this](int event) {
            // The callback runs after each event, so the first time a mark is seen, the current
            // number is that of the event that caused it. Later events leave the number alone.
            if (firstMarkEvent == 0 && !Marks().empty()) {
                firstMarkEvent = event;
            }
        };
    }
    void TearDown() override
    {
        // The monitor is null with the Engine feed, and also when StartFeed failed before making
        // it.
        if (monitor) {
            monitor->Shutdown();
        }
        // Users go before what they use: the feed refers to the engine, and the engine refers to
        // the process collection, which the monitor owns with the StandIn feed. Resetting the
        // monitor before the engine would leave the engine with a dangling reference. The base's
        // TearDown runs last, once the API made from its library is released.
        feed.reset();
        engine.reset();
        monitor.reset();
        session.reset();
        api.reset();
        P::Testing::DriverStandIn::TearDown();
    }

    // The manager records calls as text, name first, so the prefix keeps both kinds of process
    // mark and the connection mark and drops other calls. Comparing the whole list also shows that
    // no second mark followed.
    std::vector<std::string> Marks() const
    {
        std::vector<std::string> marks;
        for (const std::string& call : manager.Calls()) {
            if (call.starts_with("Mark")) {
                marks.push_back(call);
            }
        }
        return marks;
    }
    std::string Id() const { return std::to_string(process.internalId.Value()); }

    // Six files of 4 KiB of zeros, each overwritten with no content and written with the
    // permutation bytes, one second apart.
    void EncryptSixBinaryFiles(bool renameEach = false)
    {
        // Preparation reports nothing and leaves the clock alone, so numbering and timing start
        // with the first overwrite.
        for (int file = 1; file <= 6; ++file) {
            feed->Prepare(Numbered(L"data", file, L".bin"), std::string(4096, '\0'));
        }
        for (int file = 1; file <= 6; ++file) {
            const std::wstring name = Numbered(L"data", file, L".bin");
            // The zeros travel with the overwrite. The file is empty by the time of the write, so
            // that event has no previous data, and the old and new content of one file reach the
            // engine in two separate events.
            feed->Overwrite(name);
            feed->Write(name, 0, Permutation(4096));
            if (renameEach) {
                feed->Rename(name, name + L".locked");
            }
            // The sixth file is touched five seconds after the first, well within the 30-second
            // interval. The expected marks end in 5000 accordingly.
            clock.Advance(seconds(1));
        }
    }

    // A real process, so that its image path can be read from the system. It has to stay alive
    // until it is announced.
    Morvane::Testing::ChildProcess child{{"/usr/bin/sleep", "60"}};
    // Time moves only through Advance, so the expected intervals are exact however slowly a test
    // runs.
    Common::Testing::ManualClock clock;
    Testing::RecordingSuspiciousProcessManager manager;
    std::shared_ptr<P::Testing::RecordingSignatureVerifier> verifier =
        std::make_shared<P::Testing::RecordingSignatureVerifier>();
    // Not owning. With the StandIn feed it dangles once TearDown has reset the monitor.
    P::ProcessInfoCollectionInterface* processes = nullptr;
    // Set with the Engine feed only. It is declared before the engine, so it would also be
    // destroyed after it.
    std::unique_ptr<P::ProcessInfoCollectionInterface> ownedProcesses;
    std::unique_ptr<HeuristicsEngine> engine;
    std::unique_ptr<ActivityFeed> feed;
    ProcessInfo process;
    // 0 means that no mark has come; event numbers start at 1.
    int firstMarkEvent = 0;

    // The monitor and what it is made with (StandIn only).
    Async::Testing::ManualExecutor rules;
    Async::Testing::ManualExecutor restore;
    P::Testing::RecordingCommandLineParser parser;
    P::Testing::RecordingVendorInfoCollection vendors;
    std::shared_ptr<Tervalis::Testing::RecordingFileRestoration> restoration =
        std::make_shared<Tervalis::Testing::RecordingFileRestoration>();
    std::shared_ptr<P::Testing::RecordingProcessMonitor> processMonitor =
        std::make_shared<P::Testing::RecordingProcessMonitor>();
    std::shared_ptr<P::Testing::RecordingRegistryMonitor> registryMonitor =
        std::make_shared<P::Testing::RecordingRegistryMonitor>();
    std::shared_ptr<P::Testing::RecordingMlService> ml = std::make_shared<P::Testing::RecordingMlService>();
    std::shared_ptr<P::Windows::VardenoAPI> api;
    std::shared_ptr<P::Windows::Session> session;
    std::unique_ptr<P::Windows::Monitor> monitor;
};

class HeuristicsScenarioTest : public ScenarioFixture, public ::testing::WithParamInterface<Feed> {
protected:
    void SetUp() override { StartFeed(GetParam()); }
};

// Two events per file put the sixth file's write at number 12. Five files give ten events without
// a mark, as the limit is five changes, and the sixth overwrite alone isn't enough either.
TEST_P(HeuristicsScenarioTest, InPlaceEncryptionOfBinaryData)
{
    EncryptSixBinaryFiles();
    EXPECT_EQ(firstMarkEvent, 12);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 1 1 4 5000"}));
    // The mark doesn't stop the activity here: the write that caused it is on disk in full.
    EXPECT_EQ(feed->ContentOf(L"data6.bin"), Permutation(4096));
}

// Each file is written in place without an overwrite, so one event carries both the old text and
// the new bytes, and the sixth file is event 6. Steps of two seconds make the last figure 10000.
TEST_P(HeuristicsScenarioTest, InPlaceEncryptionOfText)
{
    for (int file = 1; file <= 6; ++file) {
        feed->Prepare(Numbered(L"notes", file), Text(4096));
    }
    for (int file = 1; file <= 6; ++file) {
        feed->Write(Numbered(L"notes", file), 0, Permutation(4096));
        clock.Advance(seconds(2));
    }
    EXPECT_EQ(firstMarkEvent, 6);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 1 1 0 10000"}));
}

// The end of the process reaches the engine before the notices of its last changes, as it may
// when the driver library hands notices to several threads: those changes still count with the
// earlier ones, also across a dead-state sweep that runs before they come.
struct LateChangeRow {
    const char* name;
    bool text;          // text files written in place; else binary files overwritten, then written
    bool withinSixth;   // the end comes between the sixth file's overwrite and its write
    int sweepMinutes;   // a dead-state sweep between the end and the late notices; -1: none
    // Event number of the first mark: 6 with one event per text file, 12 with two per binary file.
    int markedAt;
};

class LateChangeScenarioTest : public ScenarioFixture,
                               public ::testing::WithParamInterface<std::tuple<Feed, LateChangeRow>> {
protected:
    void SetUp() override { StartFeed(std::get<0>(GetParam())); }
};

TEST_P(LateChangeScenarioTest, ChangesToldAfterTheEndCountWithTheEarlierOnes)
{
    const LateChangeRow& row = std::get<1>(GetParam());
    const auto name = [&](int file) {
        return row.text ? Numbered(L"notes", file) : Numbered(L"data", file, L".bin");
    };
    for (int file = 1; file <= 6; ++file) {
        feed->Prepare(name(file), row.text ? Text(4096) : std::string(4096, '\0'));
    }
    // Only the engine is told of the end; the child itself keeps running and the feed keeps acting
    // as it. The clock doesn't move between the end and the sweep, so the swept state has only
    // just died, and the row expects its five counted files to survive.
    const auto end = [&] {
        engine->OnProcessExited(process.internalId);
        if (row.sweepMinutes >= 0) {
            engine->RemoveDeadProcessStates(row.sweepMinutes);
        }
    };
    for (int file = 1; file <= 6; ++file) {
        // The end falls after event 5 for text and after event 10 for binary files.
        if (file == 6 && !row.withinSixth) {
            end();
        }
        if (!row.text) {
            feed->Overwrite(name(file));
        }
        // Here the end falls between events 11 and 12, so the overwrite that carried the old
        // content and the write with the new one lie on either side of it.
        if (file == 6 && row.withinSixth) {
            end();
        }
        feed->Write(name(file), 0, Permutation(4096));
        clock.Advance(seconds(1));
    }
    EXPECT_EQ(firstMarkEvent, row.markedAt);
    // A fatal check, because the next line reads the first element.
    ASSERT_EQ(Marks().size(), 1U);
    // Only the start is compared, since the next figure depends on the kind of file: the in-place
    // tests expect 0 for text and 4 for binary data.
    EXPECT_TRUE(Marks()[0].starts_with("MarkSuspiciousProcess " + Id() + " 1 1 ")) << Marks()[0];
}

// Two feeds times four rows make eight tests, with names such as StandInSweptBeforeTheSixth.
INSTANTIATE_TEST_SUITE_P(
    Rows, LateChangeScenarioTest,
    ::testing::Combine(::testing::Values(Feed::StandIn, Feed::Engine),
                       ::testing::Values(LateChangeRow{"TextEndedBeforeTheSixth", true, false, -1, 6},
                                         LateChangeRow{"BinaryEndedBeforeTheSixth", false, false, -1, 12},
                                         LateChangeRow{"BinaryEndedWithinTheSixth", false, true, -1, 12},
                                         LateChangeRow{"SweptBeforeTheSixth", false, false, 90, 12})),
    [](const auto& info) { return FeedName(std::get<0>(info.param)) + std::get<1>(info.param).name; });

// A round is one copy created and written and one original deleted, so it makes three events.
struct CopyDeleteRow {
    const char* name;
    int rounds;
    bool zipAmongThem;
    int markedAt;  // 0: never
};

class CopyDeleteScenarioTest : public ScenarioFixture,
                               public ::testing::WithParamInterface<std::tuple<Feed, CopyDeleteRow>> {
protected:
    void SetUp() override { StartFeed(std::get<0>(GetParam())); }
};

// The clock never advances, so all rounds fall into one interval and the expected mark ends in 0.
// With 31 rounds the mark comes at the last deletion, event 31 * 3 = 93.
TEST_P(CopyDeleteScenarioTest, CopyEncryptedAndDeleteTheOriginal)
{
    const CopyDeleteRow& row = std::get<1>(GetParam());
    for (int round = 1; round <= row.rounds; ++round) {
        feed->Prepare(Numbered(L"original", round), Text(2048));
    }
    for (int round = 1; round <= row.rounds; ++round) {
        // With zipAmongThem the first copy alone is a .zip. That leaves 30 of the 31 rounds to
        // count, which is the limit and not above it, so no mark is expected.
        const std::wstring copy = Numbered(L"copy", round, row.zipAmongThem && round == 1 ? L".zip" : L".enc");
        feed->Create(copy);
        feed->Write(copy, 0, Permutation(2048));
        // The original is reported as fully read, with its whole text as previous content.
        feed->Delete(Numbered(L"original", round), true);
    }
    EXPECT_EQ(firstMarkEvent, row.markedAt);
    if (row.markedAt != 0) {
        EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 1 3 1 0"}));
    } else {
        EXPECT_TRUE(Marks().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CopyDeleteScenarioTest,
                         ::testing::Combine(::testing::Values(Feed::StandIn, Feed::Engine),
                                            ::testing::Values(CopyDeleteRow{"ThirtyOne", 31, false, 93},
                                                              CopyDeleteRow{"Thirty", 30, false, 0},
                                                              CopyDeleteRow{"AZipDoesNotCount", 31, true, 0})),
                         [](const auto& info) {
                             return FeedName(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

// The content stays plain text throughout, so the names are all that changes. Most keep the old
// name and append an ending, while c.doc becomes x.abccry and loses its stem too. One event per
// file puts the sixth rename at event 6, five seconds after the first.
TEST_P(HeuristicsScenarioTest, RenamesToRansomwareNames)
{
    const std::vector<std::pair<std::wstring, std::wstring>> renames{
        {L"a.doc", L"a.doc.locky"},  {L"b.doc", L"b.doc.zzzzz"}, {L"c.doc", L"x.abccry"},
        {L"d.doc", L"d.doc.locked"}, {L"e.doc", L"e.doc.crypt"}, {L"f.doc", L"f.doc.encrypted"}};
    for (const auto& [from, to] : renames) {
        feed->Prepare(from, Text(1000));
    }
    for (const auto& [from, to] : renames) {
        feed->Rename(from, to);
        clock.Advance(seconds(1));
    }
    EXPECT_EQ(firstMarkEvent, 6);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 1 2 2 5000"}));
}

TEST_P(HeuristicsScenarioTest, EncryptThenRename)
{
    // The capture starts before any activity because the last check expects a message to be
    // absent; started later, it could miss that message and still pass.
    ScopedLogCapture log;
    // Five files make 15 events, then the sixth is overwritten at 16 and written at 17. Its rename
    // is event 18, after the mark, and must not add another one.
    EncryptSixBinaryFiles(true);
    // The sixth file's write (events per file: overwrite, write, rename).
    EXPECT_EQ(firstMarkEvent, 17);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 1 1 4 5000"}));
    // The Extension heuristic skipped every rename: each file was already counted.
    EXPECT_TRUE(MessagesContaining(log, "\"Extension\" ran by").empty());
}

// The write lands at offset 4096 of a file that the overwrite has just emptied, so it carries no
// previous data and leaves a gap in front of it. The new bytes are text rather than the
// permutation, and the expected mark has 3 where the binary test has 4.
TEST_P(HeuristicsScenarioTest, RepeatedOffset)
{
    for (int file = 1; file <= 6; ++file) {
        feed->Prepare(Numbered(L"sheet", file), Text(4096));
    }
    for (int file = 1; file <= 6; ++file) {
        feed->Overwrite(Numbered(L"sheet", file));
        feed->Write(Numbered(L"sheet", file), 4096, Text(4096, 1));
        clock.Advance(seconds(1));
    }
    EXPECT_EQ(firstMarkEvent, 12);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 1 1 3 5000"}));
}

TEST_P(HeuristicsScenarioTest, WindowReset)
{
    for (int file = 1; file <= 6; ++file) {
        feed->Prepare(Numbered(L"data", file, L".bin"), std::string(4096, '\0'));
    }
    ScopedLogCapture log;
    for (int file = 1; file <= 6; ++file) {
        const std::wstring name = Numbered(L"data", file, L".bin");
        feed->Overwrite(name);
        feed->Write(name, 0, Permutation(4096));
        // Files one to four are followed by 5 seconds each and the fifth by 11, so the sixth is
        // touched 4 * 5 + 11 = 31 seconds after the first, just over the interval of 30.
        clock.Advance(file < 5 ? seconds(5) : seconds(11));
    }
    // The first five files no longer count when the sixth arrives, so the count starts again and
    // stays below the limit.
    EXPECT_TRUE(Marks().empty());
    const std::string accessor = "[" + Id() + " (internal), " + std::to_string(child.Pid()) +
                                 " (system-wide), \"Z:\\usr\\bin\\sleep\"]";
    // Exactly one message is expected although the sixth file brings two events: the first of them
    // resets the window and the second falls into the new one.
    EXPECT_EQ(MessagesContaining(log, "since it last tempered"),
              (std::vector<std::string>{"[heuristic] Resetting heuristics for process " + accessor +
                                        " since it last tempered with a file 31 seconds ago"}));
}

TEST_P(HeuristicsScenarioTest, Truncation)
{
    for (int file = 1; file <= 6; ++file) {
        feed->Prepare(Numbered(L"cut", file), Text(4096));
        feed->Prepare(Numbered(L"tail", file), Text(4096));
    }
    for (int file = 1; file <= 6; ++file) {
        // Cutting to 0 reports the whole text, and the write then fills the empty file. The sixth
        // pair ends at event 12.
        feed->Truncate(Numbered(L"cut", file), 0);
        feed->Write(Numbered(L"cut", file), 0, Permutation(4096));
    }
    EXPECT_EQ(firstMarkEvent, 12);
    for (int file = 1; file <= 6; ++file) {
        // Here the first 100 bytes stay, 3996 are reported as cut off, and the new data is added
        // behind the rest.
        feed->Truncate(Numbered(L"tail", file), 100);
        feed->Write(Numbered(L"tail", file), 100, Permutation(4096));
    }
    // Checked after both loops, so the 12 events on the tail files must not have brought a second
    // mark. The clock stands still, hence the final 0.
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 1 1 0 0"}));
}

// X created remote threads in T (the child), as the driver reports them; T's events then carry
// InjectedCode as well (flags 0x3).
TEST_P(HeuristicsScenarioTest, MultiProcessInjection)
{
    Morvane::Testing::ChildProcess injectorChild({"/usr/bin/sleep", "61"});
    // Announcing the injector doesn't make it the actor; only ActAs does that, so the file
    // activity stays with the child.
    const ProcessInfo injector = feed->AnnounceProcess(static_cast<std::uint64_t>(injectorChild.Pid()));
    // Ten different thread ids, 500 to 509, exactly reach the threshold of 10. They are recorded
    // before the first file event, so every event of the child carries the flag.
    for (std::uint32_t thread = 0; thread < 10; ++thread) {
        feed->RecordRemoteThread(injector.internalId.Value(), process.internalId.Value(), 500 + thread);
    }
    EncryptSixBinaryFiles();
    EXPECT_EQ(firstMarkEvent, 12);
    // The mark names the child that changed the files first and then, in brackets, the process
    // that injected into it.
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkMultiProcessInjection " + Id() + " [" +
                                                 std::to_string(injector.internalId.Value()) + "] 1 4 5000"}));
}

TEST_P(HeuristicsScenarioTest, InjectionBelowTheThresholdReportsTheProcessWithANewWindow)
{
    Morvane::Testing::ChildProcess injectorChild({"/usr/bin/sleep", "61"});
    const ProcessInfo injector = feed->AnnounceProcess(static_cast<std::uint64_t>(injectorChild.Pid()));
    // One thread short of the threshold, so the child is reported by the ordinary process mark and
    // the injector isn't named.
    for (std::uint32_t thread = 0; thread < 9; ++thread) {
        feed->RecordRemoteThread(injector.internalId.Value(), process.internalId.Value(), 500 + thread);
    }
    EncryptSixBinaryFiles();
    EXPECT_EQ(firstMarkEvent, 12);
    // The figure after the id is 3 instead of 1, matching the two context flags. The last one is 0
    // although the same five seconds passed as in the test above.
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 3 1 4 0"}));
}

TEST_P(HeuristicsScenarioTest, Connection)
{
    // Replaces the process that StartFeed set as the actor. From here on, the engine's connection
    // methods are used, with no context flags.
    feed->ActAs(feed->AnnounceConnection(77));
    for (int file = 1; file <= 6; ++file) {
        feed->Prepare(Numbered(L"share", file, L".bin"), std::string(4096, '\0'));
    }
    for (int file = 1; file <= 6; ++file) {
        // Without an overwrite the zeros travel with the write itself, so each file is one event
        // and the sixth brings the mark. The mark names the connection id and has no flags figure
        // after it.
        feed->Write(Numbered(L"share", file, L".bin"), 0, Permutation(4096));
        clock.Advance(seconds(1));
    }
    EXPECT_EQ(firstMarkEvent, 6);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousConnection 77 1 4 5000"}));
}

// Runs each TEST_P of this suite once per feed, with the same expected event numbers and marks for
// both.
INSTANTIATE_TEST_SUITE_P(Feeds, HeuristicsScenarioTest, ::testing::Values(Feed::StandIn, Feed::Engine),
                         [](const auto& info) { return FeedName(info.param); });

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
