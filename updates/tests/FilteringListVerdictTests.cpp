// The list manager over the eight lists of the service as the backend assembly adds them: its
// verdicts, a driver session start, and lists changed on some threads while others ask.

#include <gtest/gtest.h>

#include "common/testing/LogCapture.h"
#include "protection/trust/TrustStatusChecker.h"
#include "updates/filtering/FilteringListManager.h"
#include "updates/testing/FakeHashListHandler.h"
#include "updates/tests/ListWorld.h"

#include <atomic>
#include <functional>
#include <thread>

namespace Morvane::Dravik::Tervalis {
namespace {

using Testing::ConnectionDocument;
using Testing::HashDocument;
using Testing::ListWorld;
using Testing::PathDocument;
using Testing::RunningProcess;
using Verdict = FilteringListVerdict;

// The eight lists in the backend assembly's order, each also reachable by name.
struct ServiceLists : ListWorld {
    // With `realChecker` the lists ask a trust status checker over this very manager.
    explicit ServiceLists(bool realChecker = false)
    {
        // The checker has to exist before the lists are made below, because the lists get it
        // through `trust`. It is built over a manager that is still empty and sees the lists once
        // they are added.
        if (realChecker) {
            trustStatusChecker = std::make_unique<Protection::Windows::TrustStatusChecker>(
                manager, processes, verifier, std::make_shared<Testing::FakeHashListHandler>(), files);
            trust = trustStatusChecker.get();
        }
        // The order of these calls is the precedence of the lists: for an image the white path
        // comes before the black path, then the white hash, the black hash and last the signature.
        // For connections black comes before white.
        exclusions = Add(Exclusions());
        whitePath = Add(WhitePath());
        blackPath = Add(BlackPath());
        whiteHash = Add(WhiteHash());
        blackHash = Add(BlackHash());
        signature = Add(Signature());
        blackConnection = Add(BlackConnection());
        whiteConnection = Add(WhiteConnection());
    }
    // Keeps the concrete type for the caller, so that tests can use a list's own methods, while
    // the manager takes ownership.
    template <class List>
    List* Add(std::unique_ptr<List> list)
    {
        List* added = list.get();
        manager.AddList(std::move(list));
        return added;
    }

    // Declared before the checker and so destroyed after it: the checker is built over this
    // manager and must not outlive it.
    FilteringListManager manager;
    std::unique_ptr<Protection::Windows::TrustStatusChecker> trustStatusChecker;
    // The pointers do not own the lists. They stay valid as long as the manager above, which holds
    // the lists.
    ExclusionFilteringList* exclusions;
    UserPathFilteringList* whitePath;
    UserPathFilteringList* blackPath;
    HashFilteringList* whiteHash;
    HashFilteringList* blackHash;
    VerifiedSignedList* signature;
    ConnectionFilteringList* blackConnection;
    ConnectionFilteringList* whiteConnection;
};

// A connection from the address; a null host means the name was not found.
ConnectionInfo Connection(const wchar_t* host, std::wstring address, std::wstring account)
{
    ConnectionInfo connection;
    connection.connectionId = 17;
    // The field is left unset for a null host rather than set to an empty name, so that the
    // look-up sees a missing name.
    if (host != nullptr) connection.hostName = std::wstring(host);
    connection.address = std::move(address);
    connection.accountName = std::move(account);
    return connection;
}

// Each case arranges lists of its own and asks one question. For verdicts the answer 0 stands for
// black listed, 1 for not listed and 2 for white listed; for IsTrustedPath 0 and 1 are false and
// true.
TEST(FilteringListManager, VerdictsOfTheServiceLists)
{
    // The same forty digits that RunningProcess gives the process for '1', so a hash list holding
    // them matches the process by its hash.
    const std::string appHash(40, '1');
    const ProcessInfo app = RunningProcess(7, L"C:\\Tools\\app.exe", '1');
    struct Case {
        std::string name;
        std::function<void(ServiceLists&)> arrange;
        std::function<int(ServiceLists&)> ask;  // a verdict's number, or 0/1 for IsTrustedPath
        int answer;
    };
    // The questions hold `app` by reference, which works because the cases are run before this
    // test returns.
    const auto image = [&](ServiceLists& lists) { return static_cast<int>(lists.manager.GetImageVerdict(app, nullptr)); };
    const auto trustedPath = [&](ServiceLists& lists) { return static_cast<int>(lists.manager.IsTrustedPath(app)); };
    const std::vector<Case> cases{
        {"a white path beats a black path and a black hash",
         [&](ServiceLists& lists) {
             // The white entry is a mask and the black one the exact path. The mask still wins:
             // the order of the lists counts, not how closely an entry fits.
             lists.whitePath->Update(nullptr, PathDocument({{"C:\\Tools\\*.exe", std::nullopt}}));
             lists.blackPath->Update(nullptr, PathDocument({{"C:\\Tools\\app.exe", std::nullopt}}));
             lists.blackHash->Update(nullptr, HashDocument({appHash}));
         },
         image, 2},
        {"a black path beats a white hash",
         [&](ServiceLists& lists) {
             // The black path list comes before the white hash list, so the matching hash is not
             // reached.
             lists.blackPath->Update(nullptr, PathDocument({{"C:\\Tools\\app.exe", std::nullopt}}));
             lists.whiteHash->Update(nullptr, HashDocument({appHash}));
         },
         image, 0},
        {"a white hash beats a black hash",
         [&](ServiceLists& lists) {
             // The same hash is on both lists, and the white one comes first, the reverse of the
             // order for connections.
             lists.whiteHash->Update(nullptr, HashDocument({appHash}));
             lists.blackHash->Update(nullptr, HashDocument({appHash}));
         },
         image, 2},
        {"a trusted signature", [](ServiceLists& lists) { lists.verifier->trusted.insert(L"C:\\Tools\\app.exe"); }, image, 2},
        {"an exclusion is no image verdict",
         [](ServiceLists& lists) { lists.exclusions->AddItem(L"C:\\Tools\\*", nullptr); }, image, 1},
        {"a path of the exclusions is a trusted path",
         [](ServiceLists& lists) { lists.exclusions->AddItem(L"C:\\Tools\\*", nullptr); }, trustedPath, 1},
        {"a white path is a trusted path",
         [](ServiceLists& lists) { lists.whitePath->AddItem(L"C:\\Tools\\app.exe", nullptr); }, trustedPath, 1},
        {"a white hash is no trusted path", [&](ServiceLists& lists) { lists.whiteHash->Update(nullptr, HashDocument({appHash})); },
         trustedPath, 0},
        {"the exclusion verdict",
         [](ServiceLists& lists) { lists.exclusions->AddItem(L"C:\\Data\\*.txt", nullptr); },
         [](ServiceLists& lists) { return static_cast<int>(lists.manager.GetExclusionVerdict(L"C:\\Data\\a.txt")); }, 2},
        {"a connection on both lists is black",
         [](ServiceLists& lists) {
             // Added to the white list first on purpose: the order in which entries arrive must
             // not matter, only the order of the lists in the manager.
             lists.whiteConnection->AddConnection(L"fileserver\\CORP\\alice");
             lists.blackConnection->AddConnection(L"fileserver\\CORP\\alice");
         },
         [](ServiceLists& lists) {
             return static_cast<int>(
                 lists.manager.GetConnectionVerdict(Connection(L"fileserver", L"10.0.0.7", L"CORP\\alice")));
         },
         0},
        {"a connection without host name is found by its address form",
         [](ServiceLists& lists) { lists.whiteConnection->Update(nullptr, ConnectionDocument({"10.0.0.7\\CORP\\alice"})); },
         [](ServiceLists& lists) {
             // Without a host name the form "address\account" is left, which is the entry that the
             // white list holds in this case.
             return static_cast<int>(lists.manager.GetConnectionVerdict(Connection(nullptr, L"10.0.0.7", L"CORP\\alice")));
         },
         2},
    };
    for (const Case& c : cases) {
        // New lists for each case, so that entries of one case cannot decide the next.
        ServiceLists lists;
        c.arrange(lists);
        EXPECT_EQ(c.ask(lists), c.answer) << c.name;
    }
}

// The bottom case of the search: with no list to match, the answer is "not listed" rather than an
// error, and a path is not trusted.
TEST(FilteringListManager, WithNoListsEveryVerdictIsNotListedAndNothingIsTrusted)
{
    FilteringListManager manager;
    const ProcessInfo app = RunningProcess(7, L"C:\\Tools\\app.exe");
    EXPECT_EQ(manager.GetImageVerdict(app, nullptr), Verdict::NotListed);
    EXPECT_EQ(manager.GetExclusionVerdict(L"C:\\Tools\\app.exe"), Verdict::NotListed);
    EXPECT_EQ(manager.GetConnectionVerdict(Connection(L"h", L"10.0.0.7", L"D\\u")), Verdict::NotListed);
    EXPECT_FALSE(manager.IsTrustedPath(app));
}

TEST(FilteringListManager, SessionStartPushesPathStatusesAndExclusions)
{
    ServiceLists lists;
    // Only the miner runs. The white listed app.exe has no process here, so a push of its process
    // status would show up as an extra call below.
    lists.processes.AddProcess(RunningProcess(7, L"C:\\Tools\\miner.exe"));
    lists.whitePath->Update(nullptr, PathDocument({{"C:\\Tools\\app.exe", std::nullopt}}));
    lists.blackPath->Update(nullptr, PathDocument({{"C:\\Tools\\miner.exe", std::nullopt}}));
    lists.exclusions->Update(nullptr, PathDocument({{"C:\\Data", std::nullopt}}));
    // The hash and connection entries are there to show that a session start sends nothing for
    // them to the recorders checked below.
    lists.whiteHash->Update(nullptr, HashDocument({std::string(40, '1')}));
    lists.whiteConnection->Update(nullptr, ConnectionDocument({"h\\D\\u"}));
    // The updates above have already sent statuses and ended the miner. Clearing the records
    // leaves just what the session start does.
    lists.processMonitor.ClearCalls();
    lists.fileMonitor.ClearCalls();
    lists.suspender.ClearCalls();

    Morvane::Testing::ScopedLogCapture log;
    lists.manager.OnSessionStarted();
    EXPECT_EQ(lists.fileMonitor.Calls(), (std::vector<std::string>{"ExcludeFileChangeList C:\\Data\\*"}));
    // White comes before black, as in the manager, and each list goes out as one call even with a
    // single path.
    EXPECT_EQ(lists.processMonitor.Calls(),
              (std::vector<std::string>{"SetImageFileTrustStatusList C:\\Tools\\app.exe white listed ignore injections",
                                        "SetImageFileTrustStatusList C:\\Tools\\miner.exe black listed"}));
    // The process record is still in the collection, so the session start ends the black listed
    // process once more.
    EXPECT_EQ(lists.suspender.Calls(), (std::vector<std::string>{"Terminate 7"}));
    EXPECT_TRUE(log.Contains("Session started, setting trust status of paths in User White Path"));
    EXPECT_TRUE(log.Contains("Session started, setting trust status of paths in User Black Path"));
    EXPECT_TRUE(log.Contains("Session started, excluding monitoring of changes in User Exclusions"));
}

// Two lists changed on two threads while two more ask: each change's consequences ask the trust
// status checker, which asks the manager and so both lists again.
TEST(FilteringListManager, ListsChangedWhileOthersAskDoNotBlockEachOther)
{
    constexpr int rounds = 10000;
    // The real checker closes the circle: a change on a list asks the checker, which asks the
    // manager, which asks the lists. A list that held its lock while asking could block itself or
    // the other thread.
    ServiceLists lists(true);
    const ProcessInfo app = RunningProcess(7, L"C:\\Tools\\app.exe");
    lists.processes.AddProcess(app);
    Morvane::Testing::ScopedLogCapture log;  // keeps the lines off the console

    // Tells the asking threads when to stop. It is atomic because the main thread writes it while
    // they read it.
    std::atomic<bool> changing{true};
    std::atomic<int> answers{0};
    // Repeats a question for as long as the lists change and counts the answers, so that the test
    // can tell whether any question was asked at all.
    const auto ask = [&](const std::function<void()>& question) {
        while (changing.load()) {
            question();
            answers.fetch_add(1);
        }
    };
    std::thread white([&] {
        for (int round = 0; round < rounds; ++round) {
            // Each round adds and then removes the same path, so the white list ends empty
            // whatever the other threads do.
            lists.whitePath->AddItem(L"C:\\Tools\\app.exe", nullptr);
            lists.whitePath->RemoveItem(L"C:\\Tools\\app.exe");
        }
    });
    std::thread black([&] {
        // The document of the last round. An update is worked out from the previous and the
        // current document, so the pair has to follow on from round to round.
        std::shared_ptr<Cfg::PathFilteringList> previous;
        for (int round = 0; round < rounds; ++round) {
            // Even rounds list the path and odd ones list nothing. With 10000 rounds the last is
            // round 9999, which is odd, so the black list ends empty; an odd number of rounds
            // would break the check on its size.
            auto current = PathDocument(round % 2 == 0 ? std::vector<std::pair<std::string, std::optional<Cfg::FilterReason>>>{
                                                             {"C:\\Tools\\app.exe", std::nullopt}}
                                                       : std::vector<std::pair<std::string, std::optional<Cfg::FilterReason>>>{});
            lists.blackPath->Update(previous, current);
            previous = current;
        }
    });
    std::thread verdicts([&] { ask([&] { lists.manager.GetImageVerdict(app, nullptr); }); });
    std::thread statuses([&] { ask([&] { lists.trustStatusChecker->GetTrustStatus(app, true, true); }); });
    // The changing threads are joined first and the flag is cleared after that. Joining an asking
    // thread before the flag is cleared would wait forever.
    white.join();
    black.join();
    changing = false;
    verdicts.join();
    statuses.join();

    EXPECT_GT(answers.load(), 0);
    EXPECT_EQ(lists.whitePath->GetSize(), 0u);
    EXPECT_EQ(lists.blackPath->GetSize(), 0u) << "the last document was empty";
    // With both lists empty again, the verdict must not keep anything from the rounds before.
    EXPECT_EQ(lists.manager.GetImageVerdict(app, nullptr), Verdict::NotListed);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
