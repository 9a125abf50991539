#pragma once

// The one way a period, interval or lifetime read from the settings becomes a duration: the
// setting's count times its unit, in signed 64-bit nanoseconds, never below the floor its user
// needs so that no timer re-arms at once and spins.
//
//   auto period = SettingDuration("TelemetrySendingIntervalSeconds", metrics.TelemetrySendingIntervalSeconds,
//                                 std::chrono::seconds(1), std::chrono::seconds(1));
//   // 120 -> 120 s; 0 -> 1 s, with the warning "TelemetrySendingIntervalSeconds of 0 taken as 1 s"
//
// A count whose product does not fit (4294967295 minutes does not) gives the largest duration,
// with a warning that names the setting, instead of wrapping round. A floor of 0 keeps 0: for a
// value that is no timer period (a lifetime, a clean-up age), where 0 has a meaning of its own.
// Each call logs at most one line.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace Morvane::Dravik::Common {

std::chrono::nanoseconds SettingDuration(std::string_view name, std::uint64_t count, std::chrono::nanoseconds unit,
                                         std::chrono::nanoseconds floor = std::chrono::nanoseconds::zero());

// The duration in the words the warnings use: "1 s", "5 s", "1 minute", "2 hours", "250 ms".
std::string DurationText(std::chrono::nanoseconds duration);

}  // namespace Morvane::Dravik::Common
