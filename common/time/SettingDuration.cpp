/*
 * Turns a setting's count and unit into nanoseconds, capped at the largest value and raised to the
 * floor, and words durations for the warnings.
 */
#include "common/time/SettingDuration.h"

#include <limits>

#include "common/logging/Logger.h"

namespace Morvane::Dravik::Common {

namespace {

std::string Counted(std::int64_t count, const char* singular, const char* plural)
{
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

}  // namespace

// Picks the largest unit that divides the duration exactly: 3600 s gives "1 hour", 90 s stays "90
// s". Zero divides by everything, so it is kept from the first two units and becomes "0 s".
std::string DurationText(std::chrono::nanoseconds duration)
{
    using namespace std::chrono;
    const auto count = duration.count();
    if (count != 0 && count % duration_cast<nanoseconds>(hours(1)).count() == 0) {
        return Counted(duration_cast<hours>(duration).count(), "hour", "hours");
    }
    if (count != 0 && count % duration_cast<nanoseconds>(minutes(1)).count() == 0) {
        return Counted(duration_cast<minutes>(duration).count(), "minute", "minutes");
    }
    if (count % duration_cast<nanoseconds>(seconds(1)).count() == 0) {
        return std::to_string(duration_cast<seconds>(duration).count()) + " s";
    }
    if (count % duration_cast<nanoseconds>(milliseconds(1)).count() == 0) {
        return std::to_string(duration_cast<milliseconds>(duration).count()) + " ms";
    }
    return std::to_string(count) + " ns";
}

std::chrono::nanoseconds SettingDuration(std::string_view name, std::uint64_t count, std::chrono::nanoseconds unit,
                                         std::chrono::nanoseconds floor)
{
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    // A unit of zero or less counts as 1 ns, which also keeps the division below valid.
    const std::int64_t unitCount = unit.count() > 0 ? unit.count() : 1;
    std::chrono::nanoseconds duration;
    // Compared before multiplying, so the product cannot overflow. For minutes the limit is
    // 153722867.
    if (count > static_cast<std::uint64_t>(largest / unitCount)) {
        duration = std::chrono::nanoseconds(largest);
        LOG_WARNING << name << " of " << count << " exceeds the largest duration; taken as " << largest << " ns";
    } else {
        duration = std::chrono::nanoseconds(static_cast<std::int64_t>(count) * unitCount);
    }
    // A capped duration is never below a floor, so the two warnings exclude each other.
    if (duration < floor) {
        LOG_WARNING << name << " of " << count << " taken as " << DurationText(floor);
        return floor;
    }
    return duration;
}

}  // namespace Morvane::Dravik::Common
