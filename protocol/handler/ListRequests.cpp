/*
 * Answers requests that change or query the user's path and connection lists. A change first needs
 * a started session, then passes the checks of its kind of list, and only then reaches the shared
 * apply functions, which hand additions and removals over together. The black and white lists of a
 * kind are each other's opposite, and an addition already present in the opposite list is refused.
 * Queries read the runtime lists directly and need no session.
 */
#include "protocol/handler/ListRequests.h"

#include "protocol/handler/PathChecks.h"

#include "platform/text/CaseFolding.h"
#include "contracts/restoration/paths/PathKinds.h"

#include <iterator>
#include <unordered_set>

namespace Morvane::Dravik::Tervalis::Protocol {
namespace {

using NoCaseSet = std::unordered_set<std::wstring, Platform::Text::NoCaseHash, Platform::Text::NoCaseEqual>;

// Copies the list into a set that ignores case, so each addition is looked up by hash instead of
// by a scan. Entries that differ only in case become one.
NoCaseSet ItemsOf(FilteringListInterface& list)
{
    std::vector<std::wstring> items = list.GetItems();
    return {std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())};
}

std::vector<std::wstring> Items(const ForwardRange<std::wstring>& items)
{
    return {items.begin(), items.end()};
}

}  // namespace

ListChangeResult ApplyPathListChanges(const ChangeUserPathListRequest& request, const UserPathList& list)
{
    // Both ranges are copied into vectors and passed in a single call, so the additions and
    // removals succeed or fail as one change.
    return ChangePathItems(Items(request.Additions()), Items(request.Removals()), Cfg::FilterReason::MANUAL, list)
               ? ListChangeResult::Success
               : ListChangeResult::NotApplied;
}

ListChangeResult ApplyConnectionListChanges(const ChangeUserPathListRequest& request, const UserConnectionList& list)
{
    return ChangeConnectionItems(Items(request.Additions()), Items(request.Removals()), list)
               ? ListChangeResult::Success
               : ListChangeResult::NotApplied;
}

// The process collection is kept as a plain reference and must outlive this object, while the
// session and the file information provider are kept alive by shared ownership.
ListRequests::ListRequests(UserLists lists, std::shared_ptr<Protection::SessionInterface> session,
                           Protection::ProcessInfoCollectionInterface& processes,
                           std::shared_ptr<FileInfoProviderInterface> files)
    : lists_(lists), session_(std::move(session)), processes_(processes), files_(std::move(files))
{
}

bool ListRequests::CanBeBlackListed(const std::wstring& path)
{
    // The signature decision belongs to the process collection; this only supplies the version
    // information read from the file at the path.
    return !processes_.IsMorvaneSigned(files_->ReadVersionInfo(path, nullptr));
}

ChangeUserPathListResponse ListRequests::ChangePathList(const ChangeUserPathListRequest& request,
                                                        const UserPathList& list, FilteringListInterface& opposite)
{
    if (!session_->IsSessionStarted()) {
        return ChangeUserPathListResponse{ListChangeResult::SessionNotStarted};
    }
    // Taken once for the whole request. It stays accurate up to the apply step because list
    // changes run one at a time on the list queue.
    const NoCaseSet oppositeItems = ItemsOf(opposite);
    const bool black = list.list.GetColour() == FilteringListColour::Black;
    for (const std::wstring& path : request.Additions()) {
        // Must come before the validity test: a network path has no drive letter and would
        // otherwise be reported as InvalidPath.
        if (IsNetworkPath(path)) {
            return ChangeUserPathListResponse{ListChangeResult::NetworkPath};
        }
        if (IsInvalidPath(path)) {
            return ChangeUserPathListResponse{ListChangeResult::InvalidPath};
        }
        // The colour is tested first, so a white-list change never reads version information from
        // the file.
        if (black && !CanBeBlackListed(path)) {
            return ChangeUserPathListResponse{ListChangeResult::MakerSignedImage};
        }
        // Case is ignored here: C:\Tools\A.exe is refused when the opposite list holds
        // c:\tools\a.exe. Moving an entry between the lists therefore takes two requests, the
        // removal from the old list first.
        if (oppositeItems.contains(path)) {
            return ChangeUserPathListResponse{ListChangeResult::InOppositeList};
        }
    }
    return ChangeUserPathListResponse{ApplyPathListChanges(request, list)};
}

// Only the session is checked. Exclusions are returned to clients as masks, and the wildcards *
// and ? in a mask would fail the validity test that the black and white path lists use.
ChangeUserPathListResponse ListRequests::ChangeUncheckedPathList(const ChangeUserPathListRequest& request,
                                                                 const UserPathList& list)
{
    if (!session_->IsSessionStarted()) {
        return ChangeUserPathListResponse{ListChangeResult::SessionNotStarted};
    }
    return ChangeUserPathListResponse{ApplyPathListChanges(request, list)};
}

ChangeUserConnectionListResponse ListRequests::ChangeConnectionList(const ChangeUserPathListRequest& request,
                                                                    const UserConnectionList& list,
                                                                    FilteringListInterface& opposite)
{
    if (!session_->IsSessionStarted()) {
        return ChangeUserConnectionListResponse{ListChangeResult::SessionNotStarted};
    }
    // Connection identities are not file paths, so the path and signature checks are left out and
    // only the conflict with the opposite list remains.
    const NoCaseSet oppositeItems = ItemsOf(opposite);
    for (const std::wstring& identity : request.Additions()) {
        if (oppositeItems.contains(identity)) {
            return ChangeUserConnectionListResponse{ListChangeResult::InOppositeList};
        }
    }
    return ChangeUserConnectionListResponse{ApplyConnectionListChanges(request, list)};
}

ChangeUserConnectionListResponse ListRequests::Handle(const ChangeUserBlackConnectionListRequest& request)
{
    // The second list is the one searched for conflicts; passing the same list twice would refuse
    // every addition that is already present.
    return ChangeConnectionList(request, lists_.blackConnection, lists_.whiteConnection.list);
}

ChangeUserConnectionListResponse ListRequests::Handle(const ChangeUserWhiteConnectionListRequest& request)
{
    return ChangeConnectionList(request, lists_.whiteConnection, lists_.blackConnection.list);
}

ChangeUserPathListResponse ListRequests::Handle(const ChangeUserBackupWhitePathListRequest& request)
{
    return ChangeUncheckedPathList(request, lists_.backupWhitePath);
}

ChangeUserPathListResponse ListRequests::Handle(const ChangeExcludeListRequest& request)
{
    return ChangeUncheckedPathList(request, lists_.exclusions);
}

ChangeUserPathListResponse ListRequests::Handle(const ChangeUserBlackPathListRequest& request)
{
    return ChangePathList(request, lists_.blackPath, lists_.whitePath.list);
}

ChangeUserPathListResponse ListRequests::Handle(const ChangeUserWhitePathListRequest& request)
{
    return ChangePathList(request, lists_.whitePath, lists_.blackPath.list);
}

GetUserConnectionListResponse ListRequests::Handle(const GetUserBlackConnectionListRequest&)
{
    return GetUserConnectionListResponse{lists_.blackConnection.list.GetItems()};
}

GetUserConnectionListResponse ListRequests::Handle(const GetUserWhiteConnectionListRequest&)
{
    return GetUserConnectionListResponse{lists_.whiteConnection.list.GetItems()};
}

GetUserPathListResponse ListRequests::Handle(const GetUserBackupWhitePathListRequest&)
{
    return GetUserPathListResponse{lists_.backupWhitePath.list.GetItemsWithReason()};
}

GetUserPathListResponse ListRequests::Handle(const GetExcludeListRequest&)
{
    // The extra argument marks these items as masks; the other path lists leave it at its default.
    return GetUserPathListResponse{lists_.exclusions.list.GetItemsWithReason(), PathListItems::Masks};
}

GetUserPathListResponse ListRequests::Handle(const GetUserBlackPathListRequest&)
{
    return GetUserPathListResponse{lists_.blackPath.list.GetItemsWithReason()};
}

GetUserPathListResponse ListRequests::Handle(const GetUserWhitePathListRequest&)
{
    return GetUserPathListResponse{lists_.whitePath.list.GetItemsWithReason()};
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
