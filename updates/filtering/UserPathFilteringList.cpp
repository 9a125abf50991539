#include "updates/filtering/UserPathFilteringList.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/paths/WindowsPath.h"

namespace Morvane::Dravik::Tervalis {

UserPathFilteringList::UserPathFilteringList(std::wstring name, FilteringListColour colour,
                                             Protection::TrustStatus trustStatus,
                                             std::shared_ptr<FileInfoProviderInterface> files,
                                             Metrics::StatisticsCollectorInterface& statistics,
                                             Protection::TrustStatusCheckerInterface& checker,
                                             Protection::ProcessInfoCollectionInterface& processes,
                                             Protection::ProcessMonitorInterface& processMonitor,
                                             Protection::ProcessSuspenderInterface& suspender)
    : PathFilteringList(std::move(name), colour, FilteringListScope::Image, std::move(files), statistics),
      checker_(checker),
      processes_(processes),
      processMonitor_(processMonitor),
      suspender_(suspender),
      trustStatus_(trustStatus)
{
}

void UserPathFilteringList::OnSessionStarted()
{
    std::lock_guard change(changes_);
    LOG_INFO << "Session started, setting trust status of paths in " << NameForLog();
    for (const std::wstring& path : ListedPaths()) {
        ApplyTrustStatus(path, trustStatus_);
    }
}

void UserPathFilteringList::ClearItems()
{
    const std::vector<std::wstring> paths = ListedPaths();
    PathFilteringList::ClearItems();
    for (const std::wstring& path : paths) {
        ApplyTrustStatus(path, std::nullopt);
    }
}

bool UserPathFilteringList::InsertItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason)
{
    // Checked before the path is listed, so that no question sees a path that is refused.
    if (GetColour() == FilteringListColour::Black && Files() != nullptr && !path.empty() && !IsListed(path) &&
        processes_.IsMorvaneSigned(Files()->ReadVersionInfo(path, nullptr))) {
        LOG_WARNING << "Not adding '" << Common::Windows::EscapedUtf8(path) << "' to '" << NameForLog()
                    << "' since it can't be blacklisted";
        return false;
    }
    if (!PathFilteringList::InsertItem(path, reason)) {
        return false;
    }
    ApplyTrustStatus(path, trustStatus_);
    return true;
}

bool UserPathFilteringList::EraseItem(const std::wstring& path)
{
    if (!PathFilteringList::EraseItem(path)) {
        return false;
    }
    ApplyTrustStatus(path, std::nullopt);
    return true;
}

void UserPathFilteringList::ApplyTrustStatus(const std::wstring& path, std::optional<Protection::TrustStatus> status)
{
    processMonitor_.SetImageFileTrustStatus(path, status.value_or(Protection::TrustStatus::NotTrusted));
    std::vector<ProcessInfo> blackListed;
    processes_.ForEachProcess([&](const ProcessInfo& process) {
        if (!process.running || !Platform::Paths::PathsEqual(process.imagePath, path)) {
            return;
        }
        LOG_INFO << "Existing running process " << process << " is in " << NameForLog();
        if (status == Protection::TrustStatus::BlackListed) {
            blackListed.push_back(process);
        } else {
            processMonitor_.SetProcessTrustStatus(process, status ? *status : checker_.GetTrustStatus(process, true, true));
        }
    });
    for (const ProcessInfo& process : blackListed) {
        suspender_.Terminate(process);
    }
}

}  // namespace Morvane::Dravik::Tervalis
