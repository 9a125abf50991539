#pragma once

// Recording fake of GlobalUpdaterInterface: counts the calls and keeps the enabled flags given.
//
//   Testing::RecordingGlobalUpdater updater;
//   subscriber.Update(previous, current);          // calls SetUpdatesEnabled
//   EXPECT_EQ(updater.EnabledFlags(), std::vector<bool>{true});

#include <mutex>
#include <vector>

#include "updates/GlobalUpdaterInterface.h"

namespace Morvane::Dravik::Tervalis::Testing {

class RecordingGlobalUpdater final : public GlobalUpdaterInterface {
public:
    void UpdateNow() override
    {
        std::lock_guard lock(mutex_);
        ++updates_;
    }
    void Cancel() override
    {
        std::lock_guard lock(mutex_);
        ++cancels_;
    }
    void SetUpdatesEnabled(bool enabled) override
    {
        std::lock_guard lock(mutex_);
        enabled_.push_back(enabled);
    }

    int UpdateNowCalls() const
    {
        std::lock_guard lock(mutex_);
        return updates_;
    }
    int CancelCalls() const
    {
        std::lock_guard lock(mutex_);
        return cancels_;
    }
    std::vector<bool> EnabledFlags() const
    {
        std::lock_guard lock(mutex_);
        return enabled_;
    }

private:
    mutable std::mutex mutex_;
    int updates_ = 0;
    int cancels_ = 0;
    std::vector<bool> enabled_;
};

}  // namespace Morvane::Dravik::Tervalis::Testing
