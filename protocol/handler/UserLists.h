#pragma once

// The six user lists that the management interface reads and changes: for each, the runtime
// list that the protection code consults (and that pushes its rules to the driver) and the
// updater of the list document that keeps it in its file.
//
//   UserLists lists{{blackPath, blackPathDocument}, {whitePath, whitePathDocument}, ...};
//   ChangePathItems({L"C:\\Tools\\a.exe"}, {}, Cfg::FilterReason::MANUAL, lists.whitePath);
//
// A change works on a copy of the list document and publishes the copy, never the published
// document changed in place; only the management server's list queue changes the lists (it runs
// every list change and policy there).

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

// One change of a user list, all or nothing: each addition (paths with the reason), then each
// removal, as one change of the runtime list (FilteringListInterface::ChangeItems) and on a copy
// of the document, which is then published (an item both added and removed ends removed). It
// costs about the number of items given plus the number stored, however many of each. When the runtime list refuses an addition (it does not
// hold the item afterwards) or the document cannot be saved, the runtime list is put back, the
// previous document is published again, and the answer is false with an error logged.
bool ChangePathItems(const std::vector<std::wstring>& additions, const std::vector<std::wstring>& removals,
                     std::optional<Cfg::FilterReason> reason, const UserPathList& list);
bool ChangeConnectionItems(const std::vector<std::wstring>& additions, const std::vector<std::wstring>& removals,
                           const UserConnectionList& list);
// Replaces every item, all or nothing: the runtime list is emptied and takes the items in order
// as one change (paths with the reason; an item it refuses is skipped), a copy of the document holds what the
// runtime list took and is then published. When the document cannot be saved, the runtime list
// gets its items back, the previous document is published again, and the answer is false with
// an error logged.
bool ReplacePathItems(const std::vector<std::wstring>& paths, std::optional<Cfg::FilterReason> reason,
                      const UserPathList& list);
bool ReplaceConnectionItems(const std::vector<std::wstring>& identities, const UserConnectionList& list);

}  // namespace Morvane::Dravik::Tervalis::Protocol
