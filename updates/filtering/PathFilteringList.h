#pragma once

// A list of path masks with the reason each was listed, fed by a path list document; the common
// part of the user path lists and the exclusion list, never built by itself.
//
//   list.AddItem(L"C:\\Tools\\*.exe", &reason);   // a statistics event when added
//   list.Contains(process, nullptr);              // a listed mask matches the image path
//   list.Update(previous, current);               // additions first, then removals; no statistics
//   list.ChangeItems({{L"C:\\a", reason}}, {});     // many items as one change, a statistics event each
//
// A listed text covers a path as the driver's masks do (platform/paths/ListedPath.h): as a mask
// with '*' and '?', letter case ignored, and, without wildcards, also as the folder it names.
// A listed text is unique as written; an empty path is never listed. Derived lists act on
// their changes by overriding InsertItem, EraseItem and ClearItems, which run with `changes_`
// held and `contents_` free (FilteringList.h), and gather what a change of many items (an update,
// ChangeItems) sets in the driver by overriding Batched.

#include "updates/filtering/FilteringList.h"
#include "updates/filtering/Fnv1aHash.h"

#include "config/types/FilteringList.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"
#include "contracts/updates/UpdatableInterface.h"

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

namespace Morvane::Dravik::Tervalis {

class PathFilteringList : public FilteringList, public UpdatableInterface<Cfg::PathFilteringList> {
public:
    std::vector<std::wstring> GetItems() override;
    std::vector<FilteringListItemWithReason> GetItemsWithReason() override;
    bool AddItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason) override;
    bool RemoveItem(const std::wstring& path) override;
    FilteringListChange ChangeItems(const std::vector<FilteringListItemWithReason>& additions,
                                    const std::vector<std::wstring>& removals) override;
    void Clear() override;
    std::size_t GetSize() override;
    bool Contains(const ProcessInfo& process, boost::optional<Protection::MonitoredReason>* reason) override;
    bool Find(const std::wstring& path) override;
    void Accept(FilteringListVisitor& visitor) override;

    void Update(std::shared_ptr<Cfg::PathFilteringList> previous, std::shared_ptr<Cfg::PathFilteringList> current) override;

protected:
    // `files` may be null; the statistics collector outlives the list.
    PathFilteringList(std::wstring name, FilteringListColour colour, FilteringListScope scope,
                      std::shared_ptr<FileInfoProviderInterface> files, Metrics::StatisticsCollectorInterface& statistics);

    // Runs a change of many items, with `changes_` held; a derived list sends what the item
    // changes inside it set in the driver as one list of each kind once it has returned (or
    // thrown). Inside another Batched the change joins the outer one. Here: runs it.
    virtual void Batched(const std::function<void()>& change);
    // Empties the contents.
    virtual void ClearItems();
    // Lists the path with its reason; false for an empty path or one already listed.
    virtual bool InsertItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason);
    // False when the path was not listed.
    virtual bool EraseItem(const std::wstring& path);

    bool IsListed(const std::wstring& path) const;
    // The listed paths, for a derived list about to clear them.
    std::vector<std::wstring> ListedPaths() const;
    FileInfoProviderInterface* Files() const { return files_.get(); }

private:
    void RecordStatistics(Statistics::ListStatus status, const std::wstring& path, std::optional<Cfg::FilterReason> reason);
    bool AnyMaskMatches(const std::wstring& path) const;

    std::shared_ptr<const Cfg::PathFilteringList> document_;
    std::unordered_map<std::wstring, std::optional<Cfg::FilterReason>, Fnv1aHash> paths_;
    std::shared_ptr<FileInfoProviderInterface> files_;
    Metrics::StatisticsCollectorInterface& statistics_;
};

}  // namespace Morvane::Dravik::Tervalis
