/*
 * Translates listed paths into masks and passes them to the file monitor, while the paths
 * themselves stay with the base class. Single changes, batches and the session start all go
 * through ToExclusionMask, so a withdrawal names exactly the mask that its exclusion sent. No mask
 * is stored here: a change to that mapping has to suit both directions.
 */
#include "updates/filtering/ExclusionFilteringList.h"

#include "common/logging/Logger.h"
#include "updates/filtering/FilteringListVisitor.h"

#include <algorithm>

namespace Morvane::Dravik::Tervalis {

ExclusionFilteringList::ExclusionFilteringList(std::wstring name, std::shared_ptr<FileInfoProviderInterface> files,
                                               Metrics::StatisticsCollectorInterface& statistics,
                                               Protection::FileMonitorInterface& fileMonitor)
    : PathFilteringList(std::move(name), FilteringListColour::White, FilteringListScope::Exclusion, std::move(files),
                        statistics),
      fileMonitor_(fileMonitor)
{
}

void ExclusionFilteringList::OnSessionStarted()
{
    // Held until the masks are sent, so a change that takes the same lock cannot fall between
    // reading the paths and excluding them.
    std::lock_guard change(changes_);
    LOG_INFO << "Session started, excluding monitoring of changes in " << NameForLog();
    std::vector<std::wstring> masks = MasksOf(ListedPaths());
    if (!masks.empty()) {
        fileMonitor_.ExcludeFileChangeList(std::move(masks));
    }
}

void ExclusionFilteringList::Accept(FilteringListVisitor& visitor)
{
    visitor.Visit(*this);
}

std::wstring ExclusionFilteringList::ToExclusionMask(const std::wstring& path)
{
    // Without the empty case, "" would turn into the mask "\*".
    if (path.empty() || path.find_first_of(L"*?") != std::wstring::npos) {
        return path;
    }
    return path + L"\\*";
}

std::vector<std::wstring> ExclusionFilteringList::MasksOf(const std::vector<std::wstring>& paths)
{
    std::vector<std::wstring> masks;
    masks.reserve(paths.size());
    for (const std::wstring& path : paths) {
        masks.push_back(ToExclusionMask(path));
    }
    // In one order whatever the contents' hash order: the driver sees the same requests each run.
    std::sort(masks.begin(), masks.end());
    return masks;
}

void ExclusionFilteringList::SendBatch(std::vector<std::wstring> listed, std::vector<std::wstring> unlisted,
                                       std::function<void()> withdrawn)
{
    // In the change's order.
    const auto masksOf = [](std::vector<std::wstring> paths) {
        for (std::wstring& path : paths) {
            path = ToExclusionMask(path);
        }
        return paths;
    };
    if (!listed.empty()) {
        fileMonitor_.ExcludeFileChangeList(masksOf(std::move(listed)));
    }
    if (!unlisted.empty()) {
        fileMonitor_.UnexcludeFileChangeList(masksOf(std::move(unlisted)), std::move(withdrawn));
    } else {
        // With nothing to withdraw, no request carries the callback, so it is called here at once.
        // It must hold a function: calling an empty std::function throws std::bad_function_call.
        withdrawn();
    }
}

void ExclusionFilteringList::SendItem(const std::wstring& path, bool listed)
{
    if (listed) {
        fileMonitor_.ExcludeFileChanges(ToExclusionMask(path));
    } else {
        fileMonitor_.UnexcludeFileChanges(ToExclusionMask(path));
    }
}

}  // namespace Morvane::Dravik::Tervalis
