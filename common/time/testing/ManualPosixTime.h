#pragma once

// Test double of PosixTimeInterface: a wall clock that stands still until the test sets it.
//
//   Common::Testing::ManualPosixTime time;
//   time.Set(boost::posix_time::milliseconds(1'700'000'000'123));   // both readings
//   component.Record();                                             // sees that time
//
// It answers the same time for the universal and the local reading unless the local offset is
// set. Any thread may read and move it.

#include "common/time/PosixTimeInterface.h"

#include <mutex>

namespace Morvane::Dravik::Common::Testing {

class ManualPosixTime final : public PosixTimeInterface {
public:
    boost::posix_time::time_duration Now(bool universal) const override
    {
        std::lock_guard lock(mutex_);
        return universal ? now_ : now_ + localOffset_;
    }

    void Set(boost::posix_time::time_duration now)
    {
        std::lock_guard lock(mutex_);
        now_ = now;
    }
    void Advance(boost::posix_time::time_duration by)
    {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    // The local calendar time minus the universal time.
    void SetLocalOffset(boost::posix_time::time_duration offset)
    {
        std::lock_guard lock(mutex_);
        localOffset_ = offset;
    }

private:
    mutable std::mutex mutex_;
    boost::posix_time::time_duration now_ = boost::posix_time::seconds(1'700'000'000);
    boost::posix_time::time_duration localOffset_;
};

}  // namespace Morvane::Dravik::Common::Testing
