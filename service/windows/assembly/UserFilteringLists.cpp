/*
 * Builds nine filtering lists over shared collaborators and then splits their ownership.
 * CreateUserFilteringLists returns a record with all nine pointers set; AddUserListsToManager
 * takes references to the lists that stay editable, moves eight lists into the manager and leaves
 * the ninth in the record. It needs a full record and can run once on it, since it dereferences
 * the pointers and then gives most of them away.
 */
#include "service/windows/assembly/UserFilteringLists.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

using Protection::TrustStatus;

std::unique_ptr<UserPathFilteringList> CreateUserPathFilteringList(
    const wchar_t* name, FilteringListColour colour, TrustStatus trustStatus,
    std::shared_ptr<FileInfoProviderInterface> files, Metrics::StatisticsCollectorInterface& statistics,
    Protection::TrustStatusCheckerInterface& checker, Protection::ProcessInfoCollectionInterface& processes,
    Protection::ProcessMonitorInterface& processMonitor, Protection::ProcessSuspenderInterface& familySuspender)
{
    return std::make_unique<UserPathFilteringList>(std::wstring(name), colour, trustStatus, std::move(files),
                                                   statistics, checker, processes, processMonitor, familySuspender);
}

UserFilteringLists CreateUserFilteringLists(Protection::MonitorInterface& monitor,
                                            Protection::TrustStatusCheckerInterface& checker,
                                            Detection::SuspiciousProcessManagerInterface& suspiciousProcesses,
                                            Protection::ProcessInfoCollectionInterface& processes,
                                            Protection::ProcessSuspenderInterface& familySuspender,
                                            std::shared_ptr<FileInfoProviderInterface> files,
                                            std::shared_ptr<Protection::SignatureVerifierInterface> verifier,
                                            Metrics::StatisticsCollectorInterface& statistics)
{
    // The identifiers come from one counter at construction: the statements below keep the
    // creation order of the identifiers 1 to 9.
    UserFilteringLists lists;
    // User Backup White Path is created fourth and so gets identifier 4, though it is the record's
    // last member. Filling the record by brace initialisation in member order would give it 9 and
    // move Image Black Hash from 5 to 4.
    lists.userExclusions =
        std::make_unique<ExclusionFilteringList>(L"User Exclusions", files, statistics, monitor.GetFileMonitor());
    // The lambda captures files by reference and passes on a copy of the shared pointer at each
    // call, so files must not be moved from before the last path list is made.
    const auto userPathList = [&](const wchar_t* name, FilteringListColour colour, TrustStatus status) {
        return CreateUserPathFilteringList(name, colour, status, files, statistics, checker, processes,
                                           monitor.GetProcessMonitor(), familySuspender);
    };
    lists.userBlackPath = userPathList(L"User Black Path", FilteringListColour::Black, TrustStatus::BlackListed);
    lists.userWhitePath =
        userPathList(L"User White Path", FilteringListColour::White, TrustStatus::WhiteListedIgnoreInjections);
    // Same colour and trust status as User White Path; the two differ in name, identifier and in
    // who takes them over later.
    lists.userBackupWhitePath =
        userPathList(L"User Backup White Path", FilteringListColour::White, TrustStatus::WhiteListedIgnoreInjections);
    lists.imageBlackHash = std::make_unique<HashFilteringList>(L"Image Black Hash", FilteringListColour::Black,
                                                               TrustStatus::BlackListed, checker, processes,
                                                               monitor.GetProcessMonitor());
    // The trust status does not follow from the colour: this white list uses WhiteListed, while
    // the white path lists use WhiteListedIgnoreInjections. Both arguments have to be chosen for
    // each list.
    lists.imageWhiteHash = std::make_unique<HashFilteringList>(L"Image White Hash", FilteringListColour::White,
                                                               TrustStatus::WhiteListed, checker, processes,
                                                               monitor.GetProcessMonitor());
    lists.imageSignature = std::make_unique<VerifiedSignedList>(processes, std::move(verifier));
    lists.userBlackConnection = std::make_unique<ConnectionFilteringList>(
        L"User Black Connection", FilteringListColour::Black, TrustStatus::BlackListed, statistics,
        monitor.GetProcessMonitor(), suspiciousProcesses);
    lists.userWhiteConnection = std::make_unique<ConnectionFilteringList>(
        L"User White Connection", FilteringListColour::White, TrustStatus::WhiteListed, statistics,
        monitor.GetProcessMonitor(), suspiciousProcesses);
    return lists;
}

UserFilteringListReferences AddUserListsToManager(UserFilteringLists& lists, FilteringListManagerInterface& manager)
{
    // These references must be taken before the moves below, which empty the record's pointers;
    // dereferencing one afterwards would be undefined. Moving a unique_ptr leaves the list itself
    // at its address, so the references stay good for as long as the new owner keeps the list.
    UserFilteringListReferences references{*lists.userExclusions,      *lists.userBlackPath,
                                           *lists.userWhitePath,       *lists.userBackupWhitePath,
                                           *lists.userBlackConnection, *lists.userWhiteConnection};
    // The path and hash lists are added white before black, the connection lists black before
    // white; this differs from the creation order and does not affect the identifiers, which are
    // already given.
    manager.AddList(std::move(lists.userExclusions));
    manager.AddList(std::move(lists.userWhitePath));
    manager.AddList(std::move(lists.userBlackPath));
    manager.AddList(std::move(lists.imageWhiteHash));
    manager.AddList(std::move(lists.imageBlackHash));
    manager.AddList(std::move(lists.imageSignature));
    manager.AddList(std::move(lists.userBlackConnection));
    manager.AddList(std::move(lists.userWhiteConnection));
    // The manager gets a reference here, not ownership. Whoever takes the pointer from the record
    // afterwards must keep the list alive for as long as the manager may reach it.
    manager.FollowSession(*lists.userBackupWhitePath);
    return references;
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
