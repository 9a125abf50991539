// The runtime filtering lists over recording fakes: their contents, document updates, the
// consequences of each change, and the operations their kinds do not support.

#include <gtest/gtest.h>

#include "common/logging/Logger.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/LauncherThatExecs.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ProgramAtPath.h"
#include "common/testing/TempDir.h"
#include "platform/fs/PathMapping.h"
#include "platform/text/TextConversion.h"
#include "platform/process/DriverProcessId.h"
#include "protection/suspension/ProcessFamilySuspender.h"
#include "protection/suspension/ProcessSuspender.h"
#include "protection/testing/RecordingSession.h"
#include "protection/testing/RecordingVardenoAPI.h"
#include "updates/filtering/FilteringListVisitor.h"
#include "updates/tests/ListWorld.h"

#include <boost/optional/optional_io.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>

namespace Morvane::Dravik::Tervalis {
namespace {

using Morvane::Testing::ScopedLogCapture;
using Testing::ConnectionDocument;
using Testing::HashDocument;
using Testing::ListWorld;
using Testing::PathDocument;
using Testing::RunningProcess;

// Exercises the list classes with a ListWorld, whose monitors, suspender, trust checker and
// statistics record calls for a test to compare. A test changes a list by single item, by batch or
// by document and then checks the recorded calls word for word, so their order counts as well as
// their text. Records pile up until they are cleared, which is why many tests clear them between
// steps. Some tests run real processes and files, to check that a list judges the program that
// runs and not just its record. This helper sorts a list's items so that the checks do not depend
// on the order of GetItems.
template <class List>
std::vector<std::wstring> SortedItems(List& list)
{
    std::vector<std::wstring> items = list.GetItems();
    std::sort(items.begin(), items.end());
    return items;
}

TEST(UserPathFilteringList, PushesStatusesOfTheImageAndItsRunningProcessesAndRecordsStatistics)
{
    ListWorld world;
    // The path differs from the listed one in letter case only and must still match.
    world.processes.AddProcess(RunningProcess(7, L"c:\\tools\\APP.exe"));
    // The last argument makes this a process that no longer runs: its path matches, but it must
    // get no status.
    world.processes.AddProcess(RunningProcess(8, L"C:\\Tools\\app.exe", '1', false));
    world.processes.AddProcess(RunningProcess(9, L"C:\\Tools\\other.exe"));
    // What the checker will answer once the path is off the list; a removed path does not simply
    // make its processes trusted or not trusted.
    world.checker.status = Protection::TrustStatus::NotTrusted;
    auto white = world.WhitePath();
    const std::optional<Cfg::FilterReason> manual = Cfg::FilterReason::MANUAL;

    ScopedLogCapture log;
    EXPECT_TRUE(white->AddItem(L"C:\\Tools\\app.exe", &manual));
    // A refused change has no consequences: the records below hold one push and one event for each
    // change that took effect.
    EXPECT_FALSE(white->AddItem(L"C:\\Tools\\app.exe", &manual)) << "listed already";
    EXPECT_FALSE(white->AddItem(L"", nullptr)) << "an empty path";
    EXPECT_TRUE(white->RemoveItem(L"C:\\Tools\\app.exe"));
    EXPECT_FALSE(white->RemoveItem(L"C:\\Tools\\app.exe")) << "gone already";

    // In each direction the image comes first and its running process second. Of the three
    // processes just 7 appears: 8 has ended and 9 has another path.
    EXPECT_EQ(world.processMonitor.Calls(), (std::vector<std::string>{
                                                "SetImageFileTrustStatus C:\\Tools\\app.exe white listed ignore injections",
                                                "SetProcessTrustStatus 7 white listed ignore injections",
                                                "SetImageFileTrustStatus C:\\Tools\\app.exe not trusted",
                                                "SetProcessTrustStatus 7 not trusted",
                                            }));
    // Asked once, for the removal. Adding to the list needs no question, since the list itself
    // settles the status.
    EXPECT_EQ(world.checker.Calls(), (std::vector<std::string>{"GetTrustStatus 7 path parent"}));
    // The reason is recorded with the addition; the event of a removal carries none.
    EXPECT_EQ(world.statistics.Calls(), (std::vector<std::string>{"RegisterEventList WHITE ADDED C:\\Tools\\app.exe MANUAL",
                                                                  "RegisterEventList WHITE REMOVED C:\\Tools\\app.exe"}));
    // The line gives both ids of the process and the path as its record spells it, not as the list
    // does.
    EXPECT_TRUE(log.Contains("Existing running process [7 (internal), 1007 (system-wide), \"c:\\tools\\APP.exe\"] is in "
                             "User White Path"));
    EXPECT_TRUE(world.suspender.Calls().empty());
}

TEST(UserPathFilteringList, BlackListingTerminatesTheRunningProcessesAfterTheWalk)
{
    ListWorld world;
    world.processes.AddProcess(RunningProcess(7, L"C:\\Tools\\miner.exe"));
    world.processes.AddProcess(RunningProcess(8, L"C:\\Tools\\miner.exe"));
    auto black = world.BlackPath();

    EXPECT_TRUE(black->AddItem(L"C:\\Tools\\miner.exe", nullptr));
    // The image gets a status but the processes get none: they are ended instead, as the next
    // check shows.
    EXPECT_EQ(world.processMonitor.Calls(),
              (std::vector<std::string>{"SetImageFileTrustStatus C:\\Tools\\miner.exe black listed"}));
    EXPECT_EQ(world.suspender.Calls(), (std::vector<std::string>{"Terminate 7", "Terminate 8"}));
    EXPECT_EQ(world.statistics.Calls(), (std::vector<std::string>{"RegisterEventList BLACK ADDED C:\\Tools\\miner.exe"}));
}

// A real running child whose parent, this test, the collection does not know: its image on the
// white path list gives it status 4; on the black path list it is ended with its family.
TEST(UserPathFilteringList, BlackListingARunningChildTerminatesItThroughTheFamilySuspender)
{
    Morvane::Testing::ChildProcess child({"sleep", "60"});
    ListWorld world;
    // A real suspender over a recording session and driver interface, so that ending the process
    // takes effect on the child while nothing is sent to a driver.
    Protection::Windows::ProcessFamilySuspender family(
        std::make_unique<Protection::Windows::ProcessSuspender>(std::make_shared<Protection::Testing::RecordingSession>(),
                                                                std::make_shared<Protection::Testing::RecordingVardenoAPI>(),
                                                                5000, world.processes),
        world.processes, world.checker, world.files);
    world.familySuspender = &family;
    // Drive Z: stands for the native root here, so this is /usr/bin/sleep, the image of the child.
    const std::wstring image = L"Z:\\usr\\bin\\sleep";
    // Named by the driver's id of it, by which the service acts on it.
    const std::uint64_t id = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(child.Pid())).value();
    // RunningProcess fills in made-up ids for the system and the parent. They are replaced below
    // by the real ones, because the suspender acts on an actual process.
    ProcessInfo record = RunningProcess(id, image);
    record.systemWideId = Common::ProcessID<Common::SystemWideTag>(static_cast<std::uint32_t>(child.Pid()));
    // No record with id 40 is added, so the parent cannot be found in the collection although its
    // system-wide id names a live process, this test.
    record.parentInternalId = Common::ProcessID<Common::InternalTag>(40);
    record.parentSystemWideId = Common::ProcessID<Common::SystemWideTag>(static_cast<std::uint32_t>(::getpid()));
    world.processes.AddProcess(record);

    auto white = world.WhitePath();
    ASSERT_TRUE(white->AddItem(image, nullptr));
    EXPECT_EQ(world.processMonitor.Calls(),
              (std::vector<std::string>{"SetImageFileTrustStatus Z:\\usr\\bin\\sleep white listed ignore injections",
                                        "SetProcessTrustStatus " + std::to_string(id) + " white listed ignore injections"}));
    // A wait of zero just asks whether the child has ended.
    EXPECT_FALSE(child.Wait(std::chrono::milliseconds(0))) << "white listing ends nothing";
    world.processMonitor.ClearCalls();

    auto black = world.BlackPath();
    // The path is still on the white list; going on the black list ends the process all the same.
    ASSERT_TRUE(black->AddItem(image, nullptr));
    EXPECT_EQ(world.processMonitor.Calls(),
              (std::vector<std::string>{"SetImageFileTrustStatus Z:\\usr\\bin\\sleep black listed"}));
    const std::optional<int> status = child.Wait(std::chrono::seconds(10));
    // Stops the test here if the child still runs, as the next line reads the status.
    ASSERT_TRUE(status.has_value()) << "the child still runs";
    // Tells a kill from a normal end: the child was ended by the signal and did not run out its 60
    // seconds.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    // Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but
    // was not reaped would still count as existing, so this also shows that the wait above reaped
    // it.
    EXPECT_EQ(::kill(child.Pid(), 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the pid is gone";
}

// A path list names a program by its path: it holds for the process that is the file at the
// path, never for another program run over that path (a bind mount in a mount namespace of its
// own), with its own file in place or deleted, even when the process's record does not say so.
TEST(UserPathFilteringList, HoldsOnlyForTheProgramThatIsTheFileAtThePath)
{
    using Morvane::Testing::ProgramAtPath;
    // The helper gives a reason when the machine cannot set up such a program; the test is then
    // skipped with that reason rather than failed.
    if (const auto why = ProgramAtPath::WhyItCannotRun()) {
        GTEST_SKIP() << *why;
    }
    ProgramAtPath::ForEachRun([](const ProgramAtPath& program) {
        ListWorld world;
        const std::wstring image = Morvane::Platform::Fs::ToWindowsPath(program.Path()).value();
        const std::uint64_t id = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(program.Pid())).value();
        // The record holds the id and the path alone and says nothing of another file, so the list
        // has to find out from the live process.
        const ProcessInfo record = RunningProcess(id, image);
        world.processes.AddProcess(record);
        auto white = world.WhitePath();
        auto black = world.BlackPath();

        ScopedLogCapture log;
        ASSERT_TRUE(white->AddItem(image, nullptr));
        // The image status concerns the file at the path, so it is sent in each run, whichever
        // program runs over that path.
        std::vector<std::string> calls{"SetImageFileTrustStatus " + Morvane::Platform::Text::WideToUtf8(image) +
                                       " white listed ignore injections"};
        // The process status is expected only where the process is the file at the path.
        if (program.IsTheFile()) {
            calls.push_back("SetProcessTrustStatus " + std::to_string(id) + " white listed ignore injections");
        }
        EXPECT_EQ(world.processMonitor.Calls(), calls) << program.Name();
        // The question must agree with the push: a process that got no status must not be reported
        // as listed either.
        EXPECT_EQ(white->Contains(record, nullptr), program.IsTheFile()) << program.Name();
        // The black list is checked with the same process, since a wrong match there would end a
        // program that nobody listed.
        ASSERT_TRUE(black->AddItem(image, nullptr));
        EXPECT_EQ(black->Contains(record, nullptr), program.IsTheFile()) << program.Name();
        const std::vector<std::string> terminated{"Terminate " + std::to_string(id)};
        EXPECT_EQ(world.suspender.Calls(), program.IsTheFile() ? terminated : std::vector<std::string>{})
            << program.Name();
        // A process that is passed over leaves a line in the log that says why; a process that
        // matches must leave none.
        EXPECT_EQ(log.ContainsSubstring("the file at its image path is not its running image"), !program.IsTheFile())
            << program.Name();
    });
}

// A listed program that execs another program is no longer the listed one: the service judges
// the program it runs now, also once its main thread has ended while another thread runs.
TEST(UserPathFilteringList, AListedProgramThatExecsAnotherIsNoLongerTheListedOne)
{
    using Morvane::Testing::LauncherThatExecs;
    if (!std::filesystem::exists(LauncherThatExecs::kPython)) {
        GTEST_SKIP() << "needs " << LauncherThatExecs::kPython;
    }
    // Two ways of becoming another program: a plain exec, and one where the main thread has ended
    // while another thread goes on.
    for (const auto into : {LauncherThatExecs::Into::Sleep, LauncherThatExecs::Into::MainThreadEnded}) {
        LauncherThatExecs launcher(into);
        ListWorld world;
        const std::wstring image = Morvane::Platform::Fs::ToWindowsPath(launcher.Path()).value();
        const std::uint64_t id = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(launcher.Pid())).value();
        // The record is made before the exec and not updated after it. The later answer can change
        // only because the list looks at the live process again.
        const ProcessInfo record = RunningProcess(id, image);  // as it started
        world.processes.AddProcess(record);
        auto white = world.WhitePath();
        ASSERT_TRUE(white->AddItem(image, nullptr));
        EXPECT_TRUE(white->Contains(record, nullptr)) << "the launcher";

        launcher.Exec();
        // Same list, same path and same record as before the exec; the program behind the id is
        // the one thing that changed.
        EXPECT_FALSE(white->Contains(record, nullptr)) << launcher.Program();
    }
}

// Taking a path off a list takes its status from every running process that holds it by that
// path, whatever lies at the path now: a listed program whose file was replaced while it runs
// (a package upgrade) is set to the checker's status like the others.
TEST(UserPathFilteringList, TakingAPathOffTheListSetsEveryProcessWithThatPathWhateverLiesThereNow)
{
    Morvane::Testing::TempDir folder;
    const std::filesystem::path program = folder.Path() / "backup-tool";
    // A private copy, because the test replaces the file and must not touch the system's own
    // program.
    std::filesystem::copy_file("/usr/bin/sleep", program);
    Morvane::Testing::ChildProcess child({program.string(), "600"});
    ListWorld world;
    const std::wstring image = Morvane::Platform::Fs::ToWindowsPath(program).value();
    const std::uint64_t id = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(child.Pid())).value();
    world.processes.AddProcess(RunningProcess(id, image));
    world.checker.status = Protection::TrustStatus::NotTrusted;
    auto white = world.WhitePath();
    ASSERT_TRUE(white->AddItem(image, nullptr));

    // The new file is written beside the old one and then renamed over it. The path now leads to
    // another file while the child goes on running the old one, as in a package upgrade.
    std::filesystem::copy_file("/usr/bin/sleep", folder.Path() / "new");
    std::filesystem::rename(folder.Path() / "new", program);
    // Drops the statuses sent by the addition, so that the removal's calls stand alone.
    world.processMonitor.ClearCalls();
    ScopedLogCapture log;
    ASSERT_TRUE(white->RemoveItem(image));
    // Adding checks that the process is the file at the path, but removing must not: the child no
    // longer passes that check, and it would keep its white status for as long as it runs.
    EXPECT_EQ(world.processMonitor.Calls(),
              (std::vector<std::string>{"SetImageFileTrustStatus " + Morvane::Platform::Text::WideToUtf8(image) + " not trusted",
                                        "SetProcessTrustStatus " + std::to_string(id) + " not trusted"}));
    EXPECT_TRUE(log.ContainsSubstring("is no longer in User White Path"));
}

// A session start sends the whole list's image statuses as one list (to the "rules" executor,
// which a stop ends midway), and finds the running processes of all of them in one walk.
TEST(UserPathFilteringList, ASessionStartSendsTheImagesAsOneListAndSetsTheirRunningProcesses)
{
    ListWorld world;
    // Forward slashes and another letter case: the path still names the listed app.exe.
    world.processes.AddProcess(RunningProcess(7, L"c:/TOOLS/app.exe"));
    world.processes.AddProcess(RunningProcess(8, L"C:\\Tools\\miner.exe"));
    world.processes.AddProcess(RunningProcess(9, L"C:\\Tools\\other.exe"));
    auto white = world.WhitePath();
    auto black = world.BlackPath();
    // The document gives b.exe before app.exe, while the calls below expect the paths sorted.
    white->Update(nullptr, PathDocument({{"C:\\Tools\\b.exe", std::nullopt}, {"C:\\Tools\\app.exe", std::nullopt}}));
    black->Update(nullptr, PathDocument({{"C:\\Tools\\miner.exe", std::nullopt}, {"C:\\Tools\\x.exe", std::nullopt}}));
    // The updates have already pushed these statuses once, so the records are cleared to see what
    // the session start repeats.
    world.processMonitor.ClearCalls();
    world.suspender.ClearCalls();

    ScopedLogCapture log;
    white->OnSessionStarted();
    black->OnSessionStarted();
    // Each list sends its images in one call and then the status of a running process. Process 7
    // gets the white status, 8 is ended instead, and 9 is on no list and does not appear.
    EXPECT_EQ(world.processMonitor.Calls(),
              (std::vector<std::string>{
                  "SetImageFileTrustStatusList C:\\Tools\\app.exe,C:\\Tools\\b.exe white listed ignore injections",
                  "SetProcessTrustStatus 7 white listed ignore injections",
                  "SetImageFileTrustStatusList C:\\Tools\\miner.exe,C:\\Tools\\x.exe black listed",
              }));
    EXPECT_EQ(world.suspender.Calls(), (std::vector<std::string>{"Terminate 8"}));
    EXPECT_TRUE(log.Contains("Session started, setting trust status of paths in User White Path"));
}

TEST(UserPathFilteringList, RefusesToBlackListAnImageTheMakerSignedAndStaysUnchanged)
{
    ListWorld world;
    // Makes the world report images as signed by the maker, which is the ground for the refusal
    // below.
    world.processes.morvaneSigned = true;
    auto black = world.BlackPath();
    auto white = world.WhitePath();

    ScopedLogCapture log;
    EXPECT_FALSE(black->AddItem(L"C:\\Program Files\\Morvane\\tervalis.exe", nullptr));
    // The second way in: a document must not bring in what AddItem refuses, and the refusal raises
    // no error.
    black->Update(nullptr, PathDocument({{"C:\\Program Files\\Morvane\\agent.exe", std::nullopt}}));
    EXPECT_EQ(black->GetSize(), 0u);
    EXPECT_FALSE(black->Find(L"C:\\Program Files\\Morvane\\tervalis.exe"));
    const std::string warning =
        "Not adding 'C:\\Program Files\\Morvane\\tervalis.exe' to 'User Black Path' since it can't be blacklisted";
    // Logged as a warning, because the caller asked for something that was not done.
    EXPECT_EQ(log.SeverityOf(warning), Logging::Severity::Warning);
    EXPECT_TRUE(world.processMonitor.Calls().empty());
    EXPECT_TRUE(world.statistics.Calls().empty());
    // Each of the two attempts reads the version information of its image once.
    EXPECT_EQ(world.files->Calls(), (std::vector<std::string>{"ReadVersionInfo C:\\Program Files\\Morvane\\tervalis.exe",
                                                              "ReadVersionInfo C:\\Program Files\\Morvane\\agent.exe"}));

    EXPECT_TRUE(white->AddItem(L"C:\\Program Files\\Morvane\\tervalis.exe", nullptr)) << "white lists take it";
}

TEST(PathFilteringList, DocumentUpdatesApplyAdditionsBeforeRemovalsAndRecordNoStatistics)
{
    ListWorld world;
    auto white = world.WhitePath();
    const auto first = PathDocument({{"C:\\b.exe", std::nullopt}, {"C:\\a.exe", Cfg::FilterReason::MANUAL}});
    // Against the first document, b.exe stays, c.exe and d.exe are new and a.exe is gone. The
    // order differs as well, which must not count as a change.
    const auto second = PathDocument({{"C:\\d.exe", std::nullopt}, {"C:\\b.exe", std::nullopt}, {"C:\\c.exe", std::nullopt}});
    // The same three paths as before; only d.exe has gained a reason.
    const auto reasonOnly = PathDocument({{"C:\\d.exe", Cfg::FilterReason::CRYPTOMINER}, {"C:\\b.exe", std::nullopt},
                                          {"C:\\c.exe", std::nullopt}});

    ScopedLogCapture log;
    white->Update(nullptr, first);
    // The first document's own push is dropped, so that the next check sees the difference between
    // the two documents alone.
    world.processMonitor.ClearCalls();
    white->Update(first, second);
    // What stays, b.exe, is not sent again. Additions go out before removals, so a path is not
    // left without its new status while old ones are withdrawn.
    EXPECT_EQ(world.processMonitor.Calls(),
              (std::vector<std::string>{
                  "SetImageFileTrustStatusList C:\\c.exe,C:\\d.exe white listed ignore injections",
                  "SetImageFileTrustStatusList C:\\a.exe not trusted",
              }))
        << "what an update adds goes as one list, then what it removes, even a list of one";
    EXPECT_EQ(SortedItems(*white), (std::vector<std::wstring>{L"C:\\b.exe", L"C:\\c.exe", L"C:\\d.exe"}));
    world.processMonitor.ClearCalls();
    // The items are compared by path, so a new reason on a known path leads to no call to the
    // driver.
    white->Update(second, reasonOnly);
    EXPECT_TRUE(world.processMonitor.Calls().empty()) << "only a reason changed";
    EXPECT_TRUE(world.statistics.Calls().empty()) << "documents record no statistics";
    EXPECT_TRUE(log.Contains("Updating configuration of 'User White Path'"));

    // Unlike a document, a single addition does record an event, which shows that the silence
    // above belongs to updates and not to the list.
    EXPECT_TRUE(white->AddItem(L"C:\\e.exe", nullptr));
    EXPECT_EQ(world.statistics.Calls(), (std::vector<std::string>{"RegisterEventList WHITE ADDED C:\\e.exe"}));

    world.processMonitor.ClearCalls();
    // The item added by hand, e.exe, is in no document, yet it goes too: a missing document
    // empties the whole list instead of taking away just what the previous document held.
    white->Update(reasonOnly, nullptr);
    EXPECT_EQ(white->GetSize(), 0u) << "no document clears the list";
    EXPECT_EQ(world.processMonitor.Calls(),
              (std::vector<std::string>{"SetImageFileTrustStatusList C:\\b.exe,C:\\c.exe,C:\\d.exe,C:\\e.exe not trusted"}));
}

TEST(PathFilteringList, KeepsReasonsAndMatchesMasksWithoutLetterCase)
{
    ListWorld world;
    auto white = world.WhitePath();
    white->Update(nullptr, PathDocument({{"C:\\Tools\\*.exe", Cfg::FilterReason::MANUAL}, {"D:\\a?.bin", std::nullopt}}));
    auto items = white->GetItemsWithReason();
    // Pairs sort by path first, so the expected order does not depend on how the list stores them.
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<FilteringListItemWithReason>{{L"C:\\Tools\\*.exe", Cfg::FilterReason::MANUAL},
                                                               {L"D:\\a?.bin", std::nullopt}}));
    // The star reaches across folder borders: "*.exe" below Tools also covers sub\x.EXE.
    EXPECT_TRUE(white->Contains(RunningProcess(1, L"c:\\tools\\sub\\x.EXE"), nullptr));
    // A question mark stands for exactly one character: "a?.bin" covers A1.bin but not a12.bin.
    EXPECT_TRUE(white->Find(L"D:\\A1.bin"));
    EXPECT_FALSE(white->Find(L"D:\\a12.bin"));
}

TEST(ExclusionFilteringList, ExcludesFolderMasksFromChangeMonitoring)
{
    struct Case {
        std::wstring path;
        std::wstring mask;
    };
    // A path without wildcards is taken as a folder and gets "\*" added. A path with a star or a
    // question mark is a mask already and stays as it is, and an empty path stays empty instead of
    // turning into "\*".
    for (const Case& c : std::vector<Case>{{L"C:\\Data", L"C:\\Data\\*"},
                                           {L"D:\\*.tmp", L"D:\\*.tmp"},
                                           {L"C:\\a?c", L"C:\\a?c"},
                                           {L"", L""}}) {
        EXPECT_EQ(ExclusionFilteringList::ToExclusionMask(c.path), c.mask) << Platform::Text::WideToUtf8(c.path);
    }

    ListWorld world;
    auto exclusions = world.Exclusions();
    ScopedLogCapture log;
    EXPECT_TRUE(exclusions->AddItem(L"C:\\Data", nullptr));
    EXPECT_TRUE(exclusions->AddItem(L"D:\\*.tmp", nullptr));
    // The questions are answered by the rule the driver's masks follow: a listed folder covers
    // what lies below it, as its mask "C:\Data\*" does in the driver.
    EXPECT_TRUE(exclusions->Find(L"c:\\data"));
    // Found through the folder entry although the file itself is not listed.
    EXPECT_TRUE(exclusions->Find(L"C:\\Data\\a.txt"));
    EXPECT_TRUE(exclusions->Find(L"c:/data/sub/b.txt"));
    EXPECT_TRUE(exclusions->Find(L"D:\\x\\y.tmp"));
    // The name merely begins like the listed folder. The separator in the mask "C:\Data\*" keeps
    // such neighbours out, which a plain comparison of beginnings would not.
    EXPECT_FALSE(exclusions->Find(L"C:\\Database"));
    // The driver gets the masks, while the list and its statistics keep the paths as they were
    // given.
    EXPECT_EQ(world.fileMonitor.Calls(),
              (std::vector<std::string>{"ExcludeFileChanges C:\\Data\\*", "ExcludeFileChanges D:\\*.tmp"}));
    world.fileMonitor.ClearCalls();
    // A session start sends the whole list as one, in the order of the masks.
    exclusions->OnSessionStarted();
    EXPECT_EQ(world.fileMonitor.Calls(), (std::vector<std::string>{"ExcludeFileChangeList C:\\Data\\*,D:\\*.tmp"}));
    world.fileMonitor.ClearCalls();
    EXPECT_TRUE(exclusions->RemoveItem(L"C:\\Data"));
    // Clears what is left, the D: mask. It goes out as a list although it is one item, whereas
    // RemoveItem sends its item alone.
    exclusions->Clear();
    EXPECT_EQ(world.fileMonitor.Calls(),
              (std::vector<std::string>{"UnexcludeFileChanges C:\\Data\\*", "UnexcludeFileChangeList D:\\*.tmp"}));
    world.fileMonitor.ClearCalls();
    // The list is empty by now; neither a session start nor another clear may send a list without
    // items.
    exclusions->OnSessionStarted();
    exclusions->Clear();
    EXPECT_TRUE(world.fileMonitor.Calls().empty()) << "an empty list sends nothing";
    EXPECT_TRUE(log.Contains("Session started, excluding monitoring of changes in User Exclusions"));
    // Clear withdraws the D: mask from the driver but records no event for it, so there are two
    // additions and a single removal.
    EXPECT_EQ(world.statistics.Calls(), (std::vector<std::string>{"RegisterEventList EXCLUSIONS ADDED C:\\Data",
                                                                  "RegisterEventList EXCLUSIONS ADDED D:\\*.tmp",
                                                                  "RegisterEventList EXCLUSIONS REMOVED C:\\Data"}));
}

// A document update sends what it adds as one list and then what it removes as another, so that
// a list of any length is one task of the file monitor, which a stop can end midway.
TEST(ExclusionFilteringList, ADocumentUpdateExcludesAndWithdrawsItsMasksAsOneListEach)
{
    using Calls = std::vector<std::string>;
    // Builds a document from bare paths, each without a reason.
    const auto document = [](std::vector<std::string> paths) {
        std::vector<std::pair<std::string, std::optional<Cfg::FilterReason>>> items;
        for (std::string& path : paths) {
            items.emplace_back(std::move(path), std::nullopt);
        }
        return PathDocument(items);
    };
    // Given as B before A, while the first case expects A before B: the masks are sent in sorted
    // order.
    const auto ab = document({"C:\\B", "C:\\A"});
    // Shares B with the document above. Going from one to the other adds the D: mask and removes
    // A, and B must not be sent in either direction.
    const auto bc = document({"C:\\B", "D:\\*.tmp"});
    const auto none = document({});
    // Each case names the document that the list holds beforehand, the one that replaces it, and
    // the calls that the change must cause.
    const struct {
        const char* what;
        std::shared_ptr<Cfg::PathFilteringList> previous;
        std::shared_ptr<Cfg::PathFilteringList> current;
        Calls calls;
    } cases[] = {
        {"a first document", nullptr, ab, {"ExcludeFileChangeList C:\\A\\*,C:\\B\\*"}},
        {"one added, one removed", ab, bc, {"ExcludeFileChangeList D:\\*.tmp", "UnexcludeFileChangeList C:\\A\\*"}},
        {"the same items again", bc, bc, {}},
        {"an empty document", bc, none, {"UnexcludeFileChangeList C:\\B\\*,D:\\*.tmp"}},
        {"no document", bc, nullptr, {"UnexcludeFileChangeList C:\\B\\*,D:\\*.tmp"}},
    };
    for (const auto& c : cases) {
        ListWorld world;
        auto exclusions = world.Exclusions();
        // Brings the list to the state the case starts from. A case without a previous document
        // starts with an empty list.
        if (c.previous) {
            exclusions->Update(nullptr, c.previous);
        }
        world.fileMonitor.ClearCalls();
        // The previous document passed here is the one just applied, so the difference is taken
        // from what the list really holds.
        exclusions->Update(c.previous, c.current);
        EXPECT_EQ(world.fileMonitor.Calls(), c.calls) << c.what;
        // A single item still goes alone, also after an update.
        world.fileMonitor.ClearCalls();
        EXPECT_TRUE(exclusions->AddItem(L"E:\\New", nullptr)) << c.what;
        // E:\New is in none of the documents, so the addition takes effect in each case.
        EXPECT_EQ(world.fileMonitor.Calls(), (Calls{"ExcludeFileChanges E:\\New\\*"})) << c.what;
    }
}

// A change of many items (the management interface's) reaches the driver as an update does: what
// it sets as one list and then what it withdraws as one list, a list even for a single item (so
// that it follows the lists before it on the rule work), never a request per item; each item
// changed is a statistics event, up to the bound of one change.
TEST(PathFilteringList, AChangeOfManyItemsGoesToTheDriverAsOneListOfEachKind)
{
    using Calls = std::vector<std::string>;
    ListWorld world;
    auto exclusions = world.Exclusions();
    auto white = world.WhitePath();
    // Gives each list one item to remove later; the calls and events this causes are cleared
    // below.
    EXPECT_TRUE(exclusions->AddItem(L"C:\\Old", nullptr));
    EXPECT_TRUE(white->AddItem(L"C:\\old.exe", nullptr));
    world.fileMonitor.ClearCalls();
    world.processMonitor.ClearCalls();
    world.statistics.ClearCalls();
    const std::optional<Cfg::FilterReason> manual = Cfg::FilterReason::MANUAL;

    // The batch mixes two new paths with a repeat of C:\A, a path that is listed already and an
    // empty one. The removals name that listed path and one that is on no list.
    const FilteringListChange done = exclusions->ChangeItems(
        {{L"C:\\A", manual}, {L"D:\\*.tmp", manual}, {L"C:\\A", manual}, {L"C:\\Old", manual}, {L"", manual}},
        {L"C:\\Old", L"C:\\Never"}, {});
    // The answers follow the positions of the request. The second C:\A is refused as a repeat of
    // the first, C:\Old because it is still listed when the additions are made, and the empty path
    // as no path at all.
    EXPECT_EQ(done.added, (std::vector<bool>{true, true, false, false, false}));
    // C:\Old goes although the same batch also asked to add it, because removals come after
    // additions.
    EXPECT_EQ(done.removed, (std::vector<bool>{true, false}));
    // Refused items do not reach the driver, so each list holds just what really changed.
    EXPECT_EQ(world.fileMonitor.Calls(),
              (Calls{"ExcludeFileChangeList C:\\A\\*,D:\\*.tmp", "UnexcludeFileChangeList C:\\Old\\*"}));
    EXPECT_EQ(SortedItems(*exclusions), (std::vector<std::wstring>{L"C:\\A", L"D:\\*.tmp"}));
    // Three events for three changes. Refused items leave none, and the removal carries no reason.
    EXPECT_EQ(world.statistics.Calls(), (Calls{"RegisterEventList EXCLUSIONS ADDED C:\\A MANUAL",
                                               "RegisterEventList EXCLUSIONS ADDED D:\\*.tmp MANUAL",
                                               "RegisterEventList EXCLUSIONS REMOVED C:\\Old"}));

    // Batches of one, sent through the list call and not the one for a single image.
    white->ChangeItems({{L"C:\\new.exe", manual}}, {}, {});
    white->ChangeItems({}, {L"C:\\old.exe"}, {});
    EXPECT_EQ(world.processMonitor.Calls(),
              (Calls{"SetImageFileTrustStatusList C:\\new.exe white listed ignore injections",
                     "SetImageFileTrustStatusList C:\\old.exe not trusted"}));

    auto connections = world.WhiteConnection();
    world.processMonitor.ClearCalls();
    // The driver knows a live connection for this name, so taking the name off the list has a
    // connection to follow up.
    world.processMonitor.connectionIds[L"h\\d\\gone"] = 5;
    connections->ChangeItems({{L"h\\d\\gone", std::nullopt}}, {}, {});
    // In one batch two names come and one goes; the additions must go out first.
    const FilteringListChange names =
        connections->ChangeItems({{L"h\\d\\a", std::nullopt}, {L"h\\d\\b", std::nullopt}}, {L"h\\d\\gone"}, {});
    EXPECT_EQ(names.added, (std::vector<bool>{true, true}));
    EXPECT_EQ(names.removed, (std::vector<bool>{true}));
    // A removal first looks up the connection's id and then takes back the status of the name.
    // Additions need no such look-up.
    EXPECT_EQ(world.processMonitor.Calls(), (Calls{"SetConnectionTrustStatusByNameList h\\d\\gone white listed",
                                                   "SetConnectionTrustStatusByNameList h\\d\\a,h\\d\\b white listed",
                                                   "FindConnectionId h\\d\\gone",
                                                   "SetConnectionTrustStatusByNameList h\\d\\gone not trusted"}));
    // The id found for the removed name, 5, is passed on so that the connection no longer counts
    // as suspicious.
    EXPECT_EQ(world.suspicious.Calls(), (Calls{"UnmarkSuspiciousConnection 5"}));

    // A change of more items than the bound records events for the first of them only.
    world.statistics.ClearCalls();
    world.fileMonitor.ClearCalls();
    std::vector<FilteringListItemWithReason> many;
    // Goes 50 past the bound of 100, so that 150 items are changed and the bound has to take
    // effect. Each name is different, so none is refused as a repeat.
    for (std::size_t i = 0; i < FilteringList::EventsPerChange + 50; ++i) {
        many.emplace_back(L"E:\\Folder" + std::to_wstring(i), manual);
    }
    ScopedLogCapture log;
    exclusions->ChangeItems(many, {}, {});
    // The two more are C:\A and the D: mask, left from the first batch. The bound limits the
    // events, not the items that are taken in.
    EXPECT_EQ(exclusions->GetSize(), many.size() + 2);
    EXPECT_EQ(world.statistics.Calls().size(), FilteringList::EventsPerChange);
    // The driver still gets the whole batch in a single call.
    EXPECT_EQ(world.fileMonitor.Calls().size(), 1u);
    EXPECT_TRUE(log.Contains("Changed 150 items of User Exclusions at once; the statistics record the first 100"));
}

TEST(HashFilteringList, ListsHashesInEitherLetterCaseAndSetsStatusesOfRunningProcesses)
{
    const std::string one(40, '1');
    // The same forty digits as in the next line, in the other letter case.
    const std::string upper = "A9993E364706816ABA3E25717850C26C9CD0D89D";
    const std::string lower = "a9993e364706816aba3e25717850c26c9cd0d89d";
    ListWorld world;
    world.processes.AddProcess(RunningProcess(7, L"C:\\a.exe", '1'));
    // Has the listed hash but no longer runs, so it must get no status.
    world.processes.AddProcess(RunningProcess(8, L"C:\\b.exe", '1', false));
    world.checker.status = Protection::TrustStatus::NotTrusted;
    auto black = world.BlackHash();

    black->Update(nullptr, HashDocument({lower, one}));
    // The document gave lower case and the list answers in upper case, so the stored form does not
    // depend on how the text was written.
    EXPECT_EQ(SortedItems(*black), (std::vector<std::wstring>{std::wstring(40, L'1'), L"A9993E364706816ABA3E25717850C26C9CD0D89D"}));
    // A hash names no path, so no image status is sent; just the running process with that hash
    // gets one.
    EXPECT_EQ(world.processMonitor.Calls(), (std::vector<std::string>{"SetProcessTrustStatus 7 black listed"}));
    EXPECT_TRUE(black->Contains(RunningProcess(9, L"C:\\z.exe", '1'), nullptr));
    // An absent hash must not match anything on the list, and asking about it is no error.
    EXPECT_FALSE(black->Contains(ProcessInfo{}, nullptr)) << "a record without a hash";
    EXPECT_TRUE(black->Find(Platform::Text::Utf8ToWide(upper)));

    world.processMonitor.ClearCalls();
    // The texts differ but the hashes are the same. A comparison by text would remove and add the
    // hash and send process 7 two needless statuses.
    black->Update(HashDocument({lower, one}), HashDocument({upper, one}));
    EXPECT_EQ(black->GetSize(), 2u) << "a change of letter case keeps the hash";
    EXPECT_TRUE(world.processMonitor.Calls().empty());

    black->Update(HashDocument({upper, one}), HashDocument({upper}));
    EXPECT_EQ(world.processMonitor.Calls(), (std::vector<std::string>{"SetProcessTrustStatus 7 not trusted"}));
    // Asked once, for the hash that was removed, as with a path taken off its list.
    EXPECT_EQ(world.checker.Calls(), (std::vector<std::string>{"GetTrustStatus 7 path parent"}));

    EXPECT_TRUE(black->AddItem(Platform::Text::Utf8ToWide(one), nullptr));
    EXPECT_FALSE(black->AddItem(Platform::Text::Utf8ToWide(one), nullptr));
    EXPECT_TRUE(black->RemoveItem(Platform::Text::Utf8ToWide(one)));
    EXPECT_TRUE(world.statistics.Calls().empty()) << "hash lists record no statistics";
}

TEST(HashFilteringList, AMalformedTextChangesNothingOrStopsAnUpdateWhereItIs)
{
    ListWorld world;
    auto white = world.WhiteHash();
    // Forty digits are the right length for a hash. The cases below leave it by one digit in
    // either direction, or keep it with a letter that is no hex digit.
    const std::string good(40, 'A');
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string error;
    };
    // The length is checked apart from the digits: 39 or 41 digits give the length error, while 39
    // digits and a "g" make 40 characters and fail on the letter.
    const std::vector<Case> cases{
        {"AddItem of 39 digits", [&] { white->AddItem(std::wstring(39, L'A'), nullptr); },
         "string representation of hash has incorrect length"},
        {"RemoveItem with a 'g'", [&] { white->RemoveItem(std::wstring(39, L'A') + L"g"); }, "hex representation out of range"},
        {"Find of 41 digits", [&] { white->Find(std::wstring(41, L'A')); }, "string representation of hash has incorrect length"},
        {"an update with a bad text after a good one",
         [&] { white->Update(nullptr, HashDocument({good, std::string(40, 'Z')})); }, "hex representation out of range"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            // Reached only if the call did not throw. It marks the test as failed and lets the
            // other cases run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), c.error) << c.name;
        }
    }
    // The update met the well-formed hash first and kept it when the next one failed. An update
    // that throws can thus leave part of its document applied.
    EXPECT_EQ(white->GetItems(), (std::vector<std::wstring>{std::wstring(40, L'A')})) << "what was applied stays";
    // A lock or a half-made state left by the error would show here.
    white->AddItem(std::wstring(40, L'B'), nullptr);
    EXPECT_EQ(white->GetSize(), 2u) << "the list still works after a failed update";
}

// A document's names (the start's stored list, a policy) reach the driver as one list each way,
// so that the log has a line per list rather than one per name.
TEST(ConnectionFilteringList, ADocumentsNamesGoToTheDriverAsLists)
{
    ListWorld world;
    // Just the first name has a live connection; for the other, the look-up finds nothing.
    world.processMonitor.connectionIds[L"h\\d\\b"] = 9;
    auto black = world.BlackConnection();
    black->Update(nullptr, ConnectionDocument({"h\\d\\b", "h\\d\\a"}));
    // The first name goes and the other stays, so nothing is added and one name is withdrawn.
    black->Update(ConnectionDocument({"h\\d\\b", "h\\d\\a"}), ConnectionDocument({"h\\d\\a"}));
    black->Update(ConnectionDocument({"h\\d\\a"}), nullptr);
    // The two names go out as one sorted list when they are added. Each removal looks for a
    // connection first and then withdraws its name, as a list even for one.
    EXPECT_EQ(world.processMonitor.Calls(),
              (std::vector<std::string>{"SetConnectionTrustStatusByNameList h\\d\\a,h\\d\\b black listed",
                                        "FindConnectionId h\\d\\b",
                                        "SetConnectionTrustStatusByNameList h\\d\\b not trusted",
                                        "FindConnectionId h\\d\\a",
                                        "SetConnectionTrustStatusByNameList h\\d\\a not trusted"}));
    // Two names were removed but one connection was found, so there is a single call.
    EXPECT_EQ(world.suspicious.Calls(), (std::vector<std::string>{"UnmarkSuspiciousConnection 9"}));
    EXPECT_EQ(black->GetSize(), 0u);
}

TEST(ConnectionFilteringList, FindsConnectionsByHostFormThenAddressForm)
{
    ListWorld world;
    auto black = world.BlackConnection();
    // One entry in each form: the first names the host and the second its address, both followed
    // by the account.
    black->Update(nullptr, ConnectionDocument({"fileserver\\CORP\\alice", "10.0.0.7\\CORP\\bob"}));

    // Builds a connection whose host or account can be missing, which differs from an empty text.
    const auto connection = [](const wchar_t* host, std::wstring address, const wchar_t* account) {
        ConnectionInfo info;  // a null host or account is absent
        info.connectionId = 17;
        info.address = std::move(address);
        if (host != nullptr) info.hostName = std::wstring(host);
        if (account != nullptr) info.accountName = std::wstring(account);
        return info;
    };
    struct Case {
        std::string name;
        ConnectionInfo connection;
        bool listed;
    };
    // The list is tried with "host\account" and then with "address\account". A known host that is
    // not listed does not end the search: "other" misses, and the address form then matches.
    // Without an account neither form can be made, so the answer is no even for a listed host.
    for (const Case& c : std::vector<Case>{
             {"host form", connection(L"fileserver", L"10.0.0.9", L"CORP\\alice"), true},
             {"host form, another account", connection(L"fileserver", L"10.0.0.9", L"CORP\\bob"), false},
             {"address form with a known host", connection(L"other", L"10.0.0.7", L"CORP\\bob"), true},
             {"address form without a host name", connection(nullptr, L"10.0.0.7", L"CORP\\bob"), true},
             {"no account", connection(L"fileserver", L"10.0.0.7", nullptr), false},
             {"the host's address is not its name", connection(nullptr, L"10.0.0.9", L"CORP\\alice"), false},
         }) {
        EXPECT_EQ(black->ContainsConnection(c.connection), c.listed) << c.name;
    }
}

TEST(ConnectionFilteringList, TellsTheDriverAndForgetsSuspiciousConnectionsOfRemovedNames)
{
    ListWorld world;
    // Ties the name to id 17, the same id that the marked connection below has. The removal can
    // reach the mark only through this link.
    world.processMonitor.connectionIds[L"fileserver\\CORP\\alice"] = 17;
    auto black = world.BlackConnection();
    ConnectionInfo marked;
    marked.connectionId = 17;
    // Marked before the name is listed, so that the removal has a mark to take away.
    world.suspicious.MarkSuspiciousConnection(marked, Detection::DetectionEventKind::DataChange,
                                              Detection::HeuristicType::Encryption, 0);

    EXPECT_TRUE(black->AddConnection(L"fileserver\\CORP\\alice"));
    EXPECT_FALSE(black->AddConnection(L"fileserver\\CORP\\alice"));
    EXPECT_FALSE(black->AddConnection(L""));
    // This list refuses a single AddItem even for a well-formed name and records nothing for it.
    EXPECT_FALSE(black->AddItem(L"fileserver\\CORP\\carol", nullptr)) << "names come through AddConnection";
    // Removal, in contrast, goes through RemoveItem, there being one way in for names but a common
    // way out.
    EXPECT_TRUE(black->RemoveItem(L"fileserver\\CORP\\alice"));
    EXPECT_FALSE(black->RemoveItem(L"fileserver\\CORP\\alice"));

    // Single changes use the calls for one name, not those for lists. The refused attempts have
    // left no calls.
    EXPECT_EQ(world.processMonitor.Calls(), (std::vector<std::string>{
                                                "SetConnectionTrustStatusByName fileserver\\CORP\\alice black listed",
                                                "FindConnectionId fileserver\\CORP\\alice",
                                                "SetConnectionTrustStatusByName fileserver\\CORP\\alice not trusted",
                                            }));
    // The mark is gone because the look-up gave 17 and the list passed that id on.
    EXPECT_FALSE(world.suspicious.IsSuspiciousConnection(marked));
    EXPECT_EQ(world.statistics.Calls(),
              (std::vector<std::string>{"RegisterEventList BLACK ADDED fileserver\\CORP\\alice",
                                        "RegisterEventList BLACK REMOVED fileserver\\CORP\\alice"}));
}

TEST(VerifiedSignedList, ContainsTrustedImagesUnlessExplicitlyMonitored)
{
    struct Case {
        std::string name;
        bool trusted, listedImage;
        bool contained;
        boost::optional<Protection::MonitoredReason> reason;
    };
    // The cases pair the verifier's answer with the explicit monitoring of the image; both have a
    // say in whether the list contains it.
    for (const Case& c : std::vector<Case>{
             {"not trusted", false, false, false, Protection::MonitoredReason::CertificateNotValid},
             {"trusted", true, false, true, Protection::MonitoredReason::CertificateNotValid},
             {"trusted but explicitly monitored", true, true, false, Protection::MonitoredReason::ProcessExplicitlyMonitored},
         }) {
        ListWorld world;
        // The verifier gives this reason in each case, also for a trusted image, so a reason alone
        // does not mean that the image was refused.
        world.verifier->reason = Protection::MonitoredReason::CertificateNotValid;
        if (c.trusted) world.verifier->trusted.insert(L"C:\\a.exe");
        // Makes the process collection report the image as explicitly monitored.
        world.processes.listedImagePath = c.listedImage;
        auto signature = world.Signature();
        boost::optional<Protection::MonitoredReason> reason;
        EXPECT_EQ(signature->Contains(RunningProcess(1, L"C:\\a.exe"), &reason), c.contained) << c.name;
        // Explicit monitoring replaces the verifier's reason and turns a trusted signature into
        // "not contained". In the other two cases the verifier's reason comes through as it is.
        EXPECT_EQ(reason, c.reason) << c.name;
    }
}

TEST(FilteringLists, AnswerOrRefuseWhatTheirKindDoesNotSupport)
{
    ListWorld world;
    auto white = world.WhitePath();
    auto hash = world.WhiteHash();
    auto connection = world.WhiteConnection();
    auto signature = world.Signature();
    const ConnectionInfo someConnection;
    const ProcessInfo someProcess = RunningProcess(1, L"C:\\a.exe");
    struct Refused {
        std::string name;
        std::function<void()> call;
    };
    // Questions that a kind of list cannot answer throw. An answer of false could be mistaken for
    // "not listed", while the throw exposes a manager that asks the wrong list.
    for (const Refused& c : std::vector<Refused>{
             {"ContainsConnection of a path list", [&] { white->ContainsConnection(someConnection); }},
             {"ContainsConnection of a hash list", [&] { hash->ContainsConnection(someConnection); }},
             {"ContainsConnection of the signature list", [&] { signature->ContainsConnection(someConnection); }},
             {"Contains of a connection list", [&] { connection->Contains(someProcess, nullptr); }},
             {"Find of a connection list", [&] { connection->Find(L"C:\\a.exe"); }},
             {"Find of the signature list", [&] { signature->Find(L"C:\\a.exe"); }},
         }) {
        try {
            c.call();
            // Reached when the list gave an answer; the remaining cases still run.
            ADD_FAILURE() << c.name << ": answered";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "shouldn't be called") << c.name;
        }
    }
    // Attempts to change a list in an unsupported way are refused with false and do not throw,
    // unlike the questions above.
    EXPECT_FALSE(white->AddConnection(L"host\\D\\u"));
    EXPECT_FALSE(hash->AddConnection(L"host\\D\\u"));
    EXPECT_FALSE(signature->AddItem(L"C:\\a.exe", nullptr));
    EXPECT_FALSE(signature->RemoveItem(L"C:\\a.exe"));
    // The signature list keeps no items: what it contains is decided anew by the verifier for each
    // process.
    EXPECT_EQ(signature->GetSize(), 0u);
    EXPECT_TRUE(hash->GetItemsWithReason().empty());
    EXPECT_TRUE(connection->GetItemsWithReason().empty());
}

TEST(FilteringLists, GetConsecutiveIdsAndVisitTheirOwnClass)
{
    ListWorld world;
    auto first = world.WhitePath();
    auto second = world.Exclusions();
    auto third = world.BlackHash();
    auto fourth = world.WhiteConnection();
    auto fifth = world.Signature();
    // The ids are compared with the first one and not with fixed numbers, so the test does not
    // depend on where the numbering stands when it begins.
    EXPECT_EQ(second->GetId(), first->GetId() + 1);
    EXPECT_EQ(third->GetId(), first->GetId() + 2);
    EXPECT_EQ(fourth->GetId(), first->GetId() + 3);
    EXPECT_EQ(fifth->GetId(), first->GetId() + 4);

    // Notes which overload each list picks. The overload for the plain base class is there as
    // well, so a list that did not name its own class would show up as "list".
    struct Names : FilteringListVisitor {
        void Visit(ConnectionFilteringList&) override { seen.push_back("connection"); }
        void Visit(HashFilteringList&) override { seen.push_back("hash"); }
        // The user path list arrives here, as a path list, whereas the exclusions have an overload
        // of their own.
        void Visit(PathFilteringList&) override { seen.push_back("path"); }
        void Visit(ExclusionFilteringList&) override { seen.push_back("exclusion"); }
        void Visit(VerifiedSignedList&) override { seen.push_back("signature"); }
        void Visit(FilteringList&) override { seen.push_back("list"); }
        std::vector<std::string> seen;
    } names;
    // The lists are called through the common interface, so the choice of overload comes from each
    // object's Accept and not from the type the test sees.
    for (FilteringListInterface* list : std::vector<FilteringListInterface*>{first.get(), second.get(), third.get(),
                                                                             fourth.get(), fifth.get()}) {
        list->Accept(names);
    }
    EXPECT_EQ(names.seen, (std::vector<std::string>{"path", "exclusion", "hash", "connection", "signature"}));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
