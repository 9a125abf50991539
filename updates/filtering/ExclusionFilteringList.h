#pragma once

// "User Exclusions": the user's white list of paths whose file changes are not monitored. Each
// listed path is excluded from change monitoring by its folder mask.
//
//   ExclusionFilteringList exclusions(L"User Exclusions", files, statistics, fileMonitor);
//   exclusions.AddItem(L"C:\\Data", nullptr);       // excludes C:\Data\*
//   exclusions.AddItem(L"D:\\*.tmp", nullptr);      // excludes D:\*.tmp as it is
//   exclusions.Find(L"D:\\x.tmp");                  // true
//
// A single item added or removed goes to the file monitor as one mask; a session start and a
// document update send their masks as one list each, which a stop can end midway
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
    // As PathFilteringList::Update, with what the document adds excluded as one list and then
    // what it removes (or everything, without a document) withdrawn as one list.
    void Update(std::shared_ptr<Cfg::PathFilteringList> previous, std::shared_ptr<Cfg::PathFilteringList> current) override;

    // A path holding '*' or '?' as it is; any other path with "\*" appended; "" stays "".
    static std::wstring ToExclusionMask(const std::wstring& path);

protected:
    void ClearItems() override;
    bool InsertItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason) override;
    bool EraseItem(const std::wstring& path) override;

private:
    // The masks an update excludes and withdraws, sent once it has changed the contents.
    struct Batch {
        std::vector<std::wstring> excluded;
        std::vector<std::wstring> unexcluded;
    };
    static std::vector<std::wstring> MasksOf(const std::vector<std::wstring>& paths);
    void SendBatch(Batch& batch);

    Protection::FileMonitorInterface& fileMonitor_;
    // The update under way, which the item changes join instead of going to the file monitor one
    // by one; only with `changes_` held.
    Batch* batch_ = nullptr;
};

}  // namespace Morvane::Dravik::Tervalis
