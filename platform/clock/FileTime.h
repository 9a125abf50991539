#pragma once

// FILETIME: the time stamps of the Windows formats, in 100-nanosecond intervals since
// 1601-01-01 UTC.

#include <cstdint>
#include <ctime>

namespace Morvane::Platform {

// 1970-01-01 UTC as a FILETIME.
inline constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
inline constexpr std::uint64_t kFileTimeIntervalsPerSecond = 10'000'000;

// The FILETIME of an instant of the wall clock (0 before 1601).
constexpr std::uint64_t FileTimeOf(const std::timespec& instant) noexcept
{
    constexpr auto kPerSecond = static_cast<std::int64_t>(kFileTimeIntervalsPerSecond);
    constexpr auto kUnixEpoch = static_cast<std::int64_t>(kUnixEpochAsFileTime);
    const std::int64_t value = static_cast<std::int64_t>(instant.tv_sec) * kPerSecond + instant.tv_nsec / 100 + kUnixEpoch;
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The wall clock now as a FILETIME.
inline std::uint64_t FileTimeNow() noexcept
{
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return FileTimeOf(now);
}

}  // namespace Morvane::Platform
