#pragma once

// The machine's processor times, from /proc/stat.
//
//   auto before = GetSystemTimes();  ...  auto after = GetSystemTimes();
//   busy share = 1 - (after.idle - before.idle) / ((after.kernel + after.user) - (before.kernel + before.user))

#include <cstdint>
#include <optional>

namespace Morvane::Platform {

// Times since boot, summed over all processors, in 100 ns units. Kernel time includes the idle
// time, as on Windows; waiting for I/O counts as idle, time taken by a hypervisor as kernel.
struct SystemTimes {
    std::uint64_t idle = 0;
    std::uint64_t kernel = 0;
    std::uint64_t user = 0;
};

std::optional<SystemTimes> GetSystemTimes();

// A steady millisecond count (the stand-in for the tick count; it does not wrap).
std::uint64_t TickCount64();

}  // namespace Morvane::Platform
