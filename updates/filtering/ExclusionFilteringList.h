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
// (FileMonitorInterface::StopRuleWork): what it withdraws stays owed until all of it was sent.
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
    void SendItem(const std::wstring& path, bool listed) override;
    // What the change excludes goes out as one list, then what it withdraws as one list.
    void SendBatch(std::vector<std::wstring> listed, std::vector<std::wstring> unlisted,
                   std::function<void()> withdrawn) override;

private:
    static std::vector<std::wstring> MasksOf(const std::vector<std::wstring>& paths);

    Protection::FileMonitorInterface& fileMonitor_;
};

}  // namespace Morvane::Dravik::Tervalis
