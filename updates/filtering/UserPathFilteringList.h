#pragma once

// A user's white or black list of image path masks ("User White Path", "User Black Path",
// "User Backup White Path"): every change is pushed to the driver as the trust status of the
// image file and of each running process with that image, and a black-listed running process is
// terminated with its family.
//
//   UserPathFilteringList black(L"User Black Path", FilteringListColour::Black, TrustStatus::BlackListed,
//                               files, statistics, checker, processes, processMonitor, familySuspender);
//   black.AddItem(L"C:\\Tools\\miner.exe", nullptr);   // status 3 for the image; its processes are ended
//   black.RemoveItem(L"C:\\Tools\\miner.exe");         // status 0 for the image, the checker's for processes
//
// A black list refuses an image that the maker or a critical signer signed (the signer facts
// of the file as it is on disk), with the warning "Not adding '<path>' to '<list>' since it
// can't be blacklisted"; nothing is listed then. Running processes are those of the collection
// whose image path equals the listed text, letter case ignored (a mask names no process), and
// when a path is listed, whose running image is the file at that path (ImagePathNamesImage.h): a
// process run over the path's file, or whose file there was deleted or replaced, is left as it is.
// When a path is unlisted, every running process with that image path, whatever lies at the path
// now, is set to the checker's status: none keeps a status the path lent it.
// A single item added or removed sets its image's status with one request on the changing
// thread; a session start, a document update and a change of many items (ChangeItems) send
// their images as one list each, even a list of one
// (ProcessMonitorInterface::SetImageFileTrustStatusList: on the "rules" executor, in the order
// sent, which a stop ends midway), and the running processes are matched against a whole list
// in one walk.
//
// Threads: as FilteringList.h; the consequences of a change run on the changing thread after
// the contents are unlocked, terminations last.

#include "updates/filtering/PathFilteringList.h"

#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/processmonitor/ProcessMonitorInterface.h"
#include "contracts/protection/suspension/ProcessSuspenderInterface.h"
#include "contracts/protection/trust/TrustStatusCheckerInterface.h"

#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis {

class UserPathFilteringList final : public PathFilteringList {
public:
    // `files` may be null (no signer check then); the others outlive the list. `suspender` ends the
    // black-listed processes alone: the parent that started one is not ended with it (unless it
    // runs the listed image itself and so is one of them).
    UserPathFilteringList(std::wstring name, FilteringListColour colour, Protection::TrustStatus trustStatus,
                          std::shared_ptr<FileInfoProviderInterface> files,
                          Metrics::StatisticsCollectorInterface& statistics,
                          Protection::TrustStatusCheckerInterface& checker,
                          Protection::ProcessInfoCollectionInterface& processes,
                          Protection::ProcessMonitorInterface& processMonitor,
                          Protection::ProcessSuspenderInterface& suspender);

    // Logs "Session started, setting trust status of paths in <list>" and pushes the list's
    // status for every path as one list: black-listed running processes are terminated now.
    void OnSessionStarted() override;

protected:
    void SendItem(const std::wstring& path, bool listed) override;
    // The images the change lists go out as one list, then those it unlists as one list.
    void SendBatch(std::vector<std::wstring> listed, std::vector<std::wstring> unlisted,
                   std::function<void()> withdrawn) override;
    bool InsertItem(const std::wstring& path, const std::optional<Cfg::FilterReason>* reason) override;

private:
    std::vector<std::wstring> SortedListedPaths() const;
    // Tells the driver the image files' status (NotTrusted without one), one request on this
    // thread for a single path unless `asList`, else as one list (`sent` once all of it was
    // sent), and sets the running processes.
    void ApplyTrustStatus(const std::vector<std::wstring>& paths, std::optional<Protection::TrustStatus> status,
                          bool asList, std::function<void()> sent = {});
    // Sets each running process whose image is one of the paths: to the status (only a process that
    // is the file at its path), to the checker's status without one (every such process); a
    // black-listed process is terminated with its family after the walk.
    void ApplyToRunningProcesses(const std::vector<std::wstring>& paths, std::optional<Protection::TrustStatus> status);

    Protection::TrustStatusCheckerInterface& checker_;
    Protection::ProcessInfoCollectionInterface& processes_;
    Protection::ProcessMonitorInterface& processMonitor_;
    Protection::ProcessSuspenderInterface& suspender_;
    const Protection::TrustStatus trustStatus_;
};

}  // namespace Morvane::Dravik::Tervalis
