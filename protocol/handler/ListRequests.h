#pragma once

// The request handler's operations on the six user lists: their changes with the checks each
// list asks for, and their queries; and the checks that the policy's list replacement shares.
//
//   ListRequests lists{userLists, session, processes, files};
//   lists.Handle(ChangeUserBlackPathListRequest{{L"C:\\bad.exe"}, {}});   // Success, or why not
//   lists.Handle(GetUserBlackPathListRequest{});                          // the items with reasons
//
// Threads: every operation runs on the management server's list queue (it puts list changes,
// list queries and policies there, never on the service executor), so list changes never
// overlap. The runtime
// lists, updaters, session, process collection and file information provider are borrowed or
// shared, and guard their own state.

#include "protocol/handler/UserLists.h"
#include "protocol/types/Requests.h"
#include "protocol/types/Responses.h"

#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/session/SessionInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"

#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis::Protocol {

class ListRequests {
public:
    ListRequests(UserLists lists, std::shared_ptr<Protection::SessionInterface> session,
                 Protection::ProcessInfoCollectionInterface& processes,
                 std::shared_ptr<FileInfoProviderInterface> files);

    ChangeUserConnectionListResponse Handle(const ChangeUserBlackConnectionListRequest& request);
    ChangeUserConnectionListResponse Handle(const ChangeUserWhiteConnectionListRequest& request);
    ChangeUserPathListResponse Handle(const ChangeUserBackupWhitePathListRequest& request);
    ChangeUserPathListResponse Handle(const ChangeExcludeListRequest& request);
    ChangeUserPathListResponse Handle(const ChangeUserBlackPathListRequest& request);
    ChangeUserPathListResponse Handle(const ChangeUserWhitePathListRequest& request);
    GetUserConnectionListResponse Handle(const GetUserBlackConnectionListRequest& request);
    GetUserConnectionListResponse Handle(const GetUserWhiteConnectionListRequest& request);
    GetUserPathListResponse Handle(const GetUserBackupWhitePathListRequest& request);
    GetUserPathListResponse Handle(const GetExcludeListRequest& request);
    GetUserPathListResponse Handle(const GetUserBlackPathListRequest& request);
    GetUserPathListResponse Handle(const GetUserWhitePathListRequest& request);

    // False when the maker signed the image at the path: the user may not black-list it.
    bool CanBeBlackListed(const std::wstring& path);

    const UserLists& Lists() const { return lists_; }

private:
    ChangeUserPathListResponse ChangePathList(const ChangeUserPathListRequest& request, const UserPathList& list,
                                              FilteringListInterface& opposite);
    ChangeUserPathListResponse ChangeUncheckedPathList(const ChangeUserPathListRequest& request,
                                                       const UserPathList& list);
    ChangeUserConnectionListResponse ChangeConnectionList(const ChangeUserPathListRequest& request,
                                                          const UserConnectionList& list,
                                                          FilteringListInterface& opposite);

    UserLists lists_;
    std::shared_ptr<Protection::SessionInterface> session_;
    Protection::ProcessInfoCollectionInterface& processes_;
    std::shared_ptr<FileInfoProviderInterface> files_;
};

// Each addition with the reason MANUAL, then each removal, then the document published (an item
// both added and removed ends removed): Success, or NotApplied with everything as it was when the
// list refused an item or the document could not be saved (ChangePathItems).
ListChangeResult ApplyPathListChanges(const ChangeUserPathListRequest& request, const UserPathList& list);
ListChangeResult ApplyConnectionListChanges(const ChangeUserPathListRequest& request, const UserConnectionList& list);

}  // namespace Morvane::Dravik::Tervalis::Protocol
