/*
 * Turns a listing of volumes into reports of added and removed drives, in two stages.
 * EnumerateVolumes lists the volumes on the calling thread, gathers their mount paths into one set
 * and posts that set to the executor. There MonitoredDrives filters it by drive type, compares it
 * with the set kept from the task before and calls the callbacks. The kept set changes only inside
 * posted tasks, so it has no lock and relies on the executor running them one at a time.
 */
#include "service/windows/DriveNotifier.h"

#include "common/async/ExecutorInterface.h"
#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/volumes/VolumeProbe.h"
#include "contracts/protection/session/SessionInterface.h"

#include <algorithm>
#include <cassert>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

namespace Morvane::Dravik::Tervalis::Windows {

using Common::Windows::EscapedUtf8;
using Common::Windows::GetWin32ErrorText;
namespace DriveType = Platform::Volumes::DriveType;

class DriveNotifier::MonitoredDrives {
public:
    using Callback = std::function<void(const std::wstring&)>;

    MonitoredDrives(bool removableDriveProtection, std::shared_ptr<VolumeSourceInterface> volumes)
        : removableDriveProtection_(removableDriveProtection), volumes_(std::move(volumes))
    {
    }

    // Keeps the drives of the scan that should be monitored and reports the difference.
    void Update(std::set<std::wstring> drives, const Callback& added, const Callback& removed)
    {
        // Only the executor's runner comes here: checked in debug builds.
        assert(runner_ == std::thread::id{} || runner_ == std::this_thread::get_id());
        runner_ = std::this_thread::get_id();
        // The filter has to come before the comparison: a kept drive whose type is no longer one
        // to monitor drops out here and is then reported as removed.
        std::erase_if(drives, [this](const std::wstring& path) { return !ShouldMonitorDrive(path); });
        std::vector<std::wstring> gone;
        std::vector<std::wstring> come;
        std::set_difference(drives_.begin(), drives_.end(), drives.begin(), drives.end(), std::back_inserter(gone));
        std::set_difference(drives.begin(), drives.end(), drives_.begin(), drives_.end(), std::back_inserter(come));
        // The sets are finished with here; the reports below work from the two lists alone.
        drives_ = std::move(drives);
        for (const auto& path : come) {
            if (added) {
                added(path);
            }
        }
        for (const auto& path : gone) {
            if (removed) {
                removed(path);
            }
        }
    }

private:
    bool ShouldMonitorDrive(const std::wstring& path) const
    {
        switch (volumes_->DriveType(path)) {
        case DriveType::Removable:
            LOG_INFO << "Found removable drive: " << EscapedUtf8(path) << " (should "
                     << (removableDriveProtection_ ? "" : "not ") << "be monitored)";
            return removableDriveProtection_;
        case DriveType::Fixed:
            LOG_INFO << "Found fixed drive: " << EscapedUtf8(path);
            return true;
        // Other drive types are left out without a log line.
        default:
            return false;
        }
    }

    std::set<std::wstring> drives_;
    std::thread::id runner_;
    bool removableDriveProtection_;
    // Shared with the notifier, so a task already running can still ask for drive types after the
    // notifier is destroyed.
    std::shared_ptr<VolumeSourceInterface> volumes_;
};

// The source is copied into volumes_ and only then moved into MonitoredDrives. Members are
// initialised in declaration order, so volumes_ must stay declared before monitored_.
DriveNotifier::DriveNotifier(Async::ExecutorInterface& executor, std::shared_ptr<Protection::SessionInterface> session,
                             bool removableDriveProtection, std::shared_ptr<VolumeSourceInterface> volumes)
    : executor_(executor),
      session_(std::move(session)),
      volumes_(volumes),
      monitored_(std::make_shared<MonitoredDrives>(removableDriveProtection, std::move(volumes)))
{
}

DriveNotifier::~DriveNotifier()
{
    session_.reset();
    monitored_.reset();
    driveAddedCallback = nullptr;
    driveRemovedCallback = nullptr;
}

void DriveNotifier::EnumerateVolumes()
{
    if (!session_ || !session_->IsSessionCreated()) {
        LOG_WARNING << "Skipping enumeration of volumes. Session is not created.";
        return;
    }
    std::uint32_t error = 0;
    const auto volumes = volumes_->ListVolumes(error);
    if (!volumes) {
        // A passing failure must not look like every drive leaving: keep the drives as they are.
        LOG_WARNING << "Couldn't enumerate volumes: " << GetWin32ErrorText(error);
        return;
    }
    // A set, so a path listed twice counts once and the order suits the comparison in Update.
    std::set<std::wstring> drives;
    for (const auto& volume : *volumes) {
        if (volume.error != 0) {
            LOG_WARNING << "Couldn't find volume path names for " << EscapedUtf8(volume.volumeName) << ": "
                        << GetWin32ErrorText(volume.error);
            // Only this volume is skipped; the scan goes on with the others.
            continue;
        }
        for (const auto& path : volume.mountPaths) {
            if (path.empty()) {
                continue;
            }
            LOG_DEBUG << "Volume " << EscapedUtf8(volume.volumeName) << " contains \"" << EscapedUtf8(path) << "\"";
            drives.insert(path);
        }
    }
    // The lambda is mutable so that the captured set can be moved into Update instead of copied.
    executor_.Post([monitored = std::weak_ptr<MonitoredDrives>(monitored_), added = driveAddedCallback,
                    removed = driveRemovedCallback, drives = std::move(drives)]() mutable {
        if (const auto alive = monitored.lock()) {
            alive->Update(std::move(drives), added, removed);
        }
    });
}

}  // namespace Morvane::Dravik::Tervalis::Windows
