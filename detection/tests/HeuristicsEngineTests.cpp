/*
 * Drives HeuristicsEngine with file events and checks what reaches the heuristics, the process
 * manager and the log. The engine keeps a state per process and connection, pairs the old and new
 * content of a file until a change is complete, then walks the heuristics until one fires and
 * reports it. One fixture uses two recording heuristics to follow that control flow, another two
 * real ones that keep records to measure the byte bounds. Time is a manual clock, so windows,
 * sweeps and warning intervals pass only when a test advances it.
 */
#include "detection/HeuristicsEngine.h"

#include "common/time/testing/ManualClock.h"
#include "config/settings/FileProtection.h"
#include "detection/heuristics/HeuristicCreateDeleteFullRead.h"
#include "detection/heuristics/HeuristicWriteOffset.h"
#include "detection/testing/RecordingHeuristic.h"
#include "detection/testing/RecordingSuspiciousProcessManager.h"
#include "detection/tests/DetectionTestSupport.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingSignatureVerifier.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/testing/LogCapture.h"

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using namespace TestSupport;
using Morvane::Testing::ScopedLogCapture;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Context = HeuristicsEngineInterface::Context;
using InternalId = Common::ProcessID<Common::InternalTag>;

const Context Untrusted(FileIOContext::UntrustedProcess);
const std::wstring FilePath = L"C:\\Data\\report.doc";

class HeuristicsEngineTest : public ::testing::Test {
protected:
    HeuristicsEngineTest()
    {
        auto ownedFirst = std::make_unique<Testing::RecordingHeuristic>("first");
        auto ownedSecond = std::make_unique<Testing::RecordingHeuristic>("second");
        // The engine takes ownership of both heuristics; these pointers let the tests read their
        // calls and make them fire while the engine lives.
        first = ownedFirst.get();
        second = ownedSecond.get();
        std::vector<std::unique_ptr<HeuristicInterface>> heuristics;
        // The order in this list is the order of the walk, which the tests that make one of them
        // fire rely on.
        heuristics.push_back(std::move(ownedFirst));
        heuristics.push_back(std::move(ownedSecond));
        engine = std::make_unique<HeuristicsEngine>(clock, processes, manager, verifier, std::move(heuristics));
    }

    // A second later, four prior contents of 4 MiB of the process, the total bound kept after each.
    void HoldFourContents(std::uint64_t id)
    {
        const std::string content(4 * 1024 * 1024, 'o');
        // Gives each accessor its own time of last activity, which decides whose contents are
        // freed first.
        clock.Advance(std::chrono::seconds(1));
        for (int file = 0; file < 4; ++file) {
            engine->OnFileOverwrite(TestSupport::Process(id), Untrusted, L"C:\\Data\\" + std::to_wstring(file), content,
                                    0);
            // Checked after each overwrite and not once at the end, because the bound has to hold
            // after every event; one call adds 4 x 4 = 16 MiB.
            EXPECT_LE(engine->TotalStoredBytes(), HeuristicsEngine::MaxTotalStoredBytes) << "P" << id;
        }
    }

    // Gives null both when the process has no state and when its state has no entry for the path,
    // so a null here does not tell which of the two it is. Looks at the fixture's own process
    // only.
    const FileEntry* Entry(const std::wstring& path) const
    {
        const ProcessState* state = engine->FindProcessState(process.internalId);
        return state != nullptr ? state->FindEntry(path) : nullptr;
    }

    Common::Testing::ManualClock clock;
    Protection::Testing::RecordingProcessInfoCollection processes;
    Testing::RecordingSuspiciousProcessManager manager;
    std::shared_ptr<Protection::Testing::RecordingSignatureVerifier> verifier =
        std::make_shared<Protection::Testing::RecordingSignatureVerifier>();
    Testing::RecordingHeuristic* first;
    Testing::RecordingHeuristic* second;
    // Declared after the clock, the process collection and the manager, which it goes on using
    // after construction, so that it is destroyed before them.
    std::unique_ptr<HeuristicsEngine> engine;
    ProcessInfo process = Process(7);
};

TEST_F(HeuristicsEngineTest, AnEmptyOverwriteMakesNoState)
{
    engine->OnFileOverwrite(process, Untrusted, FilePath, "", 0);
    EXPECT_EQ(engine->FindProcessState(process.internalId), nullptr);
    // The signature is asked for when a state is made. No old bytes means nothing to compare,
    // hence neither a state nor that question.
    EXPECT_TRUE(verifier->Calls().empty());
}

TEST_F(HeuristicsEngineTest, NewContentWaitsForTheOverwriteThatReportsTheOldContent)
{
    // New bytes arrive without old ones and nothing is stored for the file, so the change is only
    // half known. The entry holds the new content and the heuristics are not run yet.
    engine->OnFileAccess(process, Untrusted, FilePath, "", 0, "NEWBYTES", 0);
    EXPECT_TRUE(first->Calls().empty());
    ASSERT_NE(Entry(FilePath), nullptr);
    EXPECT_EQ(Entry(FilePath)->kind, FileEntryKind::NewContent);
    EXPECT_EQ(verifier->Calls(), (std::vector<std::string>{"IsSignatureTrusted C:\\Tools\\crypter.exe"}));
    EXPECT_FALSE(engine->FindProcessState(process.internalId)->SignatureTrusted());

    // The path in other letter case finds the waiting entry, which completes the change; the
    // heuristics are given the spelling seen first.
    engine->OnFileOverwrite(process, Untrusted, L"C:\\DATA\\REPORT.DOC", "old bytes", 0);
    EXPECT_EQ(first->Calls(), (std::vector<std::string>{"OnDataChange P7 C:\\Data\\report.doc 0 8"}));
    EXPECT_EQ(first->LastOldData(), "old bytes");
    // The 8 new bytes are laid over the 9 old ones, so the last old byte remains: "NEWBYTES" and
    // then "s".
    EXPECT_EQ(first->LastNewData(), "NEWBYTESs");
    EXPECT_EQ(second->Calls().size(), 1U);
    EXPECT_EQ(Entry(FilePath)->kind, FileEntryKind::Checked);
    EXPECT_EQ(Entry(FilePath)->content, "NEWBYTESs");
}

TEST_F(HeuristicsEngineTest, ACheckedChangeKeepsAWindowAndAnEndedProcessKeepsItsStateUntilTheSweep)
{
    const std::string old(1024 * 1024, 'o');
    engine->OnFileAccess(process, Untrusted, FilePath, old, 0, "abcd", 512 * 1024);
    ASSERT_NE(Entry(FilePath), nullptr);
    EXPECT_EQ(Entry(FilePath)->kind, FileEntryKind::Checked);
    // Once a change is checked, only the new bytes and a margin of old ones on both sides are
    // kept, not the whole MiB. The write is in the middle, far enough from both ends for two full
    // margins.
    EXPECT_EQ(Entry(FilePath)->content,
              std::string(HeuristicsEngine::CheckedContentMargin, 'o') + "abcd" +
                  std::string(HeuristicsEngine::CheckedContentMargin, 'o'));

    const std::size_t callsBefore = first->Calls().size();
    // The end only stamps the state with an exit time. Contents and heuristic records have to
    // outlast it, because notices of earlier changes may still arrive.
    engine->OnProcessExited(process.internalId);
    ASSERT_NE(engine->FindProcessState(process.internalId), nullptr) << "the state waits for the dead sweep";
    EXPECT_TRUE(engine->FindProcessState(process.internalId)->ExitTime().has_value());
    EXPECT_EQ(engine->FindProcessState(process.internalId)->FileEntryCount(), 1U)
        << "a notice still on its way finds the file's content";
    EXPECT_EQ(first->Calls().size(), callsBefore) << "the heuristics keep what they know of it";

    // Exactly the age given to the sweep, in minutes, is enough for removal.
    clock.Advance(std::chrono::minutes(2));
    engine->RemoveDeadProcessStates(2);
    EXPECT_EQ(engine->FindProcessState(process.internalId), nullptr);
    EXPECT_EQ(first->Calls().back(), "Reset P7") << "the sweep forgets it everywhere";
}

TEST_F(HeuristicsEngineTest, AConnectionStateGoesOnceTheConnectionWasSilentForTheSweepsAge)
{
    const ConnectionInfo connection = [] {
        ConnectionInfo info;
        info.connectionId = 17;
        return info;
    }();
    engine->OnConnectionFileOverwrite(connection, Untrusted, FilePath, "old", 0);
    ASSERT_NE(engine->FindConnectionState(17), nullptr);
    // No end is told for this connection, so its age counts from its last event: it stays at one
    // minute and goes at exactly two.
    clock.Advance(std::chrono::minutes(1));
    engine->RemoveDeadProcessStates(2);
    EXPECT_NE(engine->FindConnectionState(17), nullptr);
    clock.Advance(std::chrono::minutes(1));
    engine->RemoveDeadProcessStates(2);
    EXPECT_EQ(engine->FindConnectionState(17), nullptr);
}

TEST_F(HeuristicsEngineTest, PriorContentBecomesTheOldContentOfTheChange)
{
    engine->OnFileOverwrite(process, Untrusted, FilePath, std::string(8, 'o'), 0);
    EXPECT_EQ(Entry(FilePath)->kind, FileEntryKind::PriorContent);
    // The event brings no old bytes, so the stored prior content takes their place. Writing "abcd"
    // at 2 over eight "o" gives "ooabcdoo".
    engine->OnFileAccess(process, Untrusted, FilePath, "", 0, "abcd", 2);
    EXPECT_EQ(first->Calls(), (std::vector<std::string>{"OnDataChange P7 C:\\Data\\report.doc 2 4"}));
    EXPECT_EQ(first->LastOldData(), "oooooooo");
    EXPECT_EQ(first->LastNewData(), "ooabcdoo");
    // The entry now carries the offset of the write, no longer the 0 of the overwrite before it.
    EXPECT_EQ(Entry(FilePath)->offset, 2U);
}

TEST_F(HeuristicsEngineTest, OnlyATruncationToSizeZeroIsAnalysed)
{
    // Cutting off a tail leaves the beginning of the file as it was, and no state is made for it.
    // A cut to size 0 takes the whole file, whose bytes are then kept as prior content for a write
    // that may follow.
    engine->OnFileTruncate(process, Untrusted, FilePath, "tail", 100, FileTruncateType::EndOfFile, 100);
    EXPECT_EQ(engine->FindProcessState(process.internalId), nullptr);
    engine->OnFileTruncate(process, Untrusted, FilePath, "whole", 0, FileTruncateType::EndOfFile, 0);
    ASSERT_NE(Entry(FilePath), nullptr);
    EXPECT_EQ(Entry(FilePath)->kind, FileEntryKind::PriorContent);
    EXPECT_EQ(Entry(FilePath)->content, "whole");
}

TEST_F(HeuristicsEngineTest, ANewOffsetBelowTheOldOnePlacesTheOldContentAfterZeros)
{
    engine->OnFileAccess(process, Untrusted, FilePath, "AAAA", 8, "BB", 4);
    // The offset handed to the heuristics counts from the start of the merged buffers, not of the
    // file. Both begin at the lower offset, 4, so the write at 4 is passed on as 0.
    EXPECT_EQ(first->Calls(), (std::vector<std::string>{"OnDataChange P7 C:\\Data\\report.doc 0 2"}));
    // Old bytes at 8 in a buffer that starts at 4 come after four zeros. The length is given
    // because the text holds zero bytes, where a string made from the pointer alone would end.
    EXPECT_EQ(first->LastOldData(), std::string("\0\0\0\0AAAA", 8));
    EXPECT_EQ(first->LastNewData(), std::string("BB\0\0AAAA", 8));
}

TEST_F(HeuristicsEngineTest, AWriteFarFromItsPriorContentIsNotMergedAndKeptAsChecked)
{
    ScopedLogCapture log;
    constexpr std::uint64_t TiB = std::uint64_t{1} << 40;
    engine->OnFileAccess(process, Untrusted, FilePath, "old", 0, "new", TiB);
    // This file and the next are at the end of the offset range, where offset plus size wraps:
    // UINT64_MAX - 1 plus 3 bytes gives 1. A span worked out from such a sum would look small and
    // let the merge go ahead.
    engine->OnFileAccess(process, Untrusted, L"C:\\Data\\b.doc", "old", UINT64_MAX - 1, "new", 0);
    engine->OnFileAccess(process, Untrusted, L"C:\\Data\\c.doc", "old", 0, "new", UINT64_MAX);
    EXPECT_TRUE(first->Calls().empty());
    ASSERT_NE(Entry(FilePath), nullptr);
    EXPECT_EQ(Entry(FilePath)->kind, FileEntryKind::Checked);
    // With no merge there is no old content around the write, so just the new bytes are kept, at
    // their own offset.
    EXPECT_EQ(Entry(FilePath)->content, "new");
    EXPECT_EQ(Entry(FilePath)->offset, TiB);
    EXPECT_EQ(MessagesOf(log, Logging::Severity::Warning).front(),
              "Not running the data heuristics on \"C:\\Data\\report.doc\" changed by [7 (internal), 1007 "
              "(system-wide), \"C:\\Tools\\crypter.exe\"]: the old content at offset 0 and the new content at offset "
              "1099511627776 span more than 16777216 bytes");
    // Just within the bound the heuristics run.
    engine->OnFileAccess(process, Untrusted, L"C:\\Data\\d.doc", "o", 0, "n",
                         HeuristicsEngine::MaxMergedContentSize - 1);
    // One byte at 0 and one at 16777215 span exactly 16777216 bytes, which the bound still allows.
    EXPECT_EQ(first->Calls().size(), 1U);
    EXPECT_EQ(first->LastNewData().size(), HeuristicsEngine::MaxMergedContentSize);
}

TEST_F(HeuristicsEngineTest, ADeleteThatIsNotFullyReadDropsTheEntry)
{
    engine->OnFileOverwrite(process, Untrusted, FilePath, "old", 0);
    ScopedLogCapture log;
    engine->OnFileDelete(process, Untrusted, FilePath, "", 0, false);
    // The prior content is dropped with the file, although no heuristic hears of the delete, so it
    // cannot be taken for the old content of another file made later under this path.
    EXPECT_EQ(Entry(FilePath), nullptr);
    EXPECT_TRUE(first->Calls().empty());
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Ignoring delete of \"C:\\Data\\report.doc\" by accessor [7 "
                                                        "(internal), 1007 (system-wide), \"C:\\Tools\\crypter.exe\"] "
                                                        "since it is not fully read"}));
}

TEST_F(HeuristicsEngineTest, AFullyReadDeleteAndAReplacementReachTheHeuristicsByFirstPath)
{
    engine->OnFileRename(process, Untrusted, L"C:\\Data\\a.doc", L"C:\\Data\\b.doc");
    // The state remembers that b.doc started as a.doc, so the heuristics are told of the delete
    // under the first name and can tie it to what they know of that file.
    engine->OnFileDelete(process, Untrusted, L"C:\\Data\\b.doc", "", 0, true);
    ScopedLogCapture log;
    // Replacing c.doc destroys its content, so it reaches the heuristics as a delete of c.doc; no
    // call is made for new.doc.
    engine->OnFileReplace(process, Untrusted, L"C:\\Data\\new.doc", L"C:\\Data\\c.doc", "", 0, true);
    EXPECT_EQ(first->Calls(), (std::vector<std::string>{"OnRename P7 C:\\Data\\a.doc C:\\Data\\b.doc",
                                                        "OnDelete P7 C:\\Data\\a.doc", "OnDelete P7 C:\\Data\\c.doc"}));
    // A fully read delete leaves the entry in place, unlike one that is not fully read.
    EXPECT_NE(Entry(L"C:\\Data\\b.doc"), nullptr);
    EXPECT_EQ(log.Messages().front(), "File \"C:\\Data\\c.doc\" has been replaced by \"C:\\Data\\new.doc\" by [7 "
                                      "(internal), 1007 (system-wide), \"C:\\Tools\\crypter.exe\"]");
}

TEST_F(HeuristicsEngineTest, ARenameThatFiresLeavesTheEntryUnderTheOldPathAndReportsTheProcess)
{
    engine->OnFileOverwrite(process, Untrusted, FilePath, "old", 0);
    clock.Advance(milliseconds(1500));
    second->FireOn("OnRename", HeuristicType::Extension);
    engine->OnFileRename(process, Untrusted, FilePath, L"C:\\Data\\report.doc.locky");
    // The state does not follow the rename once a heuristic has fired: the content stays under the
    // old path and the new one has no entry.
    EXPECT_NE(Entry(FilePath), nullptr);
    EXPECT_EQ(Entry(L"C:\\Data\\report.doc.locky"), nullptr);
    // The last number is the time in milliseconds from the first event of the window, the
    // overwrite, to the rename that fired.
    EXPECT_EQ(manager.CallsOf("MarkSuspiciousProcess"),
              (std::vector<std::string>{"MarkSuspiciousProcess 7 1 2 2 1500"}));
}

TEST_F(HeuristicsEngineTest, TheWalkStopsAtTheFirstHeuristicThatFires)
{
    first->FireOn("OnCreate", HeuristicType::CreateDeleteFullRead);
    // Set to fire as well, so that its empty list of calls shows that the walk ended at the first
    // one and not merely that it had nothing to report.
    second->FireOn("OnCreate", HeuristicType::Mime);
    engine->OnFileCreate(L"C:\\Data\\new.doc", process, Untrusted);
    EXPECT_TRUE(second->Calls().empty());
    // The 1 before the last number is the type set by the first heuristic; the final 0 is there
    // because this create also opened the window.
    EXPECT_EQ(manager.CallsOf("MarkSuspiciousProcess"),
              (std::vector<std::string>{"MarkSuspiciousProcess 7 1 3 1 0"}));
}

TEST_F(HeuristicsEngineTest, AnExpiredWindowResetsTheStateAndEveryHeuristicOnce)
{
    engine->OnFileCreate(L"C:\\Data\\a", process, Untrusted);
    clock.Advance(milliseconds(29'999));
    engine->OnFileCreate(L"C:\\Data\\b", process, Untrusted);
    ScopedLogCapture log;
    clock.Advance(milliseconds(1));
    // This comes 30,000 ms after the first create but only 1 ms after the second. The window
    // therefore runs from its first event, and activity in between does not extend it.
    engine->OnFileCreate(L"C:\\Data\\c", process, Untrusted);
    // The reset comes before the event is handed on, so the third create is already counted in the
    // new window.
    EXPECT_EQ(first->Calls(), (std::vector<std::string>{"OnCreate P7 C:\\Data\\a", "OnCreate P7 C:\\Data\\b",
                                                        "Reset P7", "OnCreate P7 C:\\Data\\c"}));
    EXPECT_EQ(second->Calls()[2], "Reset P7");
    EXPECT_TRUE(log.Contains("[heuristic] Resetting heuristics for process [7 (internal), 1007 (system-wide), "
                             "\"C:\\Tools\\crypter.exe\"] since it last tempered with a file 30 seconds ago"));
    const ProcessState* state = engine->FindProcessState(process.internalId);
    // The create that ran into the expired window is the first and so far the last event of the
    // new one.
    EXPECT_EQ(state->FirstTime(), state->LastTime());
}

TEST_F(HeuristicsEngineTest, InjectedCodeIsReportedWithANewWindow)
{
    engine->OnFileCreate(L"C:\\Data\\a", process, Untrusted);
    clock.Advance(seconds(4));
    first->FireOn("OnCreate", HeuristicType::CreateDeleteFullRead);
    const Context injected = Context::FromValue(3);
    ScopedLogCapture log;
    engine->OnFileCreate(L"C:\\Data\\b", process, injected);
    // The second number is the context, 3 here where the untrusted one gives 1. The last one is 0
    // and not 4000, because a change by injected code starts a new window and leaves the create of
    // four seconds ago out of account.
    EXPECT_EQ(manager.CallsOf("MarkSuspiciousProcess"),
              (std::vector<std::string>{"MarkSuspiciousProcess 7 3 3 1 0"}));
    // The collection holds no injection records for this process, so the context cannot be tied to
    // an injector, and the process itself is reported.
    EXPECT_TRUE(log.Contains("Process [7 (internal), 1007 (system-wide), \"C:\\Tools\\crypter.exe\"] was mark as "
                             "injected but no injected threads found."));
}

class InjectionTest : public HeuristicsEngineTest {
protected:
    // Sets up both directions of the records. By target there are two threads, 100 and 101, that
    // both lead to the one injector; by source there are `count` threads from the injector into
    // the fixture's process, and this number is compared with the threshold.
    void InjectThreads(int count)
    {
        processes.AddProcess(injector);
        processes.injectedThreadsByTarget = Protection::InjectedThreads{{100, injector.internalId}, {101, injector.internalId}};
        Protection::InjectedThreads bySource;
        for (int thread = 0; thread < count; ++thread) {
            bySource[100 + thread] = process.internalId;
        }
        processes.injectedThreadsBySource = bySource;
    }

    ProcessInfo injector = Process(3, L"C:\\Tools\\injector.exe");
};

TEST_F(InjectionTest, TenInjectedThreadsReportTheInjectorOnce)
{
    // Ten is the threshold when no settings are given, and reaching it is enough.
    InjectThreads(10);
    first->FireOn("OnCreate", HeuristicType::Encryption);
    clock.Advance(seconds(1));
    ScopedLogCapture log;
    engine->OnFileCreate(L"C:\\Data\\b", process, Context::FromValue(3));
    // 7 is the target and [3] the list of injectors: both records by target lead to process 3,
    // which is listed once.
    EXPECT_EQ(manager.CallsOf("MarkMultiProcessInjection"),
              (std::vector<std::string>{"MarkMultiProcessInjection 7 [3] 3 4 0"}));
    EXPECT_TRUE(manager.CallsOf("MarkSuspiciousProcess").empty());
    EXPECT_EQ(MessagesContaining(log, "Detected multi process injection").size(), 1U) << "two records, one injector";

    // Detected again, as the notices told again after a takeover are: the injector is marked already,
    // so nothing new is detected (the manager decides nothing twice).
    clock.Advance(seconds(1));
    engine->OnFileCreate(L"C:\\Data\\c", process, Context::FromValue(3));
    // The manager is told at each detection, while the log line is written just for an injector
    // not marked before.
    EXPECT_EQ(manager.CallsOf("MarkMultiProcessInjection").size(), 2U);
    EXPECT_EQ(MessagesContaining(log, "Detected multi process injection").size(), 1U);
}

TEST_F(InjectionTest, NineInjectedThreadsAreBelowTheThreshold)
{
    InjectThreads(9);
    first->FireOn("OnCreate", HeuristicType::Encryption);
    engine->OnFileCreate(L"C:\\Data\\b", process, Context::FromValue(3));
    EXPECT_TRUE(manager.CallsOf("MarkMultiProcessInjection").empty());
    // Below the threshold the injector is left out, and the detection falls back to a report on
    // the process that made the change.
    EXPECT_EQ(manager.CallsOf("MarkSuspiciousProcess"),
              (std::vector<std::string>{"MarkSuspiciousProcess 7 3 3 4 0"}));
}

TEST_F(InjectionTest, TheThresholdFollowsTheSettings)
{
    InjectThreads(9);
    auto document = std::make_shared<Protection::Cfg::FileProtection>();
    // The thresholds of the states are static and are written with every configuration, so the
    // values the other tests count on are given here along with the one under test.
    document->Heuristics = {30, 30, 5};
    document->ThreadInjection.MultiThreadInjectionThreshold = 9;
    engine->SetConfiguration(document);
    // A null document leaves the settings in force: the threshold is still 9 afterwards, not back
    // at 10.
    engine->SetConfiguration(nullptr);
    EXPECT_EQ(engine->MultiThreadInjectionThreshold(), 9U);
    first->FireOn("OnCreate", HeuristicType::Encryption);
    engine->OnFileCreate(L"C:\\Data\\b", process, Context::FromValue(3));
    EXPECT_EQ(manager.CallsOf("MarkMultiProcessInjection").size(), 1U);
}

TEST_F(InjectionTest, MissingInjectionRecordsAreLoggedAndTheDetectionStillReported)
{
    InjectThreads(10);
    // Thread 100 now leads to process 99, which the collection does not know.
    processes.injectedThreadsByTarget = Protection::InjectedThreads{{100, InternalId(99)}};
    first->FireOn("OnCreate", HeuristicType::Encryption);
    ScopedLogCapture log;
    // The context is the plain untrusted one, and the injection records are looked up all the
    // same.
    engine->OnFileCreate(L"C:\\Data\\b", process, Untrusted);
    EXPECT_TRUE(log.Contains("Unable to find injection source process 99 (internal) that perform injection on to "
                             "target process [7 (internal), 1007 (system-wide), \"C:\\Tools\\crypter.exe\"]"));

    // The injector is known again, but there are no records by source, so its threads cannot be
    // counted.
    processes.injectedThreadsByTarget = Protection::InjectedThreads{{100, injector.internalId}};
    processes.injectedThreadsBySource = boost::none;
    engine->OnFileCreate(L"C:\\Data\\c", process, Untrusted);
    EXPECT_TRUE(log.Contains("Unable to find injection threads by process [3 (internal), 1003 (system-wide), "
                             "\"C:\\Tools\\injector.exe\"] that injects in to target process [7 (internal), 1007 "
                             "(system-wide), \"C:\\Tools\\crypter.exe\"] thread 100"));
    // Both creates are still reported, one for each event: a gap in the injection records costs
    // only the multi-process report.
    EXPECT_EQ(manager.CallsOf("MarkSuspiciousProcess").size(), 2U);
}

TEST_F(HeuristicsEngineTest, DeadProcessStatesAreRemovedWithTheHeuristicsData)
{
    const ProcessInfo other = Process(8);
    engine->OnFileCreate(L"C:\\Data\\a", process, Untrusted);
    engine->OnFileCreate(L"C:\\Data\\b", other, Untrusted);
    engine->OnProcessExited(process.internalId);
    // The end of a process without a state makes none, so the last sweep still counts one state
    // removed.
    engine->OnProcessExited(InternalId(55));

    ScopedLogCapture log;
    engine->RemoveDeadProcessStates(1);
    // At 59 seconds the state is younger than the minute asked for. The sweep with age 0 then
    // takes any ended state, while process 8 stays whatever the age, as it has not ended.
    clock.Advance(seconds(59));
    engine->RemoveDeadProcessStates(1);
    EXPECT_NE(engine->FindProcessState(process.internalId), nullptr);
    engine->RemoveDeadProcessStates(0);
    EXPECT_EQ(engine->FindProcessState(process.internalId), nullptr);
    EXPECT_NE(engine->FindProcessState(other.internalId), nullptr);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"No dead process heuristics states have been removed",
                                                        "No dead process heuristics states have been removed",
                                                        "Removed 1 dead process heuristics states"}));
    EXPECT_EQ(first->Calls().back(), "Reset P7");
}

TEST_F(HeuristicsEngineTest, AStateMadeAfterItsProcessEndedIsSweptLikeAnyEndedOne)
{
    // The notice of a change may be handled after the process's end: the record it carries may
    // have been read before the end or after it.
    struct Row {
        const char* name;
        // Whether OnProcessExited comes before the first change of the process is handled.
        bool endToldFirst;
        // The running flag in the process record that the late events carry. A false one marks the
        // new state as ended even if no end was ever told.
        bool recordRunning;
    };
    const Row rows[] = {
        {"end told, then a record read before the end", true, true},
        {"end told, then a record read after it", true, false},
        {"end not told yet, a record read after it", false, false},
    };
    std::uint64_t id = 20;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Two new ids for each row, so that no state and no remembered end is carried over from
        // the row before.
        ProcessInfo ended = Process(++id);
        ended.running = row.recordRunning;
        const ProcessInfo running = Process(++id);
        const auto endTime = clock.Now().time_since_epoch();
        if (row.endToldFirst) {
            engine->OnProcessExited(ended.internalId);
        }
        // Keeps the time of the end and the time the change is handled apart, so that the check
        // below can tell which of them the state was given.
        clock.Advance(milliseconds(5));
        engine->OnFileOverwrite(ended, Untrusted, FilePath, "old bytes", 0);
        engine->OnFileAccess(ended, Untrusted, FilePath, "", 0, "NEWBYTES", 0);
        EXPECT_EQ(first->Calls().back(), "OnDataChange P" + std::to_string(ended.internalId.Value()) +
                                              " C:\\Data\\report.doc 0 8")
            << "the late changes still count together";
        engine->OnFileCreate(L"C:\\Data\\a", running, Untrusted);

        const ProcessState* state = engine->FindProcessState(ended.internalId);
        ASSERT_NE(state, nullptr);
        ASSERT_TRUE(state->ExitTime().has_value());
        // Only here is the time of the end known. In the other row the test asks just for some
        // exit time, which is what makes the state open to the sweep.
        if (row.endToldFirst) {
            EXPECT_EQ(*state->ExitTime(), std::chrono::nanoseconds(endTime).count()) << "the time of the end told";
        }
        engine->RemoveDeadProcessStates(0);
        EXPECT_EQ(engine->FindProcessState(ended.internalId), nullptr);
        EXPECT_NE(engine->FindProcessState(running.internalId), nullptr);
        EXPECT_EQ(engine->EndedProcessStateCount(), 0U);
    }
}

TEST_F(HeuristicsEngineTest, PastTheirBoundTheStatesOfProcessesThatEndedLongestAgoGoWithAWarningAMinute)
{
    constexpr std::uint64_t bound = HeuristicsEngine::MaxEndedProcessStates;
    constexpr std::uint64_t firstEnded = 1000;
    engine->OnFileCreate(L"C:\\Data\\a", process, Untrusted);
    for (std::uint64_t id = firstEnded; id < firstEnded + bound; ++id) {
        engine->OnFileCreate(L"C:\\Data\\a", Process(id), Untrusted);
        engine->OnProcessExited(InternalId(id));
        // Ends one millisecond apart give each state its own place in the order in which they are
        // dropped.
        clock.Advance(milliseconds(1));
    }
    EXPECT_EQ(engine->EndedProcessStateCount(), bound);

    ScopedLogCapture log;
    // One more ends: the one that ended longest ago goes, a running one stays.
    engine->OnFileCreate(L"C:\\Data\\a", Process(firstEnded + bound), Untrusted);
    engine->OnProcessExited(InternalId(firstEnded + bound));
    EXPECT_EQ(engine->EndedProcessStateCount(), bound);
    EXPECT_EQ(engine->FindProcessState(InternalId(firstEnded)), nullptr);
    EXPECT_EQ(first->Calls().back(), "Reset P" + std::to_string(firstEnded)) << "forgotten everywhere";
    EXPECT_NE(engine->FindProcessState(InternalId(firstEnded + 1)), nullptr);
    EXPECT_NE(engine->FindProcessState(process.internalId), nullptr);
    EXPECT_EQ(MessagesContaining(log, "ended processes"),
              (std::vector<std::string>{"The heuristics keep the states of at most 10000 ended processes, holding "
                                        "at most 67108864 bytes besides their file contents: dropped the states of "
                                        "1 processes since the last warning, those that ended longest ago first"}));

    // A state made by a late notice starts as ended and counts into the bound too, even that of
    // a process whose state went; the warning waits a minute and then counts them all.
    engine->OnFileCreate(L"C:\\Data\\b", Process(firstEnded), Untrusted);
    // Process 1000 ended earliest, yet the state just made for its event is spared; the next in
    // line, 1001, goes in its place.
    ASSERT_NE(engine->FindProcessState(InternalId(firstEnded)), nullptr);
    EXPECT_TRUE(engine->FindProcessState(InternalId(firstEnded))->ExitTime().has_value());
    EXPECT_EQ(engine->FindProcessState(InternalId(firstEnded + 1)), nullptr);
    // Here the end is told before any state exists. The state made by the create starts as ended
    // and takes the count past the bound once more, and now 1000 goes.
    engine->OnProcessExited(InternalId(firstEnded + bound + 1));
    engine->OnFileCreate(L"C:\\Data\\b", Process(firstEnded + bound + 1), Untrusted);
    EXPECT_EQ(engine->EndedProcessStateCount(), bound);
    EXPECT_EQ(engine->FindProcessState(InternalId(firstEnded)), nullptr) << "it still ended longest ago";
    EXPECT_NE(engine->FindProcessState(InternalId(firstEnded + 2)), nullptr);
    EXPECT_NE(engine->FindProcessState(InternalId(firstEnded + bound + 1)), nullptr);
    EXPECT_EQ(MessagesContaining(log, "ended processes").size(), 1U);
    clock.Advance(HeuristicsEngine::EndedBoundWarningInterval);
    engine->OnFileCreate(L"C:\\Data\\a", Process(firstEnded + bound + 2), Untrusted);
    engine->OnProcessExited(InternalId(firstEnded + bound + 2));
    const auto warnings = MessagesContaining(log, "ended processes");
    ASSERT_EQ(warnings.size(), 2U);
    // Since the first warning 1001 went, then 1000 for the second time, and then one more at this
    // last end, which makes three. The two silent drops are counted in and not lost.
    EXPECT_NE(warnings[1].find("dropped the states of 3 processes since the last warning"), std::string::npos)
        << warnings[1];
    EXPECT_NE(engine->FindProcessState(process.internalId), nullptr);
}

TEST_F(HeuristicsEngineTest, TheSweepGivesBackWhatItFreed)
{
    // Prior contents of 2 MiB of an ended process, and 600 ended processes that each changed a
    // small file: either is enough freed to hand the pages back.
    engine->OnFileOverwrite(process, Untrusted, FilePath, std::string(2 * 1024 * 1024, 'o'), 0);
    engine->OnProcessExited(process.internalId);
    ScopedLogCapture log;
    engine->RemoveDeadProcessStates(0);
    EXPECT_TRUE(log.ContainsSubstring("Returned freed heap memory")) << "one large state";

    for (std::uint64_t id = 100; id < 700; ++id) {
        engine->OnFileOverwrite(Process(id), Untrusted, FilePath, "old bytes", 0);
        engine->OnProcessExited(InternalId(id));
    }
    // Clears the message of the first sweep, which would otherwise satisfy the check below.
    log.Clear();
    engine->RemoveDeadProcessStates(0);
    EXPECT_EQ(engine->ProcessStateCount(), 0U);
    // The prior contents of these 600 processes come to only 600 x 9 = 5,400 bytes, so the
    // contents alone would not show how much the states take up.
    EXPECT_TRUE(log.ContainsSubstring("Returned freed heap memory")) << "many small states";
}

TEST_F(HeuristicsEngineTest, SessionDeletionForgetsProcessesAndKeepsConnectionWindows)
{
    const ConnectionInfo connection = Connection(5);
    engine->OnFileCreate(L"C:\\Data\\a", process, Untrusted);
    engine->OnConnectionFileRename(connection, {}, L"C:\\Share\\a", L"C:\\Share\\b");
    const std::int64_t windowStart = engine->FindConnectionState(5)->FirstTime();
    // Less than the 30-second window, so a new start of the connection's window below could only
    // come from the session's deletion.
    clock.Advance(seconds(10));

    ScopedLogCapture log;
    engine->OnSessionDeleted();
    EXPECT_TRUE(log.Contains("Session deleted, clearing heuristics states."));
    EXPECT_EQ(engine->FindProcessState(process.internalId), nullptr);
    EXPECT_EQ(first->Calls().back(), "Reset P7");

    engine->OnConnectionFileRename(connection, {}, L"C:\\Share\\b", L"C:\\Share\\c");
    EXPECT_EQ(engine->FindConnectionState(5)->FirstTime(), windowStart);
    // The rename before the deletion is still known: c is followed back over b to its first name,
    // a.
    EXPECT_EQ(engine->FindConnectionState(5)->FindFileEntry(L"C:\\Share\\c"), L"C:\\Share\\a");
}

TEST_F(HeuristicsEngineTest, AllStatesTogetherStayWithinTheirBoundTheLeastRecentlyActiveFreedFirst)
{
    // Each accessor keeps four prior contents of 4 MiB, within its own bound; eight of them and a
    // connection together go beyond the bound of all.
    const std::string content(4 * 1024 * 1024, 'o');
    const auto fill = [&](std::uint64_t id) { HoldFourContents(id); };
    const auto entries = [&](std::uint64_t id) { return engine->FindProcessState(InternalId(id))->FileEntryCount(); };
    ScopedLogCapture log;
    clock.Advance(seconds(1));
    engine->OnConnectionFileOverwrite(Connection(5), Untrusted, L"C:\\Share\\a", content, 0);
    for (std::uint64_t id = 1; id <= 7; ++id) {
        fill(id);
    }
    // The connection and seven processes hold 4 + 7 x 16 = 116 MiB of contents, below the bound of
    // 128, so nothing is freed yet. The next 16 MiB would take them to 132.
    EXPECT_EQ(engine->FindConnectionState(5)->FileEntryCount(), 1U);
    EXPECT_TRUE(MessagesContaining(log, "bound").empty());

    fill(8);
    // Freeing follows the time of last activity: the connection was filled first and is emptied
    // first, then process 1, then some of process 2. The later ones keep all four contents.
    EXPECT_EQ(engine->FindConnectionState(5)->FileEntryCount(), 0U);
    EXPECT_EQ(entries(1), 0U);
    EXPECT_LT(entries(2), 4U);
    EXPECT_EQ(entries(7), 4U);
    EXPECT_EQ(entries(8), 4U);
    const auto warnings = MessagesContaining(log, "bound");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find("more than their bound of 134217728 bytes: freed "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(" accessors, those of ended processes first, then the least recently active (the "
                               "bound was reached 1 times since the last warning)"),
              std::string::npos)
        << warnings[0];

    // The most recent accessor's change is still analysed against its prior content; a freed
    // one's change waits for its old content again.
    engine->OnFileAccess(Process(8), Untrusted, L"C:\\Data\\0", "", 0, "abcd", 0);
    // The prior content of this file was freed, so the new bytes have nothing to be compared with
    // and wait, as they do for a file never seen. That is why only process 8 reaches the
    // heuristic.
    engine->OnFileAccess(Process(1), Untrusted, L"C:\\Data\\0", "", 0, "abcd", 0);
    EXPECT_EQ(first->Calls(), (std::vector<std::string>{"OnDataChange P8 C:\\Data\\0 0 4"}));

    // Reached again within the warning interval (each time it frees a quarter of the bound):
    // counted, not written; then written with the count.
    for (std::uint64_t id = 9; id <= 16; ++id) {
        fill(id);
    }
    EXPECT_EQ(MessagesContaining(log, "bound").size(), 1U);
    // A warning is due again from here, but it is written only when the bound is next reached,
    // hence the two further fills.
    clock.Advance(HeuristicsEngine::BoundWarningInterval);
    fill(17);
    fill(18);
    ASSERT_EQ(MessagesContaining(log, "bound").size(), 2U);
    const std::string second = MessagesContaining(log, "bound")[1];
    const auto count = second.find("(the bound was reached ");
    ASSERT_NE(count, std::string::npos) << second;
    // 23 is the length of the text searched for, so stoi starts at the number and stops at the
    // blank after it. Each time a quarter of the bound is freed, 32 MiB or two accessors' worth,
    // and ids 9 to 18 add 160 MiB, hence at least four times.
    EXPECT_GE(std::stoi(second.substr(count + 23)), 4) << second;
}

TEST_F(HeuristicsEngineTest, PastTheBoundEndedProcessesGiveUpTheirContentsBeforeRunningAccessors)
{
    const auto entries = [&](std::uint64_t id) { return engine->FindProcessState(InternalId(id))->FileEntryCount(); };
    for (std::uint64_t id = 1; id <= 7; ++id) {
        HoldFourContents(id);
    }
    // The most recently active one has ended: only a late notice can still reach what it holds.
    engine->OnProcessExited(InternalId(7));
    HoldFourContents(8);
    EXPECT_LE(engine->TotalStoredBytes(), HeuristicsEngine::MaxTotalStoredBytes);
    // Process 7 was active later than 1 to 6 and would be among the last by activity alone; having
    // ended puts it first. It and process 1 together held 32 MiB, a quarter of the bound.
    EXPECT_EQ(entries(7), 0U);
    EXPECT_EQ(entries(1), 0U) << "then the least recently active";
    EXPECT_EQ(entries(6), 4U);
    EXPECT_EQ(entries(8), 4U);
}

// The engine with the two heuristics that keep records of a process: names created per folder
// (in the state) and paths written per offset (in the heuristic).
class EndedStateBytesTest : public ::testing::Test {
protected:
    EndedStateBytesTest()
    {
        auto ownedWriteOffset = std::make_unique<HeuristicWriteOffset>("Write Offset", 5);
        // Kept to ask the heuristic for the bytes it holds per process, which the engine charges
        // along with those of the state.
        writeOffset = ownedWriteOffset.get();
        std::vector<std::unique_ptr<HeuristicInterface>> heuristics;
        heuristics.push_back(std::make_unique<HeuristicCreateDeleteFullRead>("Create Delete Full Read"));
        heuristics.push_back(std::move(ownedWriteOffset));
        engine = std::make_unique<HeuristicsEngine>(clock, processes, manager, verifier, std::move(heuristics));
    }

    // What the engine charges the state of process `id` with, counted from its records.
    std::size_t Charge(std::uint64_t id) const
    {
        const ProcessState* state = engine->FindProcessState(InternalId(id));
        // A dropped state counts as 0, so that the tests can add up a whole range of ids and
        // compare the sum with the engine's total.
        if (state == nullptr) {
            return 0;
        }
        const ProcessInfo& record = state->GetAccessor();
        // The sum the engine has to arrive at itself: a fixed part per state, the texts of the
        // process record at sizeof(wchar_t) a character, the state's records and the paths held by
        // the write heuristic. A new kind of record per process has to be added here as well.
        return HeuristicsEngine::StateOverheadBytes +
               (record.imagePath.size() + record.commandLine.size()) * sizeof(wchar_t) + state->RecordBytes() +
               writeOffset->RecordBytes(Process(id));
    }

    // What the state and the heuristics keep of process `id` for its window.
    std::size_t WindowRecords(std::uint64_t id) const
    {
        const ProcessState* state = engine->FindProcessState(InternalId(id));
        // Leaves out the fixed part and the texts of the process record, so it falls to 0 when a
        // window starts anew, while the charge of the state does not.
        return state != nullptr ? state->RecordBytes() + writeOffset->RecordBytes(Process(id)) : 0;
    }

    // Each process names files of 200-character names, one a folder, by one kind of event.
    static std::wstring File(std::uint64_t id, int number)
    {
        // 196 characters and the four of ".txt" make 200. Long names let the bounds be reached
        // with few events.
        static const std::wstring name = std::wstring(196, L'n') + L".txt";
        // The number is a folder of its own, so that each file also adds a new folder to the
        // records.
        return L"C:\\Users\\Public\\" + std::to_wstring(id) + L"\\" + std::to_wstring(number) + L"\\" + name;
    }
    struct Row {
        const char* name;
        std::function<void(HeuristicsEngine&, const ProcessInfo&, const std::wstring&)> event;
    };
    // The two kinds of records kept per process.
    static const std::vector<Row>& Rows()
    {
        static const std::vector<Row> rows = {
            {"created: names per folder",
             [](HeuristicsEngine& engine, const ProcessInfo& process, const std::wstring& path) {
                 engine.OnFileCreate(path, process, Untrusted);
             }},
            {"written at offset 0: the heuristic's paths",
             [](HeuristicsEngine& engine, const ProcessInfo& process, const std::wstring& path) {
                 // The overwrite brings the old content and the access the new, and only both
                 // together are a change that reaches the heuristic. Offset 0 is recorded but does
                 // not count towards firing, so a hundred files bring no report.
                 engine.OnFileOverwrite(process, Untrusted, path, "old", 0);
                 engine.OnFileAccess(process, Untrusted, path, "", 0, "new", 0);
             }},
        };
        return rows;
    }

    Common::Testing::ManualClock clock;
    Protection::Testing::RecordingProcessInfoCollection processes;
    Testing::RecordingSuspiciousProcessManager manager;
    std::shared_ptr<Protection::Testing::RecordingSignatureVerifier> verifier =
        std::make_shared<Protection::Testing::RecordingSignatureVerifier>();
    HeuristicWriteOffset* writeOffset;
    std::unique_ptr<HeuristicsEngine> engine;
};

TEST_F(EndedStateBytesTest, EndedProcessesThatKeptManyRecordsStayWithinTheBoundInBytesTheEarliestEndedDroppedFirst)
{
    constexpr int Files = 100;
    const std::wstring name = std::wstring(196, L'n') + L".txt";
    const auto file = [](std::uint64_t id, int number) { return File(id, number); };
    const auto& rows = Rows();
    // Well below the 10000 states allowed, so any drop comes from the bound in bytes. With a
    // 4-byte wchar_t the names of one process take 100 x 200 x 4 = 80,000 bytes, and a thousand
    // such processes pass 67108864.
    constexpr std::uint64_t Ended = 1'000;
    std::uint64_t first = 100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Lets a minute pass since the warning of the row before, so that the first drop of this
        // row is written again.
        clock.Advance(HeuristicsEngine::EndedBoundWarningInterval);
        // A running process with as many records keeps them.
        const std::uint64_t running = first - 1;
        for (int number = 0; number < Files; ++number) {
            row.event(*engine, Process(running), file(running, number));
        }
        const std::size_t runningCharge = Charge(running);
        ASSERT_GT(runningCharge, Files * name.size() * sizeof(wchar_t)) << "the names' characters count";

        std::vector<std::string> warnings;
        for (std::uint64_t id = first; id < first + Ended; ++id) {
            for (int number = 0; number < Files; ++number) {
                row.event(*engine, Process(id), file(id, number));
            }
            clock.Advance(milliseconds(1));
            ScopedLogCapture log;
            engine->OnProcessExited(InternalId(id));
            // Asserted at each end: the states have to be dropped as part of handling it, not
            // later by a sweep.
            ASSERT_LE(engine->EndedStateBytes(), HeuristicsEngine::MaxEndedStateBytes) << id;
            for (std::string& warning : MessagesContaining(log, "ended processes")) {
                warnings.push_back(std::move(warning));
            }
        }
        // Said at the first drop (with those the row before dropped since its own), then not
        // again within the minute.
        ASSERT_EQ(warnings.size(), 1U);
        // rfind from position 0 can match only at the start, so this compares the beginning of the
        // warning and leaves the number of dropped states open.
        EXPECT_EQ(warnings[0].rfind("The heuristics keep the states of at most 10000 ended processes, holding at "
                                    "most 67108864 bytes besides their file contents: dropped the states of ",
                                    0),
                  0U)
            << warnings[0];
        const std::size_t kept = engine->EndedProcessStateCount();
        EXPECT_LT(kept, Ended) << "the bytes bound them, not the count";
        EXPECT_GT(kept, Ended / 4);
        EXPECT_EQ(engine->FindProcessState(InternalId(first)), nullptr) << "the earliest ended went first";
        EXPECT_EQ(writeOffset->RecordBytes(Process(first)), 0U) << "with what the heuristic kept of it";
        // Adds up all ended ids, the dropped ones as 0. A charge kept for a dropped state, or one
        // not brought up to date as records grew, would make the two totals differ.
        std::size_t charged = 0;
        for (std::uint64_t id = first; id < first + Ended; ++id) {
            charged += Charge(id);
        }
        EXPECT_EQ(engine->EndedStateBytes(), charged) << "the charges are those of the kept states";
        EXPECT_GT(Charge(first + Ended - 1), Files * name.size() * sizeof(wchar_t)) << "the last ended is kept whole";

        // A late notice of the last one to end adds to it, and the bound still holds.
        for (int number = Files; number < 2 * Files; ++number) {
            // Names not used before, so that each event adds a record. The state that grows is
            // kept, and others are dropped to make room for it.
            row.event(*engine, Process(first + Ended - 1), file(first + Ended - 1, number));
            ASSERT_LE(engine->EndedStateBytes(), HeuristicsEngine::MaxEndedStateBytes);
        }
        EXPECT_GT(Charge(first + Ended - 1), runningCharge);
        EXPECT_EQ(Charge(running), runningCharge) << "a running process keeps what it had";

        engine->RemoveDeadProcessStates(0);
        EXPECT_EQ(engine->EndedStateBytes(), 0U);
        EXPECT_EQ(engine->EndedProcessStateCount(), 0U);
        // Moves past all ids used so far, including the running process just below the next range,
        // so that no remembered end reaches into the next row.
        first += 2 * Ended;
    }
}

TEST_F(EndedStateBytesTest, TheTextsOfTheProcessRecordCountIntoTheBoundInBytes)
{
    // Image path and command line of the longest a record carries.
    constexpr std::uint64_t Ended = 1'000;
    constexpr std::size_t Longest = 32'767;
    const auto record = [&](std::uint64_t id) {
        // "C:\" and ".exe" take 7 characters, so the whole path is exactly 32,767 long.
        ProcessInfo process = Process(id, L"C:\\" + std::wstring(Longest - 7, L'i') + L".exe");
        process.commandLine = std::wstring(Longest, L'c');
        return process;
    };
    for (std::uint64_t id = 100; id < 100 + Ended; ++id) {
        engine->OnFileCreate(L"C:\\Data\\a.txt", record(id), Untrusted);
        clock.Advance(milliseconds(1));
        engine->OnProcessExited(InternalId(id));
        // With a 4-byte wchar_t an image path alone takes 32,767 x 4 = 131,068 bytes, so about 512
        // states fill the bound although each has just one small file to its name.
        ASSERT_LE(engine->EndedStateBytes(), HeuristicsEngine::MaxEndedStateBytes) << id;
    }
    EXPECT_GT(Charge(100 + Ended - 1), Longest * sizeof(wchar_t));
    EXPECT_TRUE(engine->FindProcessState(InternalId(100 + Ended - 1))->GetAccessor().commandLine.empty())
        << "each event brings the command line: the state keeps none";
    EXPECT_LT(engine->EndedProcessStateCount(), Ended);
    EXPECT_EQ(engine->FindProcessState(InternalId(100)), nullptr) << "the earliest ended went first";
}

TEST_F(EndedStateBytesTest, RunningProcessesThatKeepManyRecordsStayWithinTheBoundTheLeastRecentlyActiveFirst)
{
    constexpr int Files = 100;
    std::uint64_t first = 100;
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        clock.Advance(HeuristicsEngine::EndedBoundWarningInterval);
        std::vector<std::string> warnings;
        std::uint64_t id = first;
        // Well past the bound, all within one window.
        for (std::size_t reached = 0; reached < 200; ++id) {
            ASSERT_LT(id, first + 5'000) << "the bound was never reached";
            ScopedLogCapture log;
            for (int number = 0; number < Files; ++number) {
                row.event(*engine, Process(id), File(id, number));
                ASSERT_LE(engine->RunningStateBytes(), HeuristicsEngine::MaxRunningStateBytes) << id;
            }
            // One millisecond a process orders them by activity. Even 5,000 of them take 5
            // seconds, so no window runs out by itself and whatever is freed is freed for the
            // bound.
            clock.Advance(milliseconds(1));
            for (std::string& warning : MessagesContaining(log, "running processes")) {
                warnings.push_back(std::move(warning));
            }
            reached += warnings.empty() ? 0 : 1;
        }
        ASSERT_EQ(warnings.size(), 1U) << "once within the minute";
        EXPECT_EQ(warnings[0].rfind("The heuristics states of running processes hold at most 134217728 bytes besides "
                                    "their file contents: since the last warning, started anew the windows of ",
                                    0),
                  0U)
            << warnings[0];
        // For a running process only the records are given up, not the state. Its next event goes
        // on with the same state and an empty window.
        EXPECT_EQ(WindowRecords(first), 0U) << "the least recently active went first";
        EXPECT_NE(engine->FindProcessState(InternalId(first)), nullptr) << "its window went, not its state";
        EXPECT_GT(WindowRecords(id - 1), Files * 200 * sizeof(wchar_t)) << "the latest keeps its records";
        std::size_t charged = 0;
        // Includes the processes whose windows were started anew: they still cost their fixed part
        // and image path, and the engine's total has to go on counting that.
        for (std::uint64_t each = first; each < id; ++each) {
            charged += engine->FindProcessState(InternalId(each)) != nullptr ? Charge(each) : 0;
        }
        EXPECT_EQ(engine->RunningStateBytes(), charged) << "the charges are those of the kept states";
        // Clears the states of this row, so that the next one fills the bound from 0 with its own
        // kind of record.
        engine->OnSessionDeleted();
        EXPECT_EQ(engine->RunningStateBytes(), 0U);
        first = id;
    }
}

TEST_F(EndedStateBytesTest, ARunningProcesssRecordsGoOnceItsWindowHasPassedWithoutItsOwnNextEvent)
{
    // Read from the setting and not written as a number, so that the steps below follow whatever
    // window is in force.
    const std::uint64_t window = ProcessState::AccessTimeIntervalSeconds.load();
    // The ways in which the engine notices that an idle process's window has passed. Without them
    // its records would stay until its own next event, which may never come.
    struct Sweep {
        const char* name;
        std::function<void(HeuristicsEngine&)> run;
    };
    const Sweep sweeps[] = {
        {"another process's event", [](HeuristicsEngine& engine) { engine.OnFileCreate(L"C:\\Other\\a.txt", Process(9), Untrusted); }},
        {"the dead-state sweep", [](HeuristicsEngine& engine) { engine.RemoveDeadProcessStates(60); }},
    };
    std::uint64_t id = 100;
    for (const Sweep& sweep : sweeps) {
        for (const Row& row : Rows()) {
            SCOPED_TRACE(std::string(sweep.name) + ", " + row.name);
            for (int number = 0; number < 10; ++number) {
                row.event(*engine, Process(id), File(id, number));
            }
            const std::size_t held = WindowRecords(id);
            ASSERT_GT(held, 0U);
            // One millisecond short of the window, so the sweep must leave the records alone.
            clock.Advance(seconds(window) - milliseconds(1));
            sweep.run(*engine);
            EXPECT_EQ(WindowRecords(id), held) << "still within the window";
            // Moves past the end of the window and also by a full sweep interval, so that the next
            // sweep is due and not put off because one has just run.
            clock.Advance(HeuristicsEngine::WindowSweepInterval);
            sweep.run(*engine);
            EXPECT_EQ(WindowRecords(id), 0U) << "past the window";
            // The state itself stays and falls back to what it costs without records: the fixed
            // part and the image path.
            EXPECT_EQ(Charge(id), HeuristicsEngine::StateOverheadBytes + Process(id).imagePath.size() * sizeof(wchar_t));
            // Process 9 has a state only in the rounds where its event is the trigger; in the
            // others its charge is 0, and the sum holds for both.
            EXPECT_EQ(engine->RunningStateBytes(), Charge(id) + Charge(9));
            engine->OnSessionDeleted();
            ++id;
        }
    }
}

TEST_F(HeuristicsEngineTest, AConnectionIsReportedAsADataChange)
{
    const ConnectionInfo connection = Connection(5);
    engine->OnConnectionFileOverwrite(connection, {}, FilePath, "old", 0);
    clock.Advance(milliseconds(250));
    first->FireOn("OnRename", HeuristicType::Extension);
    engine->OnConnectionFileRename(connection, {}, FilePath, L"C:\\Data\\x.locky");
    // 5 is the connection, the 2 is the type set by the heuristic, and 250 the milliseconds since
    // the overwrite that opened the window.
    EXPECT_EQ(manager.CallsOf("MarkSuspiciousConnection"),
              (std::vector<std::string>{"MarkSuspiciousConnection 5 1 2 250"}));
    // No signature is looked up for a connection, and its state counts as not trusted.
    EXPECT_TRUE(verifier->Calls().empty());
    EXPECT_FALSE(engine->FindConnectionState(5)->SignatureTrusted());
}

TEST_F(HeuristicsEngineTest, SettingsReachTheThresholdsOfBothStateKinds)
{
    auto document = std::make_shared<Protection::Cfg::FileProtection>();
    document->Heuristics.AccessTimeIntervalSeconds = 60;
    document->Heuristics.FileCreateDeleteThresholdCount = 12;
    document->Heuristics.MaxAllowedChangeCount = 3;
    engine->SetConfiguration(document);
    // The thresholds are static members of the two state classes, so one document has to reach
    // both, and they apply to states that exist already.
    EXPECT_EQ(ProcessState::AccessTimeIntervalSeconds, 60U);
    EXPECT_EQ(ConnectionState::FileCreateDeleteThresholdCount, 12U);
    EXPECT_EQ(ConnectionState::MaxAllowedChangeCount, 3U);
    // The values outlive this engine. They are put back to those the other tests count on: a
    // window of 30 seconds and five files allowed.
    document->Heuristics = {30, 30, 5};
    engine->SetConfiguration(document);
    EXPECT_EQ(ProcessState::MaxAllowedChangeCount, 5U);
    // A window of 0 would start anew at every change, and nothing would ever be found.
    Morvane::Testing::ScopedLogCapture log;
    document->Heuristics = {0, 30, 5};
    engine->SetConfiguration(document);
    // Taken as the smallest window of one second and logged, so the engine goes on working with
    // such a document instead of refusing it.
    EXPECT_EQ(ProcessState::AccessTimeIntervalSeconds, 1U);
    EXPECT_EQ(ConnectionState::AccessTimeIntervalSeconds, 1U);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"AccessTimeIntervalSeconds of 0 taken as 1 s"});
    document->Heuristics = {30, 30, 5};
    engine->SetConfiguration(document);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
