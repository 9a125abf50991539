// The list manager's verdicts over lists that answer as the test says.

#include <gtest/gtest.h>

#include "updates/filtering/FilteringListManager.h"
#include "updates/testing/RecordingFilteringList.h"

#include <boost/optional/optional_io.hpp>

namespace Morvane::Dravik::Tervalis {
namespace {

using Protection::MonitoredReason;
using Testing::RecordingFilteringList;

// Checks which lists the manager asks, in which order, and where it stops, by reading back the
// calls that recording lists keep. The fixture hands lists over to the manager and keeps
// references, through which a test sets the answers and reads the calls. Insertion order decides:
// a verdict comes from the first list of the fitting scope that matches. A session start goes over
// the lists in two passes and also reaches a list that takes no part in verdicts.
ProcessInfo Process(std::wstring imagePath)
{
    ProcessInfo process;
    process.imagePath = std::move(imagePath);
    process.running = true;
    return process;
}

class FilteringListManagerTest : public ::testing::Test {
protected:
    // The returned reference stays good as long as the manager keeps the list: moving the
    // unique_ptr hands over ownership but leaves the object where it is.
    RecordingFilteringList& Add(FilteringListColour colour, FilteringListKind kind, FilteringListScope scope)
    {
        auto list = std::make_unique<RecordingFilteringList>(colour, kind, scope);
        RecordingFilteringList& added = *list;
        manager.AddList(std::move(list));
        return added;
    }

    FilteringListManager manager;
};

TEST_F(FilteringListManagerTest, AsksOnlyListsOfTheQuestionsScopeInOrderAndStopsAtTheFirstMatch)
{
    auto& exclusions = Add(FilteringListColour::White, FilteringListKind::PathOrConnection, FilteringListScope::Exclusion);
    auto& signature = Add(FilteringListColour::White, FilteringListKind::Hash, FilteringListScope::Image);
    auto& blackHash = Add(FilteringListColour::Black, FilteringListKind::Hash, FilteringListScope::Image);
    auto& blackConnection =
        Add(FilteringListColour::Black, FilteringListKind::PathOrConnection, FilteringListScope::Connection);
    auto& whiteConnection =
        Add(FilteringListColour::White, FilteringListKind::PathOrConnection, FilteringListScope::Connection);
    // The signature list gets a reason but no images, so it answers "not listed" and still fills
    // in the reason.
    signature.reason = MonitoredReason::ProcessExplicitlyMonitored;
    blackHash.images = {L"C:\\bad.exe"};
    exclusions.paths = {L"C:\\Data\\a.txt"};
    whiteConnection.connections = {7};

    boost::optional<MonitoredReason> reason;
    // The signature list is asked first and does not match, then the black hash list does. The
    // exclusions come earlier in the manager but have another scope, so this question passes them
    // by.
    EXPECT_EQ(manager.GetImageVerdict(Process(L"C:\\bad.exe"), &reason), FilteringListVerdict::BlackListed);
    EXPECT_EQ(reason, MonitoredReason::ProcessExplicitlyMonitored) << "filled by a list that did not match";
    EXPECT_EQ(manager.GetExclusionVerdict(L"C:\\Data\\a.txt"), FilteringListVerdict::WhiteListed);
    ConnectionInfo connection;
    connection.connectionId = 7;
    EXPECT_EQ(manager.GetConnectionVerdict(connection), FilteringListVerdict::WhiteListed);
    // The image is on the black hash list only. The question goes to the exclusions, the one path
    // list here that is not for connections, and finds nothing.
    EXPECT_FALSE(manager.IsTrustedPath(Process(L"C:\\bad.exe"))) << "hash lists are no path lists";

    // The first entry comes from the exclusion verdict and the second from IsTrustedPath; the
    // image verdict left no trace here.
    EXPECT_EQ(exclusions.Calls(), (std::vector<std::string>{"Find C:\\Data\\a.txt", "Contains C:\\bad.exe"}));
    EXPECT_EQ(signature.Calls(), (std::vector<std::string>{"Contains C:\\bad.exe"}));
    EXPECT_EQ(blackHash.Calls(), (std::vector<std::string>{"Contains C:\\bad.exe"}));
    // The black list was added first and does not hold connection 7, so the question went on to
    // the white one.
    EXPECT_EQ(blackConnection.Calls(), (std::vector<std::string>{"ContainsConnection 7"}));
    EXPECT_EQ(whiteConnection.Calls(), (std::vector<std::string>{"ContainsConnection 7"}));

    manager.OnSessionStarted();
    for (auto* list : {&exclusions, &signature, &blackHash, &blackConnection, &whiteConnection}) {
        EXPECT_EQ(list->Calls().back(), "OnSessionStarted");
    }
}

// A session start has every list, those that only follow the session too, withdraw what it owes
// before any list pushes what it holds: an image that one list owes the driver may be another's
// to set, and the driver takes the lists in the order they are sent.
TEST_F(FilteringListManagerTest, ASessionStartWithdrawsWhatEveryListOwesBeforeAnyListPushes)
{
    struct Ordered : RecordingFilteringList {
        Ordered(std::string name, std::vector<std::string>& log)
            : RecordingFilteringList(FilteringListColour::White, FilteringListKind::PathOrConnection,
                                     FilteringListScope::Image),
              name_(std::move(name)),
              log_(log)
        {
        }
        void WithdrawOwed() override { log_.push_back("WithdrawOwed " + name_); }
        void OnSessionStarted() override { log_.push_back("OnSessionStarted " + name_); }
        std::string name_;
        // The lists share one log, since separate logs could not show the order of calls across
        // lists.
        std::vector<std::string>& log_;
    };
    std::vector<std::string> log;
    manager.AddList(std::make_unique<Ordered>("white", log));
    manager.AddList(std::make_unique<Ordered>("black", log));
    // The test owns this list. It is passed by reference to follow the session, whereas AddList
    // takes ownership.
    Ordered backup("backup", log);
    manager.FollowSession(backup);

    manager.OnSessionStarted();
    // Within each pass the added lists come in insertion order and the follower comes last.
    EXPECT_EQ(log, (std::vector<std::string>{"WithdrawOwed white", "WithdrawOwed black", "WithdrawOwed backup",
                                             "OnSessionStarted white", "OnSessionStarted black",
                                             "OnSessionStarted backup"}));
    // The question goes to the two added lists; the follower's own record must stay empty, as
    // checked next.
    EXPECT_EQ(manager.GetImageVerdict(Process(L"C:\\x.exe"), nullptr), FilteringListVerdict::NotListed);
    EXPECT_TRUE(backup.Calls().empty()) << "no verdict asks a list that only follows the session";
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
