// Whole attacks played as real file activity in a folder and fed to the engine with the
// heuristics as built, the events reported as the driver stand-in reports them (see
// FileActivityFeed.h). Each row checks which mark reaches the suspicious process manager at
// which event, and that none arrives before.

#include "common/testing/ChildProcess.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"
#include "common/time/testing/ManualClock.h"
#include "config/settings/FileProtection.h"
#include "detection/HeuristicsEngine.h"
#include "detection/heuristics/HeuristicCreateDeleteFullRead.h"
#include "detection/heuristics/HeuristicDataEncryption.h"
#include "detection/heuristics/HeuristicExtension.h"
#include "detection/heuristics/HeuristicMIMEType.h"
#include "detection/heuristics/HeuristicWriteOffset.h"
#include "detection/heuristics/LibmagicMIMETypeDetector.h"
#include "detection/testing/RecordingSuspiciousProcessManager.h"
#include "detection/tests/DetectionTestSupport.h"
#include "detection/tests/FileActivityFeed.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingSignatureVerifier.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using namespace TestSupport;
using Morvane::Testing::ScopedLogCapture;
using std::chrono::seconds;
using Context = HeuristicsEngineInterface::Context;
using InternalId = Common::ProcessID<Common::InternalTag>;

// The five heuristics in the order and with the constants the service builds them with.
std::vector<std::unique_ptr<HeuristicInterface>> HeuristicsAsBuilt()
{
    // The list owns its heuristics and the engine takes it over whole, so each fixture gets fresh
    // ones and no state carries from one test to the next.
    std::vector<std::unique_ptr<HeuristicInterface>> heuristics;
    // The MIME heuristic reads the compiled magic database at this absolute path, so the results
    // depend on the machine having that file.
    heuristics.push_back(std::make_unique<HeuristicMIMEType>(
        "MIME type", std::make_unique<LibmagicMIMETypeDetector>("/usr/share/misc/magic.mgc")));
    heuristics.push_back(std::make_unique<HeuristicDataEncryption>("Data Encryption", 100, 400, 400, 300));
    heuristics.push_back(std::make_unique<HeuristicWriteOffset>("Write Offset", 5));
    heuristics.push_back(std::make_unique<HeuristicCreateDeleteFullRead>("Create Delete Full Read"));
    heuristics.push_back(std::make_unique<HeuristicExtension>("Extension"));
    return heuristics;
}

// Builds the names the loops share between preparing and acting: Numbered(L"data", 3, L".bin")
// gives data3.bin, and without an extension the name ends in .doc. Both loops must pass the same
// arguments to reach the same file.
std::wstring Numbered(const wchar_t* stem, int number, const wchar_t* extension = L".doc")
{
    return stem + std::to_wstring(number) + extension;
}

// Wires a real engine to recording collaborators. A test prepares files and acts on them through
// feed, which reports each action to the engine; the engine's verdicts end up as strings in
// manager, where Marks() picks them out. Time moves only when a test advances clock, so the
// elapsed milliseconds at the end of a mark string are exact.
class HeuristicsScenarioTest : public ::testing::Test {
protected:
    HeuristicsScenarioTest()
    {
        auto settings = std::make_shared<Protection::Cfg::FileProtection>();
        // Length of the counting window. WindowReset goes just past it with 31 seconds; the other
        // tests stay well inside.
        settings->Heuristics.AccessTimeIntervalSeconds = 30;
        // Five changed files are tolerated and the sixth brings the mark, which is why most
        // scenarios use six files.
        settings->Heuristics.MaxAllowedChangeCount = 5;
        // Also a count that must be exceeded: 30 copy-and-delete rounds pass and the 31st is
        // marked.
        settings->Heuristics.FileCreateDeleteThresholdCount = 30;
        // Here reaching the number is enough: ten injected threads shift the report to the
        // injector, nine do not.
        settings->ThreadInjection.MultiThreadInjectionThreshold = 10;
        engine.SetConfiguration(settings);

        // The real child is the accessor; the collection knows it, as after the driver's start
        // notification.
        process.internalId = InternalId(static_cast<std::uint64_t>(child.Pid()));
        // Both ids come from the same pid, so Id() can stand for either one in the expected
        // strings, as WindowReset does in its log line.
        process.systemWideId = Common::ProcessID<Common::SystemWideTag>(static_cast<std::uint64_t>(child.Pid()));
        process.imagePath = L"Z:\\bin\\sleep";
        process.running = true;
        processes.AddProcess(process);
        feed.ActAs(process, Untrusted);
        // Runs after each reported event and keeps the number of the first one that left a mark.
        // Later marks do not overwrite it, so a test can pin down the exact action that crossed
        // the limit.
        feed.afterEvent = [this](int event) {
            if (firstMarkEvent == 0 && !Marks().empty()) {
                firstMarkEvent = event;
            }
        };
    }

    // Filters the recorded calls by the prefix "Mark" and keeps their order. The tests compare the
    // whole list, so a second or repeated mark fails them just as a missing one does.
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
        // All files exist before the first action. Preparing them adds nothing to the event count:
        // twelve events for six files are just the overwrites and writes.
        for (int file = 1; file <= 6; ++file) {
            feed.Prepare(Numbered(L"data", file, L".bin"), std::string(4096, '\0'));
        }
        for (int file = 1; file <= 6; ++file) {
            const std::wstring name = Numbered(L"data", file, L".bin");
            feed.Overwrite(name);
            feed.Write(name, 0, Permutation(4096));
            // The rename comes before the clock moves, so it shares its file's second and the
            // elapsed time at the mark is the same with or without renaming.
            if (renameEach) {
                feed.Rename(name, name + L".locked");
            }
            // Five of these steps lie before the sixth file, which gives the 5000 in the expected
            // marks; the step after the sixth file comes too late to matter.
            clock.Advance(seconds(1));
        }
    }

    // Shows up as the 1 right after the process id in the expected marks.
    const Context Untrusted{FileIOContext::UntrustedProcess};
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::TempDir folder;
    // Must outlive the scenario, since its pid identifies the accessor; the sleep is far longer
    // than the activity takes.
    Morvane::Testing::ChildProcess child{{"sleep", "60"}};
    Common::Testing::ManualClock clock;
    Protection::Testing::RecordingProcessInfoCollection processes;
    Testing::RecordingSuspiciousProcessManager manager;
    // Members are built in declaration order, and the engine is handed clock, processes and
    // manager, so these must stay above it. For the same reason feed comes after engine and
    // folder.
    HeuristicsEngine engine{clock, processes, manager,
                            std::make_shared<Protection::Testing::RecordingSignatureVerifier>(), HeuristicsAsBuilt()};
    FileActivityFeed feed{engine, folder.Path()};
    ProcessInfo process;
    // Events are numbered from 1, so 0 means that no mark has arrived.
    int firstMarkEvent = 0;
};

TEST_F(HeuristicsScenarioTest, InPlaceEncryptionOfBinaryData)
{
    EncryptSixBinaryFiles();
    // Two events per file, overwrite and write: the sixth write is event 6 * 2 = 12.
    EXPECT_EQ(firstMarkEvent, 12);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 1 1 4 5000"}));
    // Confirms that the activity really changed the file on disk and was not merely reported.
    EXPECT_EQ(feed.ContentOf(L"data6.bin"), Permutation(4096));
}

TEST_F(HeuristicsScenarioTest, InPlaceEncryptionOfText)
{
    for (int file = 1; file <= 6; ++file) {
        feed.Prepare(Numbered(L"notes", file), Text(4096));
    }
    for (int file = 1; file <= 6; ++file) {
        feed.Write(Numbered(L"notes", file), 0, Permutation(4096));
        clock.Advance(seconds(2));
    }
    // There is no separate overwrite here, so each file is one event and the sixth write is event
    // 6. Five steps of two seconds before it give the 10000.
    EXPECT_EQ(firstMarkEvent, 6);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 1 1 0 10000"}));
}

// One run of the copy-and-delete scenario: how many rounds are played, whether the first copy is a
// .zip, and which event should bring the mark.
struct CopyDeleteRow {
    const char* name;
    int rounds;
    bool zipAmongThem;
    int markedAt;  // 0: never
};

class CopyDeleteScenarioTest : public HeuristicsScenarioTest, public ::testing::WithParamInterface<CopyDeleteRow> {};

TEST_P(CopyDeleteScenarioTest, CopyEncryptedAndDeleteTheOriginal)
{
    const CopyDeleteRow& row = GetParam();
    for (int round = 1; round <= row.rounds; ++round) {
        feed.Prepare(Numbered(L"original", round), Text(2048));
    }
    for (int round = 1; round <= row.rounds; ++round) {
        // Only the first round's copy can be a .zip; the rest keep .enc, so that row differs from
        // the plain 31 rounds in a single file.
        const std::wstring copy = Numbered(L"copy", round, row.zipAmongThem && round == 1 ? L".zip" : L".enc");
        feed.Create(copy);
        feed.Write(copy, 0, Permutation(2048));
        feed.Delete(Numbered(L"original", round), true);
    }
    EXPECT_EQ(firstMarkEvent, row.markedAt);
    if (row.markedAt != 0) {
        // The clock is not advanced in this scenario, hence an elapsed time of 0.
        EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 1 3 1 0"}));
    } else {
        EXPECT_TRUE(Marks().empty());
    }
}

// A round is three events, create, write and delete, so the 31st delete is event 31 * 3 = 93. With
// a .zip among 31 rounds only 30 count, which is the limit itself and not above it.
INSTANTIATE_TEST_SUITE_P(Rows, CopyDeleteScenarioTest,
                         ::testing::Values(CopyDeleteRow{"ThirtyOne", 31, false, 93},
                                           CopyDeleteRow{"Thirty", 30, false, 0},
                                           CopyDeleteRow{"AZipDoesNotCount", 31, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeuristicsScenarioTest, RenamesToRansomwareNames)
{
    // Each of the six new names has to be recognised: with five changes tolerated, one miss would
    // leave the count at the limit and no mark would come.
    const std::vector<std::pair<std::wstring, std::wstring>> renames{
        {L"a.doc", L"a.doc.locky"},  {L"b.doc", L"b.doc.zzzzz"}, {L"c.doc", L"x.abccry"},
        {L"d.doc", L"d.doc.locked"}, {L"e.doc", L"e.doc.crypt"}, {L"f.doc", L"f.doc.encrypted"}};
    for (const auto& [from, to] : renames) {
        feed.Prepare(from, Text(1000));
    }
    for (const auto& [from, to] : renames) {
        feed.Rename(from, to);
        clock.Advance(seconds(1));
    }
    EXPECT_EQ(firstMarkEvent, 6);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 1 2 2 5000"}));
}

TEST_F(HeuristicsScenarioTest, EncryptThenRename)
{
    // Capture starts before the activity so that the later check for absent messages covers every
    // rename.
    ScopedLogCapture log;
    EncryptSixBinaryFiles(true);
    // The sixth file's write (events per file: overwrite, write, rename).
    EXPECT_EQ(firstMarkEvent, 17);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 1 1 4 5000"}));
    // The Extension heuristic skipped every rename: each file was already counted.
    EXPECT_TRUE(MessagesContaining(log, "\"Extension\" ran by").empty());
}

TEST_F(HeuristicsScenarioTest, RepeatedOffset)
{
    for (int file = 1; file <= 6; ++file) {
        feed.Prepare(Numbered(L"sheet", file), Text(4096));
    }
    for (int file = 1; file <= 6; ++file) {
        feed.Overwrite(Numbered(L"sheet", file));
        // The offset is 4096 in all six files, and the data written is text, unlike the
        // permutation bytes of the encryption scenarios.
        feed.Write(Numbered(L"sheet", file), 4096, Text(4096, 1));
        clock.Advance(seconds(1));
    }
    EXPECT_EQ(firstMarkEvent, 12);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 1 1 3 5000"}));
}

TEST_F(HeuristicsScenarioTest, WindowReset)
{
    for (int file = 1; file <= 6; ++file) {
        feed.Prepare(Numbered(L"data", file, L".bin"), std::string(4096, '\0'));
    }
    ScopedLogCapture log;
    for (int file = 1; file <= 6; ++file) {
        const std::wstring name = Numbered(L"data", file, L".bin");
        feed.Overwrite(name);
        feed.Write(name, 0, Permutation(4096));
        // Four steps of 5 seconds and one of 11 put the sixth file 31 seconds after the first,
        // past the 30-second window. The count starts again there, so six changed files bring no
        // mark.
        clock.Advance(file < 5 ? seconds(5) : seconds(11));
    }
    EXPECT_TRUE(Marks().empty());
    const std::string accessor = "[" + Id() + " (internal), " + Id() + " (system-wide), \"Z:\\bin\\sleep\"]";
    // The 31 seconds run from the first file; the pause just before the sixth is only 11.
    EXPECT_EQ(MessagesContaining(log, "since it last tempered"),
              (std::vector<std::string>{"[heuristic] Resetting heuristics for process " + accessor +
                                        " since it last tempered with a file 31 seconds ago"}));
}

TEST_F(HeuristicsScenarioTest, Truncation)
{
    for (int file = 1; file <= 6; ++file) {
        feed.Prepare(Numbered(L"cut", file), Text(4096));
        feed.Prepare(Numbered(L"tail", file), Text(4096));
    }
    for (int file = 1; file <= 6; ++file) {
        feed.Truncate(Numbered(L"cut", file), 0);
        feed.Write(Numbered(L"cut", file), 0, Permutation(4096));
    }
    EXPECT_EQ(firstMarkEvent, 12);
    // A second round of six files, now keeping their first 100 bytes and written from there on.
    // The list compared at the end spans both rounds, so it also shows that these twelve further
    // events add no mark.
    for (int file = 1; file <= 6; ++file) {
        feed.Truncate(Numbered(L"tail", file), 100);
        feed.Write(Numbered(L"tail", file), 100, Permutation(4096));
    }
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 1 1 0 0"}));
}

class InjectionScenarioTest : public HeuristicsScenarioTest {
protected:
    // X created `threads` remote threads in T, as the monitor records them in the collection.
    void RecordRemoteThreads(int threads)
    {
        processes.AddProcess(injector);
        Protection::InjectedThreads byTarget;
        for (int thread = 0; thread < threads; ++thread) {
            // Thread ids start at 500 and are distinct, so the map holds exactly as many entries
            // as threads were asked for.
            byTarget[static_cast<std::uint32_t>(500 + thread)] = injector.internalId;
        }
        // The same threads are recorded from both ends: this map leads from a thread in the
        // accessor to the injector, the one below from the injector's thread to the accessor. They
        // must agree on the thread ids.
        processes.injectedThreadsByTarget = byTarget;
        Protection::InjectedThreads bySource;
        for (const auto& [thread, source] : byTarget) {
            bySource[thread] = process.internalId;
        }
        processes.injectedThreadsBySource = bySource;
        // Replaces the untrusted context set by the fixture's constructor, so this must run before
        // any activity. The value reappears as the 3 in the mark of the nine-thread test.
        feed.ActAs(process, Context::FromValue(0x3));
    }

    ProcessInfo injector = Process(4242, L"Z:\\usr\\bin\\injector");
};

TEST_F(InjectionScenarioTest, TenThreadsReportTheInjectorOnce)
{
    RecordRemoteThreads(10);
    EncryptSixBinaryFiles();
    EXPECT_EQ(firstMarkEvent, 12);
    // The mark names the accessor first and then the list of injectors, here only 4242, and
    // carries no context value. Although ten threads lead to that injector, it is listed once.
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkMultiProcessInjection " + Id() + " [4242] 1 4 5000"}));
}

TEST_F(InjectionScenarioTest, NineThreadsReportTheProcessWithANewWindow)
{
    RecordRemoteThreads(9);
    EncryptSixBinaryFiles();
    EXPECT_EQ(firstMarkEvent, 12);
    // One thread short of the threshold, the accessor itself is marked. The elapsed time is 0
    // although five seconds have passed since the first file.
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousProcess " + Id() + " 3 1 4 0"}));
}

TEST_F(HeuristicsScenarioTest, Connection)
{
    // From here the feed acts for a connection instead of the child process, so the mark goes
    // through the connection call with its id, 77, and no context value.
    feed.ActAs(Connection(77), {});
    for (int file = 1; file <= 6; ++file) {
        feed.Prepare(Numbered(L"share", file, L".bin"), std::string(4096, '\0'));
    }
    for (int file = 1; file <= 6; ++file) {
        feed.Write(Numbered(L"share", file, L".bin"), 0, Permutation(4096));
        clock.Advance(seconds(1));
    }
    // Only writes are reported, one per file, so the sixth file is event 6.
    EXPECT_EQ(firstMarkEvent, 6);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"MarkSuspiciousConnection 77 1 4 5000"}));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
