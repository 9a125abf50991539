/*
 * Converts between universal and local time by adding or subtracting one offset, computed anew
 * from the current time on each call.
 */
#include "common/time/PosixTimeAdjustor.h"

#include <boost/date_time/c_local_time_adjustor.hpp>

#include <ctime>
#include <stdexcept>

namespace Morvane::Dravik::Common {

boost::posix_time::time_duration PosixTimeAdjustor::GetUtcOffset() const
{
    // Whole seconds are enough, since both sides of the subtraction below start from this value.
    const std::time_t now = std::time(nullptr);
    std::tm broken{};
    if (::gmtime_r(&now, &broken) == nullptr) {
        throw std::runtime_error("could not convert calendar time to UTC time");
    }
    // tm counts years from 1900 and months from 0: 124 and 0 become January 2024.
    const boost::posix_time::ptime universal(
        boost::gregorian::date(static_cast<unsigned short>(broken.tm_year + 1900),
            static_cast<unsigned short>(broken.tm_mon + 1), static_cast<unsigned short>(broken.tm_mday)),
        boost::posix_time::time_duration(broken.tm_hour, broken.tm_min, broken.tm_sec));
    const auto local = boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(universal);
    // With 14:00 local and 12:00 universal the offset is +2 hours.
    return local - universal;
}

boost::posix_time::ptime PosixTimeAdjustor::ToUtc(const boost::posix_time::ptime& local) const
{
    return local - GetUtcOffset();
}

boost::posix_time::ptime PosixTimeAdjustor::ToLocal(const boost::posix_time::ptime& universal) const
{
    return universal + GetUtcOffset();
}

}  // namespace Morvane::Dravik::Common
