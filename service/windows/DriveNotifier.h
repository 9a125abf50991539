#pragma once

#include "service/windows/DriveNotifierInterface.h"
#include "service/windows/VolumeSourceInterface.h"

#include <memory>
#include <set>
#include <string>

namespace Morvane::Dravik::Async {
class ExecutorInterface;
}

namespace Morvane::Dravik::Tervalis::Protection {
class SessionInterface;
}

namespace Morvane::Dravik::Tervalis::Windows {

// Scans the volumes on the caller's thread and applies the result on its executor: fixed drives,
// and removable drives when removable-drive protection is on, are monitored; the difference with
// the drives reported before goes to the callbacks (added drives first, each list in ascending
// order). Nothing is scanned while no driver session exists, and a scan whose volume list cannot
// be read keeps the drives as they are.
//
// Threads and lifetime: EnumerateVolumes may be called from any thread, one call at a time. The
// task it posts holds a weak reference to the drives it compares against and a copy of the
// callbacks as they were at the call, never `this`: a notifier destroyed before its task runs
// makes the task do nothing, and a task already running finishes on what it holds. The callbacks
// run on the executor.
class DriveNotifier final : public DriveNotifierInterface {
public:
    DriveNotifier(Async::ExecutorInterface& executor, std::shared_ptr<Protection::SessionInterface> session,
                  bool removableDriveProtection,
                  std::shared_ptr<VolumeSourceInterface> volumes = MakeSystemVolumeSource());
    ~DriveNotifier() override;
    DriveNotifier(const DriveNotifier&) = delete;
    DriveNotifier& operator=(const DriveNotifier&) = delete;

    void EnumerateVolumes() override;

private:
    // The drives monitored and the rule that picks them; touched only by tasks on the executor.
    class MonitoredDrives;

    Async::ExecutorInterface& executor_;
    std::shared_ptr<Protection::SessionInterface> session_;
    std::shared_ptr<VolumeSourceInterface> volumes_;
    std::shared_ptr<MonitoredDrives> monitored_;
};

}  // namespace Morvane::Dravik::Tervalis::Windows
