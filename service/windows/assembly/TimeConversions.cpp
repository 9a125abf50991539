/*
 * Converts unsigned setting values to signed chrono durations, with one checked multiplication
 * behind the three public functions. Each of them passes its factor and the unit name that the
 * warning prints.
 */
#include "service/windows/assembly/TimeConversions.h"

#include <limits>

#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

// value x factor, or the largest signed 64-bit value with a warning.
std::int64_t SaturatingProduct(std::uint64_t value, std::int64_t factor, const char* unit)
{
    // Dividing the limit avoids the overflow that testing the product would run into. For minutes
    // the limit is 9223372036854775807 / 60000000000 = 153722867: that many still convert,
    // 153722868 gives kLargest. The test also keeps the signed cast below lossless.
    if (value > static_cast<std::uint64_t>(kLargest / factor)) {
        LOG_WARNING << value << " " << unit << " exceed the largest duration; using " << kLargest << " instead";
        return kLargest;
    }
    return static_cast<std::int64_t>(value) * factor;
}

}  // namespace

std::chrono::nanoseconds SecondsToNanoseconds(std::uint64_t seconds)
{
    return std::chrono::nanoseconds(SaturatingProduct(seconds, 1'000'000'000, "seconds"));
}

std::chrono::nanoseconds MinutesToNanoseconds(std::uint64_t minutes)
{
    return std::chrono::nanoseconds(SaturatingProduct(minutes, 60'000'000'000, "minutes"));
}

std::chrono::milliseconds SecondsToMilliseconds(std::uint64_t seconds)
{
    return std::chrono::milliseconds(SaturatingProduct(seconds, 1000, "seconds"));
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
