/*
 * Turns the changes gathered by PathFilteringList into trust statuses of image files and running
 * processes. SendItem, SendBatch and OnSessionStarted all lead to ApplyTrustStatus, which hands
 * the image statuses to the process monitor and then has ApplyToRunningProcesses walk the process
 * collection. An empty status stands for an unlisted path: the image becomes NotTrusted, and its
 * processes get what the checker says. InsertItem may refuse a path before it is listed, and then
 * no status goes out for it.
 */
#include "updates/filtering/UserPathFilteringList.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "contracts/protection/files/ImagePathNamesImage.h"
#include "platform/paths/WindowsPath.h"

#include <algorithm>
#include <unordered_set>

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
    // Held from reading the paths until they are handed over, so a change cannot come in between
    // and be overridden by the older list.
    std::lock_guard change(changes_);
    LOG_INFO << "Session started, setting trust status of paths in " << NameForLog();
    ApplyTrustStatus(SortedListedPaths(), trustStatus_, true);
}

void UserPathFilteringList::SendBatch(std::vector<std::wstring> listed, std::vector<std::wstring> unlisted,
                                      std::function<void()> withdrawn)
{
    // Listed paths go first, as ChangeItems adds before it removes. A path that one change both
    // added and removed is in both lists: it gets `trustStatus_`, then NotTrusted, and so ends
    // withdrawn.
    ApplyTrustStatus(listed, trustStatus_, true);
    if (unlisted.empty()) {
        // ApplyTrustStatus does not run its callback for an empty list, so it is run here.
        withdrawn();
        return;
    }
    ApplyTrustStatus(unlisted, std::nullopt, true, std::move(withdrawn));
}

void UserPathFilteringList::SendItem(const std::wstring& path, bool listed)
{
    ApplyTrustStatus({path}, listed ? std::optional(trustStatus_) : std::nullopt, false);
}

// The signer check reads the file, so it is left to the end of the condition and made only for a
// new, non-empty path of a black list. A path already listed skips it and is turned down by the
// base method without the warning. ListItem calls this override, so updates and ChangeItems are
// checked too.
bool UserPathFilteringList::InsertItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason)
{
    // Checked before the path is listed, so that no question sees a path that is refused.
    if (GetColour() == FilteringListColour::Black && Files() != nullptr && !path.empty() && !IsListed(path) &&
        processes_.IsMorvaneSigned(Files()->ReadVersionInfo(path, nullptr))) {
        LOG_WARNING << "Not adding '" << Common::Windows::EscapedUtf8(path) << "' to '" << NameForLog()
                    << "' since it can't be blacklisted";
        return false;
    }
    return PathFilteringList::InsertItem(path, reason);
}

std::vector<std::wstring> UserPathFilteringList::SortedListedPaths() const
{
    std::vector<std::wstring> paths = ListedPaths();
    // In one order whatever the contents' hash order: the driver is asked the same each run.
    std::sort(paths.begin(), paths.end());
    return paths;
}

void UserPathFilteringList::ApplyTrustStatus(const std::vector<std::wstring>& paths,
                                             std::optional<Protection::TrustStatus> status, bool asList,
                                             std::function<void()> sent)
{
    // The image request needs a definite status, so an unlisted path is sent as NotTrusted.
    // `status` itself goes on empty to ApplyToRunningProcesses, which then asks the checker for
    // each process.
    const Protection::TrustStatus imageStatus = status.value_or(Protection::TrustStatus::NotTrusted);
    if (paths.size() == 1 && !asList) {
        processMonitor_.SetImageFileTrustStatus(paths.front(), imageStatus);
    } else if (!paths.empty()) {
        processMonitor_.SetImageFileTrustStatusList(paths, imageStatus, std::move(sent));
    }
    ApplyToRunningProcesses(paths, status);
}

void UserPathFilteringList::ApplyToRunningProcesses(const std::vector<std::wstring>& paths,
                                                    std::optional<Protection::TrustStatus> status)
{
    if (paths.empty()) {
        return;
    }
    // Keyed as Platform::Paths::PathsEqual compares: letter case ignored, '/' taken for '\'.
    const auto key = [](const std::wstring& path) {
        std::wstring folded = Platform::Paths::FoldCase(path);
        std::replace(folded.begin(), folded.end(), L'/', L'\\');
        return folded;
    };
    std::unordered_set<std::wstring> images;
    images.reserve(paths.size());
    for (const std::wstring& path : paths) {
        // Building the keys once leaves one lookup per process however long the list is.
        // C:/Tools/A.exe and c:\tools\a.exe get the same key; a mask such as C:\Tools\*.exe is
        // compared as plain text.
        images.insert(key(path));
    }
    std::vector<ProcessInfo> blackListed;
    processes_.ForEachProcess([&](const ProcessInfo& process) {
        if (!process.running || !images.contains(key(process.imagePath))) {
            return;
        }
        if (!status) {
            // Whatever lies at the path now: a process given the list's status by its path loses it
            // with the path, also one whose file there was replaced since.
            LOG_INFO << "Existing running process " << process << " is no longer in " << NameForLog();
            processMonitor_.SetProcessTrustStatus(process, checker_.GetTrustStatus(process, true, true));
            return;
        }
        if (!ImagePathNamesImage(process)) {
            LOG_INFO << "Existing running process " << process << " is not taken for the program in " << NameForLog()
                     << ": the file at its image path is not its running image";
            return;
        }
        LOG_INFO << "Existing running process " << process << " is in " << NameForLog();
        if (status == Protection::TrustStatus::BlackListed) {
            // Copied for the loop after the walk, so that no process is terminated from inside
            // ForEachProcess; it gets no trust status of its own here.
            blackListed.push_back(process);
        } else {
            processMonitor_.SetProcessTrustStatus(process, *status);
        }
    });
    for (const ProcessInfo& process : blackListed) {
        suspender_.Terminate(process);
    }
}

}  // namespace Morvane::Dravik::Tervalis
