#pragma once

// Recording fake of GlobalUpdaterInterface: counts the calls and keeps the enabled flags given.
//
//   Testing::RecordingGlobalUpdater updater;
//   subscriber.Update(previous, current);          // calls SetUpdatesEnabled
//   EXPECT_EQ(updater.EnabledFlags(), std::vector<bool>{true});
//
// With a shared log set before the code under test runs, "GlobalUpdater::UpdateNow" and
// "GlobalUpdater::Cancel" are also recorded there, with their threads.

#include <memory>
#include <mutex>
#include <vector>

#include "common/testing/SharedCallLog.h"
#include "contracts/updates/GlobalUpdaterInterface.h"

namespace Morvane::Dravik::Tervalis::Testing {

class RecordingGlobalUpdater final : public GlobalUpdaterInterface {
public:
    void UpdateNow() override
    {
        {
            std::lock_guard lock(mutex_);
            ++updates_;
        }
        Morvane::Testing::RecordCall(sharedLog, "GlobalUpdater::UpdateNow");
    }
    void Cancel() override
    {
        {
            std::lock_guard lock(mutex_);
            ++cancels_;
        }
        Morvane::Testing::RecordCall(sharedLog, "GlobalUpdater::Cancel");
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

    std::shared_ptr<Morvane::Testing::SharedCallLog> sharedLog;

private:
    mutable std::mutex mutex_;
    int updates_ = 0;
    int cancels_ = 0;
    std::vector<bool> enabled_;
};

}  // namespace Morvane::Dravik::Tervalis::Testing
