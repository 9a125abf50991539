#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Morvane::Dravik::Common {

// The wall clock as the time elapsed since 1970-01-01 00:00:00, microsecond resolution.
class PosixTimeInterface {
public:
    virtual ~PosixTimeInterface() = default;

    // universal: time since the epoch in universal time; otherwise the local calendar time
    // counted from the epoch (not the universal instant).
    virtual boost::posix_time::time_duration Now(bool universal) const = 0;
};

}  // namespace Morvane::Dravik::Common
