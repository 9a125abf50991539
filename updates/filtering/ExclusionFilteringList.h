#pragma once

// "User Exclusions": the user's white list of paths whose file changes are not monitored. Each
// listed path is excluded from change monitoring by its folder mask.
//
//   ExclusionFilteringList exclusions(L"User Exclusions", files, statistics, fileMonitor);
//   exclusions.AddItem(L"C:\\Data", nullptr);       // excludes C:\Data\*
//   exclusions.AddItem(L"D:\\*.tmp", nullptr);      // excludes D:\*.tmp as it is
//   exclusions.Find(L"D:\\x.tmp");                  // true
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
    // path's folder mask.
    void OnSessionStarted() override;
    void Accept(FilteringListVisitor& visitor) override;

    // A path holding '*' or '?' as it is; any other path with "\*" appended; "" stays "".
    static std::wstring ToExclusionMask(const std::wstring& path);

protected:
    void ClearItems() override;
    bool InsertItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason) override;
    bool EraseItem(const std::wstring& path) override;

private:
    Protection::FileMonitorInterface& fileMonitor_;
};

}  // namespace Morvane::Dravik::Tervalis
