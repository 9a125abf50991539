#pragma once

#include "common/time/TimeAdjustorInterface.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Morvane::Dravik::Common {

// Universal/local conversion with the offset in force at the moment of the call (not at the
// converted time). Throws std::runtime_error or std::out_of_range when the C run time cannot
// convert the current time.
class PosixTimeAdjustor final : public TimeAdjustorInterface<boost::posix_time::ptime> {
public:
    boost::posix_time::time_duration GetUtcOffset() const override;
    boost::posix_time::ptime ToUtc(const boost::posix_time::ptime& local) const override;
    boost::posix_time::ptime ToLocal(const boost::posix_time::ptime& universal) const override;
};

}  // namespace Morvane::Dravik::Common
