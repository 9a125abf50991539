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
    void UpdateDrives(std::set<std::wstring> drives);
    bool ShouldMonitorDrive(const std::wstring& path) const;

    Async::ExecutorInterface& executor_;
    std::set<std::wstring> monitoredDrives_;
    std::shared_ptr<Protection::SessionInterface> session_;
    bool removableDriveProtection_;
    std::shared_ptr<VolumeSourceInterface> volumes_;
};

}  // namespace Morvane::Dravik::Tervalis::Windows
