/*
 * Checks the request handler's answers to queries and user actions: each test plants data in the
 * fixture's members, passes a typed request to handler_.Handle and compares the response. A threat
 * is followed from userActions_.threats to internal process ids, from there to the process list,
 * and then to the restore records kept under the same id. Some tests also compare recorded calls,
 * to see which arguments were passed on. Cached states depend on order, as a configuration has to
 * be pushed before it can show in an answer.
 */
#include "RequestHandlerFixture.h"

#include <gtest/gtest.h>

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protocol;
using Info = FileRestorationInterface::RestoreInfo;

namespace {

class RequestHandlerQueries : public Protocol::Testing::RequestHandlerTest {
protected:
    // Lists a running process under the given id, with an image path made from it, so 7 gives
    // C:\evil7.exe. An id that a threat names but that was not added here plays a process that is
    // gone.
    void AddProcess(std::uint64_t id)
    {
        ProcessInfo process;
        process.internalId = InternalProcessId(id);
        process.imagePath = L"C:\\evil" + std::to_wstring(id) + L".exe";
        process.running = true;
        lists_.processes.AddProcess(process);
    }
};

TEST_F(RequestHandlerQueries, ThreatAffectedFilesGathersTheFilesOfTheThreatsKnownProcesses)
{
    // Files are gathered from 7 and 8 for threat 1, but 9 was not added to the list, so its
    // C:\c.txt has to stay out although restoration_ holds a record for it.
    userActions_.threats[1] = {InternalProcessId(7), InternalProcessId(8), InternalProcessId(9)};  // 9 is gone
    userActions_.threats[2] = {InternalProcessId(9)};
    userActions_.threats[3] = {InternalProcessId(10)};  // known, no record of files
    AddProcess(7);
    AddProcess(8);
    AddProcess(10);
    const Info restored{L"C:\\a.txt", RestoreState::RestoredSuccessfully};
    const Info failed{L"", RestoreState::RestoredUnsuccessfully};
    restoration_->affectedFiles[7] = {{L"C:\\a.txt", restored}, {L"C:\\b.txt", failed}};
    restoration_->affectedFiles[8] = {{L"C:\\a.txt", failed}};  // the first record of a path stays
    restoration_->affectedFiles[9] = {{L"C:\\c.txt", restored}};

    // Result 0 comes with files, 2 means a known threat without any file found, and 1 an unknown
    // threat. Threats 2 and 3 both reach 2, the one because its process is gone, the other because
    // its process has no records. A negative id is answered like an unknown one.
    const struct {
        std::int64_t threat;
        std::uint32_t result;
        AffectedFileMap files;
    } cases[] = {
        {1, 0, {{L"C:\\a.txt", restored}, {L"C:\\b.txt", failed}}},
        {2, 2, {}},
        {3, 2, {}},
        {4, 1, {}},
        {-1, 1, {}},
    };
    for (const auto& c : cases) {
        const ThreatAffectedFilesResponse response = handler_.Handle(ThreatAffectedFilesRequest{c.threat});
        EXPECT_EQ(response.Result(), c.result) << c.threat;
        EXPECT_EQ(response.AffectedFiles(), c.files) << c.threat;
    }
}

TEST_F(RequestHandlerQueries, ThreatRestoreStatusAddsTheStatesOfTheThreatsProcessesUp)
{
    using S = RestoreState;
    // A success beside a failure is partial, while one process still restoring makes the whole
    // threat InProgress. A process without a record does not count against the others, so a
    // success and a missing record give Restored.
    const struct {
        std::vector<std::optional<RestoreState>> states;  // per process; nothing: no restore record
        ThreatRestoreStatus status;
    } cases[] = {
        {{S::RestoredSuccessfully, S::RestoredUnsuccessfully}, ThreatRestoreStatus::PartiallyRestored},
        {{S::RestoredSuccessfully, S::Restoring}, ThreatRestoreStatus::InProgress},
        {{S::RestoredSuccessfully, std::nullopt}, ThreatRestoreStatus::Restored},
        {{std::nullopt, std::nullopt}, ThreatRestoreStatus::NoRestoreInformation},
        {{S::NotStarted}, ThreatRestoreStatus::NotStarted},
    };
    // Ids run on from 100 across the cases, so no two threats share a process and a state planted
    // for one case cannot change the next.
    std::uint64_t nextProcess = 100;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto threat = static_cast<ThreatId>(i + 1);
        for (const auto& state : cases[i].states) {
            const std::uint64_t id = nextProcess++;
            AddProcess(id);
            userActions_.threats[threat].push_back(InternalProcessId(id));
            if (state) {
                restoration_->restoreStates[id] = *state;
            }
        }
        EXPECT_EQ(handler_.Handle(ThreatRestoreStatusRequest{static_cast<std::int64_t>(threat)}).Status(),
                  cases[i].status)
            << "case " << i;
    }
    EXPECT_EQ(handler_.Handle(ThreatRestoreStatusRequest{99}).Status(), ThreatRestoreStatus::ThreatNotFound);
    // A threat whose single process is gone is still known, so its answer differs from that for
    // 99, which has no entry at all.
    userActions_.threats[98] = {InternalProcessId(5000)};  // the process is gone
    EXPECT_EQ(handler_.Handle(ThreatRestoreStatusRequest{98}).Status(), ThreatRestoreStatus::NoRestoreInformation);
}

TEST_F(RequestHandlerQueries, UserActionsGoToTheUserActionManager)
{
    userActions_.performResult = UserActionResult::UnknownAction;
    EXPECT_EQ(handler_.Handle(ThreatUserActionRequest{7, UserActionType::RestoreFiles}).Result(),
              UserActionResult::UnknownAction);
    EXPECT_EQ(userActions_.Calls(), std::vector<std::string>{"PerformUserAction 7 2"});
}

TEST_F(RequestHandlerQueries, PasswordAnswersAreFalseWhileTheSessionIsStopped)
{
    password_.enabled = true;
    password_.hash = "5ED41D82150038DBE1842D3BBAC011AA";
    // Protection is enabled and the hash matches, yet both answers are false until the session
    // starts. The same two requests turn true after StartSession with nothing else changed.
    EXPECT_FALSE(handler_.Handle(GetPasswordProtectionStatusRequest{}).PasswordProtectionEnabled());
    EXPECT_FALSE(handler_.Handle(UninstallPasswordValidationRequest{*password_.hash}).Result());
    lists_.session->StartSession();
    EXPECT_TRUE(handler_.Handle(GetPasswordProtectionStatusRequest{}).PasswordProtectionEnabled());
    EXPECT_TRUE(handler_.Handle(UninstallPasswordValidationRequest{*password_.hash}).Result());
    // The same hash in lower case is refused: the comparison is by exact text, so the case has to
    // match the stored one.
    EXPECT_FALSE(handler_.Handle(UninstallPasswordValidationRequest{"5ecd383164ed26566749e0da7ad133d0"}).Result());
    password_.enabled = false;
    EXPECT_FALSE(handler_.Handle(GetPasswordProtectionStatusRequest{}).PasswordProtectionEnabled());
}

TEST_F(RequestHandlerQueries, StatisticsGraphsWatchedProcessesAndHistoryComeFromTheCollector)
{
    statistics_.blockedProcesses = 3;
    statistics_.trustedProcesses = 4;
    statistics_.restoredFiles = 5;
    lists_.whitePath.list.items = {L"C:\\a", L"C:\\b"};
    lists_.blackPath.list.items = {L"C:\\c"};
    lists_.backupWhitePath.list.items = {L"C:\\d", L"C:\\e", L"C:\\f"};
    const GetStatisticsResponse counts = handler_.Handle(GetStatisticsRequest{});
    EXPECT_EQ((std::vector<std::uint64_t>{counts.Blocked(), counts.Trusted(), counts.Restored(),
                                          counts.WhiteListCount(), counts.BlackListCount(),
                                          counts.BackupWhiteListCount()}),
              (std::vector<std::uint64_t>{3, 4, 5, 2, 1, 3}));

    statistics_.AddWatchedProcess(InternalProcessId(12));
    statistics_.AddWatchedProcess(InternalProcessId(11));
    EXPECT_EQ(handler_.Handle(GetWatchedProcessesRequest{}).Processes().size(), 2u);

    GraphsNode node;
    node.totalProcesses = 9;
    statistics_.graphs = {node, node};
    // Without a limit the recorded call carries no number, whereas a limit of 0 is passed on as 0
    // and is not mistaken for a missing one.
    EXPECT_EQ(handler_.Handle(GetGraphsRequest{std::nullopt}).Nodes().size(), 2u);
    handler_.Handle(GetGraphsRequest{0});
    handler_.Handle(GetGraphsRequest{-1});
    handler_.Handle(GetGraphsRequest{-5});
    const auto calls = statistics_.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VisitGraphs"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VisitGraphs 0"), 1);
    // A negative limit is taken unsigned: beyond any number of samples, so all of them.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VisitGraphs 18446744073709551615"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VisitGraphs 18446744073709551611"), 1);

    const GetHistoryResponse history = handler_.Handle(GetHistoryRequest{10, std::nullopt, 4, std::nullopt});
    EXPECT_EQ(history.Limit(), 10);
    EXPECT_EQ(history.Offset(), std::nullopt);
    EXPECT_EQ(history.Before(), 4);
    EXPECT_EQ(history.After(), std::nullopt);
}

TEST_F(RequestHandlerQueries, IconsComeFromTheIconExtractor)
{
    // A path mapped to none has no icon and gives result 2; a path without an entry here,
    // C:\app.exe, gets the fixture's default icon.
    icons_->byPath[L"C:\\none.exe"] = boost::none;
    const GetIconResponse found = handler_.Handle(GetIconRequest{L"C:\\app.exe"});
    EXPECT_EQ(found.Result(), 0u);
    ASSERT_TRUE(found.Icon());
    EXPECT_EQ(*found.Icon(), *icons_->icon);
    const GetIconResponse missing = handler_.Handle(GetIconRequest{L"C:\\none.exe"});
    EXPECT_EQ(missing.Result(), 2u);
    EXPECT_FALSE(missing.Icon());
    EXPECT_EQ(icons_->Paths(), (std::vector<std::wstring>{L"C:\\app.exe", L"C:\\none.exe"}));
}

TEST_F(RequestHandlerQueries, TheSubscriptionsFeedTheCachedStates)
{
    auto fileProtection = std::make_shared<Protection::Cfg::FileProtection>();
    fileProtection->AutoFileRestore = true;
    fileProtection_.updater.SetConfiguration(fileProtection);
    auto ml = std::make_shared<ML::Cfg::MLAnalysis>();
    ml->CollectTelemetry = true;
    // The cast names the interface through which the handler takes this type of configuration, so
    // the test delivers the update directly instead of through an updater.
    static_cast<UpdatableInterface<ML::Cfg::MLAnalysis>&>(handler_).Update(nullptr, ml);
    const GetStatesResponse states = handler_.Handle(GetStatesRequest{});
    EXPECT_TRUE(states.AutoFileRestore());
    EXPECT_TRUE(states.MlTelemetryEnabled());
    EXPECT_FALSE(states.SessionEnabled());

    auto service = std::make_shared<Cfg::Tervalis>();
    // The configuration holds UTF-8, where the bytes C3 A9 are one character, so the answer has to
    // carry the single wide character U+00E9.
    service->RecoveredFilesFolder = "D:\\R\xc3\xa9";
    service_.updater.SetConfiguration(service);
    EXPECT_EQ(handler_.Handle(GetNetworkFileProtectionSettingsRequest{}).RecoveredFilesFolder(), L"D:\\R\u00e9");
    handler_.OnForwardedCall();
}

}  // namespace
