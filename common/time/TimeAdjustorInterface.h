#pragma once

namespace Morvane::Dravik::Common {

// Converts wall-clock times of type Time between universal and local time.
template <class Time>
class TimeAdjustorInterface {
public:
    using Duration = typename Time::time_duration_type;

    virtual ~TimeAdjustorInterface() = default;

    // The offset of local time from universal time now (positive east of Greenwich,
    // daylight saving included when in force).
    virtual Duration GetUtcOffset() const = 0;
    // A local time made universal with the current offset.
    virtual Time ToUtc(const Time& local) const = 0;
    // A universal time made local with the current offset.
    virtual Time ToLocal(const Time& universal) const = 0;
};

}  // namespace Morvane::Dravik::Common
