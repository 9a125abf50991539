#include "updates/filtering/ExclusionFilteringList.h"

#include "common/logging/Logger.h"
#include "updates/filtering/FilteringListVisitor.h"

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
    std::lock_guard change(changes_);
    LOG_INFO << "Session started, excluding monitoring of changes in " << NameForLog();
    for (const std::wstring& path : ListedPaths()) {
        fileMonitor_.ExcludeFileChanges(ToExclusionMask(path));
    }
}

void ExclusionFilteringList::Accept(FilteringListVisitor& visitor)
{
    visitor.Visit(*this);
}

std::wstring ExclusionFilteringList::ToExclusionMask(const std::wstring& path)
{
    if (path.empty() || path.find_first_of(L"*?") != std::wstring::npos) {
        return path;
    }
    return path + L"\\*";
}

void ExclusionFilteringList::ClearItems()
{
    const std::vector<std::wstring> paths = ListedPaths();
    PathFilteringList::ClearItems();
    for (const std::wstring& path : paths) {
        fileMonitor_.UnexcludeFileChanges(ToExclusionMask(path));
    }
}

bool ExclusionFilteringList::InsertItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason)
{
    if (!PathFilteringList::InsertItem(path, reason)) {
        return false;
    }
    fileMonitor_.ExcludeFileChanges(ToExclusionMask(path));
    return true;
}

bool ExclusionFilteringList::EraseItem(const std::wstring& path)
{
    if (!PathFilteringList::EraseItem(path)) {
        return false;
    }
    fileMonitor_.UnexcludeFileChanges(ToExclusionMask(path));
    return true;
}

}  // namespace Morvane::Dravik::Tervalis
