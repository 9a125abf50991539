/*
 * Owns everything that request code needs around the user lists and lets a test read the outcome
 * from the same objects. Each list is held with its document in a TestUserList, and Lists()
 * gathers the pairs for the code under test. One thumbprint links two sides: the constructor names
 * it as the maker's in the self-defence settings, and MarkMakerSigned puts it on a file. The
 * fixture must outlive the objects built over it.
 */
#pragma once

// Test support: the six user lists as recording runtime lists with fake document updaters, the
// session, the real process collection (so that the maker's signature is judged by thumbprint)
// and a file information provider that tells which images the maker signed.
//
//   UserListsFixture lists;
//   lists.MarkMakerSigned(L"C:\\Program Files\\Morvane\\agent.exe");
//   ListRequests requests{lists.Lists(), lists.session, lists.processes, lists.files};
//   EXPECT_EQ(lists.Paths(lists.blackPath), (std::vector<std::string>{"C:\\bad.exe"}));

#include "protocol/handler/UserLists.h"

#include "common/crypto/CryptoHash.h"
#include "common/time/testing/ManualClock.h"
#include "protection/processes/ProcessInfoCollection.h"
#include "protection/testing/RecordingSession.h"
#include "restoration/testing/RecordingFileInfoProvider.h"
#include "updates/testing/FakeXMLUpdater.h"
#include "updates/testing/RecordingFilteringList.h"

#include <memory>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protocol::Testing {

template <class Document>
struct TestUserList {
    TestUserList(FilteringListColour colour, FilteringListScope scope, std::string name)
        : list(colour, FilteringListKind::PathOrConnection, scope), document(std::move(name))
    {
        // Starts with an empty document instead of none, since Paths and Connections dereference
        // the configuration without a check.
        document.SetConfiguration(std::make_shared<Document>());
    }
    UserList<Document> Pair() { return {list, document}; }

    Tervalis::Testing::RecordingFilteringList list;
    Tervalis::Testing::FakeXMLUpdater<Document> document;
};

class UserListsFixture {
public:
    static constexpr const char* MakerThumbprint = "A9993E364706816ABA3E25717850C26C9CD0D89D";

    UserListsFixture()
    {
        auto selfDefense = std::make_shared<Protection::Cfg::SelfDefense>();
        selfDefense->Thumbprints.Morvane = {MakerThumbprint};
        // Null stands for "no earlier settings", as this is the first update the collection gets.
        processes.Update(nullptr, selfDefense);
    }

    // The values are matched by position and the four path lists share one type, so a swapped pair
    // would compile and feed the wrong list.
    UserLists Lists()
    {
        return {blackPath.Pair(),       whitePath.Pair(),       exclusions.Pair(),
                backupWhitePath.Pair(), blackConnection.Pair(), whiteConnection.Pair()};
    }

    // Stores the info under exactly the given path. The signature is marked verified and the
    // thumbprint converted from the same text that the settings hold.
    void MarkMakerSigned(const std::wstring& path)
    {
        FileInfo& info = files->byPath[path];
        info.Path = path;
        info.SignerVerified = true;
        info.Thumbprint = Common::HashFromHexString(MakerThumbprint);
    }

    // The document's paths (UTF-8, in order), and whether each was added by hand.
    static std::vector<std::string> Paths(TestUserList<Cfg::PathFilteringList>& list)
    {
        std::vector<std::string> paths;
        for (const Cfg::PathInfo& info : list.document.GetConfiguration()->PathInfos) {
            // The suffix lets one comparison check path and reason together: an entry added for
            // its MIME type reads "C:\\bad.exe (not manual)".
            paths.push_back(info.Path + (info.Reason == Cfg::FilterReason::MANUAL ? "" : " (not manual)"));
        }
        return paths;
    }
    // Returned by value, so the result stays as it was when the document is replaced later.
    static std::vector<std::string> Connections(TestUserList<Cfg::ConnectionFilteringList>& list)
    {
        return list.document.GetConfiguration()->Connection;
    }

    // Declared before processes, which is built over it.
    Common::Testing::ManualClock clock;
    Protection::ProcessInfoCollection processes{clock};
    std::shared_ptr<Tervalis::Testing::RecordingFileInfoProvider> files =
        std::make_shared<Tervalis::Testing::RecordingFileInfoProvider>();
    std::shared_ptr<Protection::Testing::RecordingSession> session =
        std::make_shared<Protection::Testing::RecordingSession>();
    TestUserList<Cfg::PathFilteringList> blackPath{FilteringListColour::Black, FilteringListScope::Image,
                                                   "User Black Path"};
    TestUserList<Cfg::PathFilteringList> whitePath{FilteringListColour::White, FilteringListScope::Image,
                                                   "User White Path"};
    // White like the white path list, but told apart by its Exclusion scope; the backup list below
    // shares both colour and scope with whitePath and differs in name.
    TestUserList<Cfg::PathFilteringList> exclusions{FilteringListColour::White, FilteringListScope::Exclusion,
                                                    "User Exclusions"};
    TestUserList<Cfg::PathFilteringList> backupWhitePath{FilteringListColour::White, FilteringListScope::Image,
                                                         "User Backup White Path"};
    TestUserList<Cfg::ConnectionFilteringList> blackConnection{FilteringListColour::Black,
                                                               FilteringListScope::Connection, "User Black Connection"};
    TestUserList<Cfg::ConnectionFilteringList> whiteConnection{FilteringListColour::White,
                                                               FilteringListScope::Connection, "User White Connection"};
};

}  // namespace Morvane::Dravik::Tervalis::Protocol::Testing
