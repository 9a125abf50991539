#pragma once

// The six user lists that the management interface reads and changes: for each, the runtime
// list that the protection code consults (and that pushes its rules to the driver) and the
// updater of the list document that keeps it in its file.
//
//   UserLists lists{{blackPath, blackPathDocument}, {whitePath, whitePathDocument}, ...};
//   AddPathItem(L"C:\\Tools\\a.exe", Cfg::FilterReason::MANUAL, lists.whitePath);
//   PublishAgain(lists.whitePath);
//
// The list documents are changed in place and then published again: only the service executor
// changes them (the management server runs every list change and policy there), so no reader
// sees a document while it changes.

#include "config/types/FilteringList.h"
#include "contracts/updates/XMLUpdaterInterface.h"
#include "contracts/updates/filtering/FilteringListInterface.h"

#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protocol {

template <class Document>
struct UserList {
    FilteringListInterface& list;
    XMLUpdaterInterface<Document>& document;
};

using UserPathList = UserList<Cfg::PathFilteringList>;
using UserConnectionList = UserList<Cfg::ConnectionFilteringList>;

// In the order the handler is given them.
struct UserLists {
    UserPathList blackPath;          // "User Black Path"
    UserPathList whitePath;          // "User White Path"
    UserPathList exclusions;         // "User Exclusions"
    UserPathList backupWhitePath;    // "User Backup White Path"
    UserConnectionList blackConnection;  // "User Black Connection"
    UserConnectionList whiteConnection;  // "User White Connection"
};

// Adds the path to the runtime list; when the list took it, the document gets a PathInfo for it
// unless one names the same path in any letter case.
void AddPathItem(const std::wstring& path, std::optional<Cfg::FilterReason> reason, const UserPathList& list);
// Removes the path from the runtime list; when it was there, the document loses its first
// PathInfo of the same path in any letter case.
void RemovePathItem(const std::wstring& path, const UserPathList& list);
// The same for connection identities, compared as exact texts in the document.
void AddConnectionItem(const std::wstring& identity, const UserConnectionList& list);
void RemoveConnectionItem(const std::wstring& identity, const UserConnectionList& list);
// One change of a user list, all or nothing: each addition (paths with the reason), then each
// removal, on the runtime list and on a copy of the document, which is then published (an item
// both added and removed ends removed). When the runtime list refuses an addition (it does not
// hold the item afterwards) or the document cannot be saved, the runtime list is put back, the
// previous document is published again, and the answer is false with an error logged.
bool ChangePathItems(const std::vector<std::wstring>& additions, const std::vector<std::wstring>& removals,
                     std::optional<Cfg::FilterReason> reason, const UserPathList& list);
bool ChangeConnectionItems(const std::vector<std::wstring>& additions, const std::vector<std::wstring>& removals,
                           const UserConnectionList& list);
// Empties the runtime list and the document's items (not published).
void ClearUserList(const UserPathList& list);
void ClearUserList(const UserConnectionList& list);

// Hands the updater its own current document again, so that subscribers see the change and it
// is written; nothing without a document.
template <class Document>
void PublishAgain(const UserList<Document>& list)
{
    if (auto current = list.document.GetConfiguration()) {
        list.document.SetConfiguration(std::move(current));
    }
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
