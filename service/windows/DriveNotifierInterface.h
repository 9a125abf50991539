#pragma once

#include <functional>
#include <string>

namespace Morvane::Dravik::Tervalis {

// Finds the drives to protect and reports each drive that becomes monitored and each that is
// no longer monitored.
class DriveNotifierInterface {
public:
    virtual void EnumerateVolumes() = 0;
    virtual ~DriveNotifierInterface() = default;

    // Called with a mount path such as C:\; empty callbacks are skipped.
    std::function<void(const std::wstring&)> driveAddedCallback;
    std::function<void(const std::wstring&)> driveRemovedCallback;
};

}  // namespace Morvane::Dravik::Tervalis
