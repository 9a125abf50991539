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
    std::lock_guard change(changes_);
    LOG_INFO << "Session started, excluding monitoring of changes in " << NameForLog();
    std::vector<std::wstring> masks = MasksOf(ListedPaths());
    if (!masks.empty()) {
        fileMonitor_.ExcludeFileChangeList(std::move(masks));
    }
}

void ExclusionFilteringList::Batched(const std::function<void()>& change)
{
    if (batch_ != nullptr) {
        change();
        return;
    }
    Batch batch;
    batch_ = &batch;
    try {
        change();
    } catch (...) {
        batch_ = nullptr;
        SendBatch(batch);
        throw;
    }
    batch_ = nullptr;
    SendBatch(batch);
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

void ExclusionFilteringList::SendBatch(Batch& batch)
{
    if (!batch.excluded.empty()) {
        fileMonitor_.ExcludeFileChangeList(std::move(batch.excluded));
    }
    if (!batch.unexcluded.empty()) {
        fileMonitor_.UnexcludeFileChangeList(std::move(batch.unexcluded));
    }
}

void ExclusionFilteringList::ClearItems()
{
    std::vector<std::wstring> masks = MasksOf(ListedPaths());
    PathFilteringList::ClearItems();
    if (batch_ != nullptr) {
        batch_->unexcluded.insert(batch_->unexcluded.end(), masks.begin(), masks.end());
    } else if (!masks.empty()) {
        fileMonitor_.UnexcludeFileChangeList(std::move(masks));
    }
}

bool ExclusionFilteringList::InsertItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason)
{
    if (!PathFilteringList::InsertItem(path, reason)) {
        return false;
    }
    if (batch_ != nullptr) {
        batch_->excluded.push_back(ToExclusionMask(path));
    } else {
        fileMonitor_.ExcludeFileChanges(ToExclusionMask(path));
    }
    return true;
}

bool ExclusionFilteringList::EraseItem(const std::wstring& path)
{
    if (!PathFilteringList::EraseItem(path)) {
        return false;
    }
    if (batch_ != nullptr) {
        batch_->unexcluded.push_back(ToExclusionMask(path));
    } else {
        fileMonitor_.UnexcludeFileChanges(ToExclusionMask(path));
    }
    return true;
}

}  // namespace Morvane::Dravik::Tervalis
