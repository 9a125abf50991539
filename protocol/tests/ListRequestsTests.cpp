/*
 * Checks how list changes and queries act on two stores kept side by side: the runtime list and
 * the saved document. A change passes through the session check, then the checks of its items,
 * then one combined change of the runtime list, and a success ends in the document. The tests seed
 * or inspect the two stores separately, which shows which of them a rule consults and how each
 * compares spellings. A change that fails at some point must leave both as they were.
 */
#include "protocol/handler/ListRequests.h"

#include "UserListsFixture.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protocol;
using Strings = std::vector<std::string>;
using WideStrings = std::vector<std::wstring>;

namespace {

// Shared by the fixture setup and the case table, so that the path marked as signed and the path
// submitted are the same text.
const std::wstring MakerImage = L"C:\\Program Files\\Morvane\\agent.exe";

// The members depend on their order: `requests_` is built from parts of `fixture_`, so it has to
// be declared after it and is destroyed before it. The constructor body starts the session only
// once `requests_` exists, and a later test stops it again, so the handler has to look at the
// session state when a request arrives.
class ListRequestsTest : public ::testing::Test {
protected:
    ListRequestsTest()
    {
        fixture_.MarkMakerSigned(MakerImage);
        fixture_.session->StartSession();
    }

    Morvane::Testing::ScopedMachineRoot root_;
    Protocol::Testing::UserListsFixture fixture_;
    ListRequests requests_{fixture_.Lists(), fixture_.session, fixture_.processes, fixture_.files};
};

// Each case submits additions only, against lists that start empty. The cases with a good first
// path and a bad second one, such as C:\bad.exe followed by bad.exe, expect an empty document,
// which proves that the good one was not applied before the bad one was found. The path checks
// hold for the black and white lists; the exclusions and the backup list take network paths,
// wildcards and relative names as they come. The maker's signed image is refused on the black list
// alone.
TEST_F(ListRequestsTest, PathListChangesAreCheckedAsAWholeBeforeAnythingChanges)
{
    using Change = std::function<ListChangeResult(ListRequests&, WideStrings, WideStrings)>;
    // Each lambda hides its own request type behind one signature, so that the table can hold the
    // four kinds of change side by side.
    const Change black = [](ListRequests& r, WideStrings add, WideStrings remove) {
        return r.Handle(ChangeUserBlackPathListRequest{std::move(add), std::move(remove)}).Result();
    };
    const Change white = [](ListRequests& r, WideStrings add, WideStrings remove) {
        return r.Handle(ChangeUserWhitePathListRequest{std::move(add), std::move(remove)}).Result();
    };
    const Change exclusions = [](ListRequests& r, WideStrings add, WideStrings remove) {
        return r.Handle(ChangeExcludeListRequest{std::move(add), std::move(remove)}).Result();
    };
    const Change backup = [](ListRequests& r, WideStrings add, WideStrings remove) {
        return r.Handle(ChangeUserBackupWhitePathListRequest{std::move(add), std::move(remove)}).Result();
    };
    const struct {
        const char* name;
        Change change;
        // The stopped-session cases use paths that would otherwise be accepted, so the session is
        // the only possible ground for refusal.
        bool sessionStarted;
        WideStrings additions;
        ListChangeResult result;
        Strings black, white, exclusions, backup;  // the documents afterwards
    } cases[] = {
        {"black, session stopped", black, false, {L"C:\\bad.exe"}, ListChangeResult::SessionNotStarted, {}, {}, {}, {}},
        {"black", black, true, {L"C:\\bad.exe", L"D:\\worse.exe"}, ListChangeResult::Success,
         {"C:\\bad.exe", "D:\\worse.exe"}, {}, {}, {}},
        {"second addition a network path", black, true, {L"C:\\bad.exe", L"\\\\server\\share\\bad.exe"},
         ListChangeResult::NetworkPath, {}, {}, {}, {}},
        {"no drive", black, true, {L"C:\\bad.exe", L"bad.exe"}, ListChangeResult::InvalidPath, {}, {}, {}, {}},
        {"wildcard", white, true, {L"C:\\Tools\\*.exe"}, ListChangeResult::InvalidPath, {}, {}, {}, {}},
        {"drive alone", white, true, {L"C:"}, ListChangeResult::Success, {}, {"C:"}, {}, {}},
        {"maker's image on the black list", black, true, {MakerImage}, ListChangeResult::MakerSignedImage, {}, {}, {}, {}},
        {"maker's image on the white list", white, true, {MakerImage}, ListChangeResult::Success, {},
         {"C:\\Program Files\\Morvane\\agent.exe"}, {}, {}},
        {"exclusions unchecked", exclusions, true, {L"\\\\server\\share", L"x?"}, ListChangeResult::Success, {}, {},
         {"\\\\server\\share", "x?"}, {}},
        {"exclusions, session stopped", exclusions, false, {L"C:\\x"}, ListChangeResult::SessionNotStarted, {}, {}, {}, {}},
        {"backup white list unchecked", backup, true, {L"relative", MakerImage}, ListChangeResult::Success, {}, {}, {},
         {"relative", "C:\\Program Files\\Morvane\\agent.exe"}},
        {"backup, session stopped", backup, false, {L"C:\\x"}, ListChangeResult::SessionNotStarted, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        // A fresh fixture per case keeps the publication counts below meaningful, since they add
        // up from the start of the fixture.
        Protocol::Testing::UserListsFixture fixture;
        fixture.MarkMakerSigned(MakerImage);
        if (c.sessionStarted) {
            fixture.session->StartSession();
        }
        ListRequests requests{fixture.Lists(), fixture.session, fixture.processes, fixture.files};
        EXPECT_EQ(c.change(requests, c.additions, {}), c.result) << c.name;
        EXPECT_EQ(fixture.Paths(fixture.blackPath), c.black) << c.name;
        EXPECT_EQ(fixture.Paths(fixture.whitePath), c.white) << c.name;
        EXPECT_EQ(fixture.Paths(fixture.exclusions), c.exclusions) << c.name;
        EXPECT_EQ(fixture.Paths(fixture.backupWhitePath), c.backup) << c.name;
        // Counts publications over the four documents together: four from the setup, plus one for
        // a success, makes 5. A refused change must stay at 4, so even saving an unchanged
        // document would fail the test.
        const bool published = c.result == ListChangeResult::Success;
        const std::size_t publications = fixture.blackPath.document.SetCalls() + fixture.whitePath.document.SetCalls() +
                                         fixture.exclusions.document.SetCalls() +
                                         fixture.backupWhitePath.document.SetCalls();
        EXPECT_EQ(publications, published ? 5u : 4u) << c.name << ": one publication besides the four initial ones";
    }
}

TEST_F(ListRequestsTest, AnItemOfTheOppositeListInAnyCaseIsRefused)
{
    // Only the runtime list is seeded and the document stays empty, so the refusal shows that the
    // opposite list is looked up at runtime and not in what was saved.
    fixture_.blackPath.list.items = {L"C:\\Tools\\App.exe"};
    EXPECT_EQ(requests_.Handle(ChangeUserWhitePathListRequest{{L"c:\\tools\\app.EXE"}, {}}).Result(),
              ListChangeResult::InOppositeList);
    EXPECT_EQ(fixture_.Paths(fixture_.whitePath), Strings{});

    fixture_.whiteConnection.list.items = {L"HOST\\Domain\\User"};
    // The clash is in the second addition; the first one is acceptable, yet the document must stay
    // empty because the request is refused as a whole.
    EXPECT_EQ(requests_.Handle(ChangeUserBlackConnectionListRequest{{L"other\\a\\b", L"host\\domain\\user"}, {}}).Result(),
              ListChangeResult::InOppositeList);
    EXPECT_EQ(fixture_.Connections(fixture_.blackConnection), Strings{});
}

TEST_F(ListRequestsTest, APathAddedTwiceInAnotherCaseKeepsOneDocumentEntryAndRemovalIgnoresCase)
{
    // The runtime list here takes both spellings; the document compares without regard to case.
    EXPECT_EQ(requests_.Handle(ChangeUserWhitePathListRequest{{L"C:\\Tools\\a.exe"}, {}}).Result(),
              ListChangeResult::Success);
    EXPECT_EQ(requests_.Handle(ChangeUserWhitePathListRequest{{L"c:\\TOOLS\\A.exe"}, {}}).Result(),
              ListChangeResult::Success);
    // The second spelling matched the first without regard to case, so the entry keeps the
    // spelling that came first.
    EXPECT_EQ(fixture_.Paths(fixture_.whitePath), Strings{"C:\\Tools\\a.exe"});

    EXPECT_EQ(requests_.Handle(ChangeUserWhitePathListRequest{{}, {L"c:\\TOOLS\\A.exe"}}).Result(),
              ListChangeResult::Success);
    EXPECT_EQ(fixture_.Paths(fixture_.whitePath), Strings{});
    // Here the two stores part: the runtime list of the fixture compares exactly, so removing
    // c:\TOOLS\A.exe takes out that spelling and leaves C:\Tools\a.exe, while the document drops
    // its single entry.
    EXPECT_EQ(fixture_.whitePath.list.items, (std::set<std::wstring>{L"C:\\Tools\\a.exe"}));
}

// Removals win over additions in the same request: adding a and b while removing a leaves b.
TEST_F(ListRequestsTest, AnItemBothAddedAndRemovedEndsRemoved)
{
    EXPECT_EQ(requests_.Handle(ChangeUserBlackPathListRequest{{L"C:\\a.exe", L"C:\\b.exe"}, {L"C:\\a.exe"}}).Result(),
              ListChangeResult::Success);
    EXPECT_EQ(fixture_.Paths(fixture_.blackPath), Strings{"C:\\b.exe"});
    // The runtime list gets additions and removals in one call, additions first. Splitting it into
    // separate calls would lose the chance to accept or refuse the request as a unit.
    EXPECT_EQ(fixture_.blackPath.list.Calls(),
              (Strings{"GetItemsWithReason", "ChangeItems +C:\\a.exe,+C:\\b.exe,-C:\\a.exe"}));
}

// Connections differ from paths here: host and HOST are two document entries, and a removal takes
// only the one spelled exactly alike. The check against the opposite list still ignores case.
TEST_F(ListRequestsTest, ConnectionListsCompareWholeTextsInTheDocument)
{
    EXPECT_EQ(requests_.Handle(ChangeUserWhiteConnectionListRequest{{L"host\\dom\\user", L"HOST\\dom\\user"}, {}}).Result(),
              ListChangeResult::Success);
    EXPECT_EQ(fixture_.Connections(fixture_.whiteConnection), (Strings{"host\\dom\\user", "HOST\\dom\\user"}));
    EXPECT_EQ(requests_.Handle(ChangeUserWhiteConnectionListRequest{{}, {L"HOST\\dom\\user"}}).Result(),
              ListChangeResult::Success);
    EXPECT_EQ(fixture_.Connections(fixture_.whiteConnection), Strings{"host\\dom\\user"});

    fixture_.session->StopSession();
    EXPECT_EQ(requests_.Handle(ChangeUserWhiteConnectionListRequest{{L"a\\b"}, {}}).Result(),
              ListChangeResult::SessionNotStarted);
}

TEST_F(ListRequestsTest, AnItemTheRuntimeListAlreadyHoldsIsSkippedAndTheRestApplied)
{
    fixture_.blackPath.list.items = {L"C:\\a.exe"};  // the runtime list already holds it: AddItem answers false
    EXPECT_EQ(requests_.Handle(ChangeUserBlackPathListRequest{{L"C:\\a.exe", L"C:\\b.exe"}, {}}).Result(),
              ListChangeResult::Success);
    // Only what the runtime list newly took is written. The seeded a.exe was never in this
    // document and does not get there through the skipped addition, so b.exe stands alone.
    EXPECT_EQ(fixture_.Paths(fixture_.blackPath), Strings{"C:\\b.exe"});
}

// A list change that the runtime list refuses in part, or whose document cannot be saved, is
// answered as failed and leaves the runtime list and the document as they were.
TEST_F(ListRequestsTest, ARefusedItemOrAFailedSaveChangesNothing)
{
    // Gives the runtime list and the document the same single item, so that both have a known
    // state to be compared with afterwards. It is generic because the path and connection
    // documents have different types.
    const auto seed = [](auto& list, const std::wstring& item, auto document) {
        list.list.items = {item};
        list.document.SetConfiguration(document);
    };
    auto paths = std::make_shared<Cfg::PathFilteringList>();
    paths->PathInfos.push_back(Cfg::PathInfo{"C:\\kept.exe", Cfg::FilterReason::MANUAL});
    auto connections = std::make_shared<Cfg::ConnectionFilteringList>();
    connections->Connection.push_back("h\\d\\kept");
    // In the first round the runtime list refuses one item; in the second it refuses none, and
    // only the save fails. Both must end in the same answer and the same untouched stores.
    for (const bool refusal : {true, false}) {
        SCOPED_TRACE(refusal ? "refused item" : "failed save");
        Protocol::Testing::UserListsFixture fixture;
        fixture.session->StartSession();
        ListRequests requests{fixture.Lists(), fixture.session, fixture.processes, fixture.files};
        seed(fixture.whitePath, L"C:\\kept.exe", paths);
        seed(fixture.whiteConnection, L"h\\d\\kept", connections);
        if (refusal) {
            fixture.whitePath.list.refused = {L"C:\\refused.exe"};
            fixture.whiteConnection.list.refused = {L"h\\d\\refused"};
        } else {
            // Set after the seeding, because the seeding itself goes through SetConfiguration.
            fixture.whitePath.document.SetSetConfigurationResult(false);
            fixture.whiteConnection.document.SetSetConfigurationResult(false);
        }
        // The request mixes a good addition, a refusable one and a removal, so a half-applied
        // change would show either as new.exe being present or as kept.exe being gone.
        EXPECT_EQ(requests.Handle(ChangeUserWhitePathListRequest{{L"C:\\new.exe", L"C:\\refused.exe"}, {L"C:\\kept.exe"}})
                      .Result(),
                  ListChangeResult::NotApplied);
        EXPECT_EQ(fixture.whitePath.list.items, (std::set<std::wstring>{L"C:\\kept.exe"}));
        EXPECT_EQ(fixture.Paths(fixture.whitePath), Strings{"C:\\kept.exe"});
        EXPECT_EQ(requests.Handle(ChangeUserWhiteConnectionListRequest{{L"h\\d\\new", L"h\\d\\refused"}, {L"h\\d\\kept"}})
                      .Result(),
                  ListChangeResult::NotApplied);
        EXPECT_EQ(fixture.whiteConnection.list.items, (std::set<std::wstring>{L"h\\d\\kept"}));
        EXPECT_EQ(fixture.Connections(fixture.whiteConnection), Strings{"h\\d\\kept"});
    }
}

// Only the runtime lists are seeded, so the answers cannot come from the documents.
TEST_F(ListRequestsTest, QueriesGiveTheRuntimeListsItems)
{
    fixture_.exclusions.list.items = {L"C:\\a", L"C:\\b"};
    fixture_.blackConnection.list.items = {L"h\\u"};
    const GetUserPathListResponse paths = requests_.Handle(GetExcludeListRequest{});
    // Each path is paired with an empty optional here: the handler passes on the items without
    // filling in that second value.
    EXPECT_EQ(paths.Items(), (std::vector<PathListItem>{{L"C:\\a", std::nullopt}, {L"C:\\b", std::nullopt}}));
    // The exclusions are folder masks, which name no file to look up; the other path lists hold images.
    EXPECT_EQ(paths.Kind(), PathListItems::Masks);
    EXPECT_EQ(requests_.Handle(GetUserBlackConnectionListRequest{}).Items(), WideStrings{L"h\\u"});
    EXPECT_TRUE(requests_.Handle(GetUserWhitePathListRequest{}).Items().empty());
    // Iterating over a braced list works because the three queries answer with one common response
    // type.
    for (const auto& images : {requests_.Handle(GetUserWhitePathListRequest{}),
                               requests_.Handle(GetUserBlackPathListRequest{}),
                               requests_.Handle(GetUserBackupWhitePathListRequest{})}) {
        EXPECT_EQ(images.Kind(), PathListItems::Images);
    }
    // A query costs a single read of the runtime list and makes no change to it.
    EXPECT_EQ(fixture_.exclusions.list.Calls(), Strings{"GetItemsWithReason"});
}

}  // namespace
