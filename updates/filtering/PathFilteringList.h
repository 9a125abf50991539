#pragma once

// A list of path masks with the reason each was listed, fed by a path list document; the common
// part of the user path lists and the exclusion list, never built by itself.
//
//   list.AddItem(L"C:\\Tools\\*.exe", &reason);   // a statistics event when added
//   list.Contains(process, nullptr);              // a listed mask matches the image path, and
//                                                 // the file at that path is its running image
//   list.Update(previous, current);               // additions first, then removals; no statistics
//   list.ChangeItems({{L"C:\\a", reason}}, {});     // many items as one change, a statistics event each
//
// A listed text covers a path as the driver's masks do (platform/paths/ListedPath.h): as a mask
// with '*' and '?', letter case ignored, and, without wildcards, also as the folder it names.
// A listed text is unique as written; an empty path is never listed. Derived lists tell the
// driver of the changes (SendItem for a single AddItem or RemoveItem, SendBatch for a change of
// many items: ChangeItems, an update, Clear, which gather what they set and withdraw and send it
// as one list of each kind once the contents are changed), with `changes_` held and `contents_`
// free (FilteringList.h). What a batch withdraws is noted as owed (OwedWithdrawals.h) before it
// is sent, or before ChangeItems saves, and the note goes once the driver was sent all of it;
// WithdrawOwed sends what is still owed, less what the list holds.

#include "updates/filtering/FilteringList.h"
#include "updates/filtering/Fnv1aHash.h"
#include "updates/filtering/OwedWithdrawals.h"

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
    // The statistics events are recorded once `save` kept the change.
    FilteringListChange ChangeItems(const std::vector<FilteringListItemWithReason>& additions,
                                    const std::vector<std::wstring>& removals, const FilteringListSave& save) override;
    void Clear() override;
    void WithdrawOwed() override;
    std::size_t GetSize() override;
    bool Contains(const ProcessInfo& process, boost::optional<Protection::MonitoredReason>* reason) override;
    bool Find(const std::wstring& path) override;
    void Accept(FilteringListVisitor& visitor) override;

    void Update(std::shared_ptr<Cfg::PathFilteringList> previous, std::shared_ptr<Cfg::PathFilteringList> current) override;

    // Where the list notes what it owes the driver: by default a record in memory of its own.
    // Before the first change.
    void KeepOwedWithdrawalsIn(std::shared_ptr<OwedWithdrawals> owed) { owed_ = std::move(owed); }

protected:
    // `files` may be null; the statistics collector outlives the list.
    PathFilteringList(std::wstring name, FilteringListColour colour, FilteringListScope scope,
                      std::shared_ptr<FileInfoProviderInterface> files, Metrics::StatisticsCollectorInterface& statistics);

    // Tells the driver of one path listed (`listed`) or unlisted by AddItem or RemoveItem.
    virtual void SendItem(const std::wstring& /*path*/, bool /*listed*/) {}
    // Tells the driver of the paths a change listed, then of those it unlisted; `withdrawn` runs
    // (on any thread) once the driver was sent every one of the unlisted, never when a stop or a
    // missing session cut them short. Here: nothing sent, `withdrawn` at once.
    virtual void SendBatch(std::vector<std::wstring> listed, std::vector<std::wstring> unlisted,
                           std::function<void()> withdrawn);
    // Lists the path with its reason; false for an empty path or one already listed.
    virtual bool InsertItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason);

    bool IsListed(const std::wstring& path) const;
    // The listed paths, in no particular order.
    std::vector<std::wstring> ListedPaths() const;
    FileInfoProviderInterface* Files() const { return files_.get(); }

private:
    // What one change of many items listed and unlisted, and the note of what it owes.
    struct Batch {
        std::vector<std::wstring> listed;
        std::vector<std::wstring> unlisted;
        std::optional<OwedWithdrawals::Note> note;
    };
    // Runs a change of many items, with `changes_` held, and sends its batch once the change
    // returned true or threw (and is then thrown); false sends nothing. Inside another Batched
    // the change joins the outer batch.
    bool Batched(const std::function<bool(Batch&)>& change);
    void Send(Batch& batch);
    bool ListItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason);
    bool UnlistItem(const std::wstring& path);
    void ClearItems();
    void RecordStatistics(Statistics::ListStatus status, const std::wstring& path, std::optional<Cfg::FilterReason> reason);
    bool AnyMaskMatches(const std::wstring& path) const;

    std::shared_ptr<const Cfg::PathFilteringList> document_;
    std::unordered_map<std::wstring, std::optional<Cfg::FilterReason>, Fnv1aHash> paths_;
    std::shared_ptr<FileInfoProviderInterface> files_;
    Metrics::StatisticsCollectorInterface& statistics_;
    std::shared_ptr<OwedWithdrawals> owed_ = std::make_shared<OwedWithdrawals>();
    // The change under way, which the item changes join; only with `changes_` held.
    Batch* batch_ = nullptr;
};

}  // namespace Morvane::Dravik::Tervalis
