#pragma once

// The time of trace lines and log file names, and its FILETIME form.

#include "platform/clock/FileTime.h"

#include <cstdint>
#include <ctime>
#include <optional>

namespace Morvane::Kernel::UserMode::Diagnostics {

// A broken-down time, to the millisecond.
struct TraceTime {
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t day = 0;
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t millisecond = 0;
};

// The system's wall clock.
std::timespec CurrentSystemTime();
TraceTime UtcTimeOf(const std::timespec& instant);
// Nothing when the conversion to the local time zone fails.
std::optional<TraceTime> LocalTimeOf(const std::timespec& instant);
TraceTime CurrentUtcTime();

// 100-nanosecond intervals since 1601-01-01 UTC of a UTC time; an impossible time raises
// Common::Error code 1 "Failed to convert to FILETIME" with Windows error 87.
std::uint64_t ToFileTime(const TraceTime& utc);
// The FILETIME of an instant of the wall clock (0 before 1601).
using Platform::FileTimeOf;

}  // namespace Morvane::Kernel::UserMode::Diagnostics
