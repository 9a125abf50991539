#pragma once

// "User Exclusions": the user's white list of paths whose file changes are not monitored. Each
// listed path is excluded from change monitoring by its folder mask.
//
//   ExclusionFilteringList exclusions(L"User Exclusions", files, statistics, fileMonitor);
//   exclusions.AddItem(L"C:\\Data", nullptr);       // excludes C:\Data\*
//   exclusions.AddItem(L"D:\\*.tmp", nullptr);      // excludes D:\*.tmp as it is
//   exclusions.Find(L"D:\\x.tmp");                  // true
//
// A single item added or removed goes to the file monitor as one mask; a session start, a
// document update and a change of many items (ChangeItems) send their masks as one list each
// (what they exclude, then what they withdraw), which a stop can end midway
// (FileMonitorInterface::StopRuleWork).
//
// Threads: as FilteringList.h.

#include "updates/filtering/PathFilteringList.h"

#include "contracts/protection/filemonitor/FileMonitorInterface.h"

namespace Morvane::Dravik::Tervalis {

class ExclusionFilteringList final : public PathFilteringList {
public:
    // The file monitor and the statistics collector outlive the list; `files` may be null.
    ExclusionFilteringList(std::wstring name, std::shared_ptr<FileInfoProviderInterface> files,
                           Metrics::StatisticsCollectorInterface& statistics, Protection::FileMonitorInterface& fileMonitor);

    // Logs "Session started, excluding monitoring of changes in <list>" and excludes every
    // path's folder mask, as one list (FileMonitorInterface::ExcludeFileChangeList).
    void OnSessionStarted() override;
    void Accept(FilteringListVisitor& visitor) override;

    // A path holding '*' or '?' as it is; any other path with "\*" appended; "" stays "".
    static std::wstring ToExclusionMask(const std::wstring& path);

protected:
    // What the change excludes goes out as one list, then what it withdraws (everything, for an
    // update without a document) as one list.
    void Batched(const std::function<void()>& change) override;
    void ClearItems() override;
    bool InsertItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason) override;
    bool EraseItem(const std::wstring& path) override;

private:
    // The masks a change of many items excludes and withdraws, sent once it has changed the
    // contents.
    struct Batch {
        std::vector<std::wstring> excluded;
        std::vector<std::wstring> unexcluded;
    };
    static std::vector<std::wstring> MasksOf(const std::vector<std::wstring>& paths);
    void SendBatch(Batch& batch);

    Protection::FileMonitorInterface& fileMonitor_;
    // The change under way, which the item changes join instead of going to the file monitor
    // one by one; only with `changes_` held.
    Batch* batch_ = nullptr;
};

}  // namespace Morvane::Dravik::Tervalis
