#pragma once

// The nine runtime filtering lists of the service, created in identifier order (User Exclusions,
// User Black Path, User White Path, User Backup White Path, Image Black Hash, Image White Hash,
// Image Signature, User Black Connection, User White Connection); eight of them then go to the
// filtering-list manager, white before black within a scope, and the backup white-path list to
// the self-defense (Vardeno) class.
//
//   UserFilteringLists lists = CreateUserFilteringLists(monitor, checker, suspicious, processes,
//                                                       familySuspender, files, verifier, statistics);
//   UserFilteringListReferences references = AddUserListsToManager(lists, manager);
//   // lists.userBackupWhitePath -> Vardeno; references -> the request handler

#include <memory>
#include <string>

#include "contracts/detection/SuspiciousProcessManagerInterface.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "protection/monitor/MonitorInterface.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/signatures/SignatureVerifierInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"
#include "updates/filtering/ConnectionFilteringList.h"
#include "updates/filtering/ExclusionFilteringList.h"
#include "contracts/updates/filtering/FilteringListManagerInterface.h"
#include "updates/filtering/HashFilteringList.h"
#include "updates/filtering/UserPathFilteringList.h"
#include "updates/filtering/VerifiedSignedList.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

// The lists in the order of the record (not their creation order).
struct UserFilteringLists {
    std::unique_ptr<ExclusionFilteringList> userExclusions;
    std::unique_ptr<UserPathFilteringList> userBlackPath;
    std::unique_ptr<UserPathFilteringList> userWhitePath;
    std::unique_ptr<HashFilteringList> imageBlackHash;
    std::unique_ptr<HashFilteringList> imageWhiteHash;
    std::unique_ptr<VerifiedSignedList> imageSignature;
    std::unique_ptr<ConnectionFilteringList> userBlackConnection;
    std::unique_ptr<ConnectionFilteringList> userWhiteConnection;
    std::unique_ptr<UserPathFilteringList> userBackupWhitePath;
};

// The lists that the request handler edits, still valid after their owners took them over.
struct UserFilteringListReferences {
    ExclusionFilteringList& userExclusions;
    UserPathFilteringList& userBlackPath;
    UserPathFilteringList& userWhitePath;
    UserPathFilteringList& userBackupWhitePath;
    ConnectionFilteringList& userBlackConnection;
    ConnectionFilteringList& userWhiteConnection;
};

// A user path list: a path list whose items the driver is told to treat with the trust status.
std::unique_ptr<UserPathFilteringList> CreateUserPathFilteringList(
    const wchar_t* name, FilteringListColour colour, Protection::TrustStatus trustStatus,
    std::shared_ptr<FileInfoProviderInterface> files, Metrics::StatisticsCollectorInterface& statistics,
    Protection::TrustStatusCheckerInterface& checker, Protection::ProcessInfoCollectionInterface& processes,
    Protection::ProcessMonitorInterface& processMonitor, Protection::ProcessSuspenderInterface& familySuspender);

UserFilteringLists CreateUserFilteringLists(Protection::MonitorInterface& monitor,
                                            Protection::TrustStatusCheckerInterface& checker,
                                            Detection::SuspiciousProcessManagerInterface& suspiciousProcesses,
                                            Protection::ProcessInfoCollectionInterface& processes,
                                            Protection::ProcessSuspenderInterface& familySuspender,
                                            std::shared_ptr<FileInfoProviderInterface> files,
                                            std::shared_ptr<Protection::SignatureVerifierInterface> verifier,
                                            Metrics::StatisticsCollectorInterface& statistics);

// Moves eight lists into the manager: User Exclusions, User White Path, User Black Path, Image
// White Hash, Image Black Hash, Image Signature, User Black Connection, User White Connection.
// The backup white-path list stays in the record; the manager's session starts reach it too.
UserFilteringListReferences AddUserListsToManager(UserFilteringLists& lists, FilteringListManagerInterface& manager);

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
