/*
 * Measures the wall clock from the start of 1970, in universal or local time.
 */
#include "common/time/PosixTime.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Morvane::Dravik::Common {

boost::posix_time::time_duration PosixTime::Now(bool universal) const
{
    // Built once, on the first call, and shared by both readings.
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const auto now = universal ? boost::posix_time::microsec_clock::universal_time()
                               : boost::posix_time::microsec_clock::local_time();
    return now - epoch;
}

}  // namespace Morvane::Dravik::Common
