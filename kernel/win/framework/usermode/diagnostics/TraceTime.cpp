/*
 * Converts wall-clock instants into broken-down UTC or local times with millisecond precision, and
 * turns a broken-down UTC time back into a FILETIME count. Both forward conversions share
 * FromBrokenDown, while ToFileTime checks its fields, goes through timegm and leaves the change of
 * epoch to FileTimeOf.
 */
#include "kernel/win/framework/usermode/diagnostics/TraceTime.h"

#include "core/common/Error.h"

namespace Morvane::Kernel::UserMode::Diagnostics {

namespace {

TraceTime FromBrokenDown(const std::tm& parts, long nanoseconds)
{
    // std::tm counts years from 1900 and months from 0, so 124 and 2 become 2024 and 3. The
    // division truncates: 45,999,999 ns gives 45 ms.
    return TraceTime{static_cast<std::uint16_t>(parts.tm_year + 1900), static_cast<std::uint16_t>(parts.tm_mon + 1),
                     static_cast<std::uint16_t>(parts.tm_mday),        static_cast<std::uint16_t>(parts.tm_hour),
                     static_cast<std::uint16_t>(parts.tm_min),         static_cast<std::uint16_t>(parts.tm_sec),
                     static_cast<std::uint16_t>(nanoseconds / 1'000'000)};
}

}  // namespace

std::timespec CurrentSystemTime()
{
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

TraceTime UtcTimeOf(const std::timespec& instant)
{
    std::tm parts{};
    ::gmtime_r(&instant.tv_sec, &parts);
    return FromBrokenDown(parts, instant.tv_nsec);
}

std::optional<TraceTime> LocalTimeOf(const std::timespec& instant)
{
    std::tm parts{};
    if (::localtime_r(&instant.tv_sec, &parts) == nullptr) {
        return std::nullopt;
    }
    return FromBrokenDown(parts, instant.tv_nsec);
}

TraceTime CurrentUtcTime()
{
    return UtcTimeOf(CurrentSystemTime());
}

std::uint64_t ToFileTime(const TraceTime& utc)
{
    // The day test allows 31 in any month; the timegm round trip below settles the rest. February
    // 30, 2023 comes back as March 2, so tm_mday 2 differs from 30 and the time is refused.
    const bool valid = utc.year >= 1601 && utc.year <= 30827 && utc.month >= 1 && utc.month <= 12 && utc.day >= 1 &&
                       utc.day <= 31 && utc.hour < 24 && utc.minute < 60 && utc.second < 60 && utc.millisecond < 1000;
    std::tm parts{};
    parts.tm_year = utc.year - 1900;
    parts.tm_mon = utc.month - 1;
    parts.tm_mday = utc.day;
    parts.tm_hour = utc.hour;
    parts.tm_min = utc.minute;
    parts.tm_sec = utc.second;
    const std::time_t seconds = valid ? ::timegm(&parts) : -1;
    // timegm normalises a day that the month lacks; such a time does not exist.
    if (!valid || parts.tm_mday != utc.day) {
        throw Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure, L"Failed to convert to FILETIME")
            .AddWindowsError(87);
    }
    return FileTimeOf(std::timespec{seconds, long{utc.millisecond} * 1'000'000});
}

}  // namespace Morvane::Kernel::UserMode::Diagnostics
