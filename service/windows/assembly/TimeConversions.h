#pragma once

// The time conversions of the builder's factories: setting values in seconds or minutes to the
// nanoseconds of timers and intervals, seconds to the milliseconds of request time-outs.
//
//   std::chrono::nanoseconds period = SecondsToNanoseconds(settings.SendIntervalSeconds);
//
// A value too large for signed 64-bit nanoseconds (minutes x 60,000,000,000 of a 32-bit setting
// can be) gives the largest one, with a warning, instead of wrapping round.

#include <chrono>
#include <cstdint>

namespace Morvane::Dravik::Tervalis::Backend::Windows {

std::chrono::nanoseconds SecondsToNanoseconds(std::uint64_t seconds);
std::chrono::nanoseconds MinutesToNanoseconds(std::uint64_t minutes);
std::chrono::milliseconds SecondsToMilliseconds(std::uint64_t seconds);

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
