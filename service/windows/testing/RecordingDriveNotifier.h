#pragma once

// Test double of DriveNotifierInterface: records "DriveNotifier::EnumerateVolumes" and
// "~DriveNotifier" into an optional shared log and counts the scans.

#include "common/testing/SharedCallLog.h"
#include "service/windows/DriveNotifierInterface.h"

#include <atomic>
#include <memory>

namespace Morvane::Dravik::Tervalis::Testing {

class RecordingDriveNotifier final : public DriveNotifierInterface {
public:
    explicit RecordingDriveNotifier(std::shared_ptr<Morvane::Testing::SharedCallLog> log = nullptr)
        : log_(std::move(log))
    {
    }
    ~RecordingDriveNotifier() override { Morvane::Testing::RecordCall(log_, "~DriveNotifier"); }

    void EnumerateVolumes() override
    {
        ++scans;
        Morvane::Testing::RecordCall(log_, "DriveNotifier::EnumerateVolumes");
    }

    std::atomic<int> scans{0};

private:
    std::shared_ptr<Morvane::Testing::SharedCallLog> log_;
};

}  // namespace Morvane::Dravik::Tervalis::Testing
