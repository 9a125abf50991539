/*
 * Checks time reading and zone conversion against the process's own TZ setting. ScopedTimeZone
 * switches TZ and calls tzset, so an object built after it sees the chosen zone, and puts the
 * former state back when it goes out of scope. TZ belongs to the whole process, so these tests
 * must not run beside other threads that read local time. The readings from live clocks are
 * compared by order or within a few seconds, the conversions exactly.
 */
#include "common/time/Clock.h"
#include "common/time/PosixTime.h"
#include "common/time/PosixTimeAdjustor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace pt = boost::posix_time;
using namespace Morvane::Dravik::Common;

namespace {

// Sets the process time zone (TZ) for the life of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        // Copied into a string at once, because the setenv call below may invalidate the pointer
        // from getenv.
        if (const char* old = std::getenv("TZ")) {
            previous_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all; the destructor then removes the variable, which differs
    // from setting it to "".
    std::optional<std::string> previous_;
};

const pt::ptime noon(boost::gregorian::date(2021, 3, 4), pt::hours(12));

}  // namespace

TEST(Clock, NeverGoesBackwards)
{
    const Clock clock;
    auto previous = clock.Now();
    for (int i = 0; i < 1000; ++i) {
        // Even steps take the high-resolution reading and odd ones the plain one, so the two must
        // share one timeline.
        const auto now = i % 2 ? clock.Now() : clock.NowHighResolution();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(PosixTimeAdjustor, ConvertsWithTheZonesCurrentOffset)
{
    // POSIX TZ strings count west as positive: "UTC-1" is one hour east of Greenwich.
    struct Case {
        const char* zone;
        pt::time_duration offset;
    };
    const Case cases[] = {{"UTC-1", pt::hours(1)}, {"UTC+5", pt::hours(-5)}, {"UTC0", pt::hours(0)},
        {"IST-5:30", pt::hours(5) + pt::minutes(30)}};
    for (const auto& c : cases) {
        // Declared before the adjustor, so the adjustor sees this zone, and ended with each pass,
        // so the next case starts from the former TZ.
        ScopedTimeZone zone(c.zone);
        const PosixTimeAdjustor adjustor;
        EXPECT_EQ(adjustor.GetUtcOffset(), c.offset) << c.zone;
        EXPECT_EQ(adjustor.ToLocal(noon), noon + c.offset) << c.zone;
        EXPECT_EQ(adjustor.ToUtc(noon + c.offset), noon) << c.zone;
    }
}

TEST(PosixTimeAdjustor, SpecialValuesSurvive)
{
    ScopedTimeZone zone("UTC-1");
    const PosixTimeAdjustor adjustor;
    EXPECT_TRUE(adjustor.ToLocal(pt::ptime(pt::not_a_date_time)).is_not_a_date_time());
    EXPECT_TRUE(adjustor.ToUtc(pt::ptime(pt::not_a_date_time)).is_not_a_date_time());
    EXPECT_TRUE(adjustor.ToLocal(pt::ptime(pt::pos_infin)).is_pos_infinity());
    EXPECT_TRUE(adjustor.ToUtc(pt::ptime(pt::neg_infin)).is_neg_infinity());
}

TEST(PosixTime, LocalAndUniversalDifferByTheZoneOffset)
{
    ScopedTimeZone zone("UTC-2");
    const PosixTime time;
    const auto universal = time.Now(true);
    const auto local = time.Now(false);
    const auto seconds = static_cast<long long>(std::time(nullptr));
    // Read one after the other: allow a few seconds of scheduling delay between the reads.
    EXPECT_LE(std::abs(universal.total_seconds() - seconds), 5);
    // "UTC-2" lies two hours east, so local minus universal is two hours plus the delay between
    // the two reads.
    EXPECT_LE(std::abs((local - universal - pt::hours(2)).total_seconds()), 5);
}
