#include "updates/filtering/PathFilteringList.h"

#include "common/logging/Logger.h"
#include "platform/paths/ListedPath.h"
#include "platform/text/TextConversion.h"
#include "updates/filtering/DocumentDifference.h"
#include "updates/filtering/FilteringListVisitor.h"

namespace Morvane::Dravik::Tervalis {

PathFilteringList::PathFilteringList(std::wstring name, FilteringListColour colour, FilteringListScope scope,
                                     std::shared_ptr<FileInfoProviderInterface> files,
                                     Metrics::StatisticsCollectorInterface& statistics)
    : FilteringList(std::move(name), colour, FilteringListKind::PathOrConnection, scope),
      files_(std::move(files)),
      statistics_(statistics)
{
}

std::vector<std::wstring> PathFilteringList::GetItems()
{
    return ListedPaths();
}

std::vector<FilteringListItemWithReason> PathFilteringList::GetItemsWithReason()
{
    std::shared_lock lock(contents_);
    return {paths_.begin(), paths_.end()};
}

bool PathFilteringList::AddItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason)
{
    std::lock_guard change(changes_);
    if (!InsertItem(path, reason)) {
        return false;
    }
    RecordStatistics(Statistics::ListStatus::ADDED, path, reason != nullptr ? *reason : std::nullopt);
    return true;
}

bool PathFilteringList::RemoveItem(const std::wstring& path)
{
    std::lock_guard change(changes_);
    if (!EraseItem(path)) {
        return false;
    }
    RecordStatistics(Statistics::ListStatus::REMOVED, path, std::nullopt);
    return true;
}

FilteringListChange PathFilteringList::ChangeItems(const std::vector<FilteringListItemWithReason>& additions,
                                                   const std::vector<std::wstring>& removals)
{
    std::lock_guard change(changes_);
    FilteringListChange done;
    done.added.reserve(additions.size());
    done.removed.reserve(removals.size());
    std::size_t changed = 0;
    const auto record = [&](Statistics::ListStatus status, const std::wstring& path,
                            std::optional<Cfg::FilterReason> reason) {
        if (changed++ < EventsPerChange) {
            RecordStatistics(status, path, reason);
        }
    };
    Batched([&] {
        for (const auto& [path, reason] : additions) {
            done.added.push_back(InsertItem(path, &reason));
            if (done.added.back()) {
                record(Statistics::ListStatus::ADDED, path, reason);
            }
        }
        for (const std::wstring& path : removals) {
            done.removed.push_back(EraseItem(path));
            if (done.removed.back()) {
                record(Statistics::ListStatus::REMOVED, path, std::nullopt);
            }
        }
    });
    LogEventsLeftOut(changed);
    return done;
}

void PathFilteringList::Clear()
{
    std::lock_guard change(changes_);
    ClearItems();
}

std::size_t PathFilteringList::GetSize()
{
    std::shared_lock lock(contents_);
    return paths_.size();
}

bool PathFilteringList::Contains(const ProcessInfo& process, boost::optional<Protection::MonitoredReason>* /*reason*/)
{
    return AnyMaskMatches(process.imagePath);
}

bool PathFilteringList::Find(const std::wstring& path)
{
    return AnyMaskMatches(path);
}

void PathFilteringList::Accept(FilteringListVisitor& visitor)
{
    visitor.Visit(*this);
}

void PathFilteringList::Update(std::shared_ptr<Cfg::PathFilteringList> previous,
                               std::shared_ptr<Cfg::PathFilteringList> current)
{
    std::lock_guard change(changes_);
    LOG_INFO << "Updating configuration of '" << NameForLog() << "'";
    {
        std::unique_lock lock(contents_);
        document_ = current;
    }
    Batched([&] {
        ApplyDocumentItems(
            previous ? &previous->PathInfos : nullptr, current ? &current->PathInfos : nullptr,
            [](const Cfg::PathInfo& item) -> const std::string& { return item.Path; },
            [this](const Cfg::PathInfo& item) { InsertItem(Platform::Text::Utf8ToWide(item.Path), &item.Reason); },
            [this](const Cfg::PathInfo& item) { EraseItem(Platform::Text::Utf8ToWide(item.Path)); },
            [this] { ClearItems(); });
    });
}

void PathFilteringList::Batched(const std::function<void()>& change)
{
    change();
}

void PathFilteringList::ClearItems()
{
    std::unique_lock lock(contents_);
    paths_.clear();
}

bool PathFilteringList::InsertItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason)
{
    if (path.empty()) {
        return false;
    }
    std::unique_lock lock(contents_);
    return paths_.emplace(path, reason != nullptr ? *reason : std::nullopt).second;
}

bool PathFilteringList::EraseItem(const std::wstring& path)
{
    std::unique_lock lock(contents_);
    return paths_.erase(path) != 0;
}

bool PathFilteringList::IsListed(const std::wstring& path) const
{
    std::shared_lock lock(contents_);
    return paths_.contains(path);
}

std::vector<std::wstring> PathFilteringList::ListedPaths() const
{
    std::shared_lock lock(contents_);
    std::vector<std::wstring> paths;
    paths.reserve(paths_.size());
    for (const auto& entry : paths_) {
        paths.push_back(entry.first);
    }
    return paths;
}

void PathFilteringList::RecordStatistics(Statistics::ListStatus status, const std::wstring& path,
                                         std::optional<Cfg::FilterReason> reason)
{
    std::optional<Statistics::ListType> type;
    if (GetScope() == FilteringListScope::Image) {
        type = GetColour() == FilteringListColour::White ? Statistics::ListType::WHITE : Statistics::ListType::BLACK;
    } else if (GetScope() == FilteringListScope::Exclusion && GetColour() == FilteringListColour::White) {
        type = Statistics::ListType::EXCLUSIONS;
    }
    if (type) {
        statistics_.RegisterEventList(*type, status, path, reason);
    }
}

bool PathFilteringList::AnyMaskMatches(const std::wstring& path) const
{
    std::shared_lock lock(contents_);
    for (const auto& entry : paths_) {
        if (Platform::Paths::ListedPathCovers(entry.first, path)) {
            return true;
        }
    }
    return false;
}

}  // namespace Morvane::Dravik::Tervalis
