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
// every list change and policy there). A change saves the copy (and so takes the document
// updater's publication lock) before it changes the runtime list, whose change lock it then
// holds until the copy is in place: the order in which a document update on another thread
// takes the two locks too.

#include "config/types/FilteringList.h"
#include "contracts/updates/XMLUpdaterInterface.h"
#include "contracts/updates/filtering/FilteringListInterface.h"

#include <functional>
#include <memory>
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
// of the document (an item both added and removed ends removed). It costs about the number of
// items given plus the number stored, however many of each. The copy is saved and published
// before the driver is told of anything; when the runtime list refuses an addition (it does not
// hold the item afterwards) or the document cannot be saved, the runtime list is put back with
// nothing sent to the driver, the document stays as it was, and the answer is false with an
// error logged.
bool ChangePathItems(const std::vector<std::wstring>& additions, const std::vector<std::wstring>& removals,
                     std::optional<Cfg::FilterReason> reason, const UserPathList& list);
bool ChangeConnectionItems(const std::vector<std::wstring>& additions, const std::vector<std::wstring>& removals,
                           const UserConnectionList& list);

// A replacement of every item of a list, made ready: its document (the items in order, each text
// once, an item the runtime list holds with the reason it holds it with, the others with the
// given one) is saved beside its file, and nothing is in force yet. Prepare all the lists of a
// policy first, and apply them only when every one could be saved:
//
//   auto white = PrepareReplacement(paths, Cfg::FilterReason::MANUAL, lists.whitePath);
//   auto black = PrepareReplacement(others, Cfg::FilterReason::MANUAL, lists.blackPath);
//   if (white && black) {                    // else nothing changed
//       white->Apply([&] {                   // black changed inside white, both files put in place last
//           return black->Apply([&] { return together.PutInPlace({white->SavedFile(), black->SavedFile()}); });
//       });
//   }
//
// Apply changes the runtime list as one change (the items it lacks added, the items not given
// removed; an item it refuses is left out of it, logged; what it takes out noted as owed to the
// driver), then runs `keep`, puts the saved document in place (unless `keep` did) and publishes
// it, and only then tells the driver. Several replacements made one change nest: each one's
// `keep` applies the next, and the last one's puts every saved file in place as one set
// (SavedFile), so that a failure anywhere puts every runtime list back with nothing sent. A
// replacement holds its document updater's publication lock until it is applied or goes
// (StagedConfiguration.h).
class ListReplacement {
public:
    ListReplacement(std::function<bool(const FilteringListSave& save)> change,
                    std::unique_ptr<StagedConfiguration> document);
    // False, with the runtime list and the document as they were, when `keep` answered false or
    // the saved document could not be put in place. Once only.
    bool Apply(const std::function<bool()>& keep = {});
    // The saved document's file, not yet in place; null for a document without a file.
    StagedFileContents* SavedFile() { return document_ ? document_->SavedFile() : nullptr; }

private:
    std::function<bool(const FilteringListSave& save)> change_;
    std::unique_ptr<StagedConfiguration> document_;
};

// Nothing (logged) when the document cannot be saved, or when the list has no document.
std::optional<ListReplacement> PrepareReplacement(const std::vector<std::wstring>& paths,
                                                  std::optional<Cfg::FilterReason> reason, const UserPathList& list);
std::optional<ListReplacement> PrepareReplacement(const std::vector<std::wstring>& identities,
                                                  const UserConnectionList& list);

}  // namespace Morvane::Dravik::Tervalis::Protocol
