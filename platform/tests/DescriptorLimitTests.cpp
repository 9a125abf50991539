/*
 * Checks how the open-file limit of a process is raised: the soft limit goes up but not down,
 * stops at the hard limit, and passes it just when the process may raise that too. Where a test
 * needs room it first lowers the limits with setrlimit, then compares the result of the raise with
 * what getrlimit reports. These limits belong to the whole process, so the fixture saves them
 * before a test and restores them after it.
 */
#include "platform/process/DescriptorLimit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace Morvane::Platform::DescriptorLimitTests {
namespace {

// Whether the process may raise its hard limits (CAP_SYS_RESOURCE among its effective
// capabilities; root in a container may lack it).
bool MayRaiseHardLimits()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0) {
            constexpr int capSysResource = 24;
            // The value is a hexadecimal mask with one bit per capability number, so shifting
            // right by 24 puts the wanted bit lowest. substr(7) drops the label, and stoull skips
            // the whitespace after it.
            return ((std::stoull(line.substr(7), nullptr, 16) >> capSysResource) & 1) != 0;
        }
    }
    return false;
}

// Puts the process's descriptor limits back when the test ends.
class DescriptorLimitTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original_), 0); }
    void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &original_); }

    static rlimit Current()
    {
        rlimit current{};
        ::getrlimit(RLIMIT_NOFILE, &current);
        return current;
    }

    rlimit original_{};
};

TEST_F(DescriptorLimitTest, RaisesTheSoftLimitAndNeverLowersIt)
{
    // The values 200 and 100 used below must fit under the hard limit. RLIM_INFINITY, the largest
    // value, passes this check.
    if (original_.rlim_max < 300) {
        GTEST_SKIP() << "the hard limit leaves no room below it";
    }
    const rlimit lowered{100, original_.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_EQ(RaiseDescriptorLimit(200), 200u);
    EXPECT_EQ(RaiseDescriptorLimit(50), 200u) << "a smaller wish leaves the limit";
    EXPECT_EQ(Current().rlim_cur, 200u);
    EXPECT_EQ(Current().rlim_max, original_.rlim_max);
}

TEST_F(DescriptorLimitTest, RaisedToTheHardLimitTheSoftLimitStopsThereWhateverTheRight)
{
    if (original_.rlim_max == RLIM_INFINITY || original_.rlim_max < 200) {
        GTEST_SKIP() << "no hard limit to raise the soft one to";
    }
    const rlimit lowered{100, original_.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(DescriptorLimit(), 100u);

    EXPECT_EQ(RaiseDescriptorLimitToHard(), original_.rlim_max);
    EXPECT_EQ(DescriptorLimit(), original_.rlim_max);
    EXPECT_EQ(Current().rlim_max, original_.rlim_max);
}

TEST_F(DescriptorLimitTest, BeyondTheHardLimitAProcessWithTheRightRaisesItAndAnyOtherStopsAtIt)
{
    if (MayRaiseHardLimits()) {
        // With the hard limit at 200, a wish for 400 has to move both limits. Restoring the
        // original hard limit in TearDown needs the same right.
        const rlimit lowered{100, 200};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        EXPECT_EQ(RaiseDescriptorLimit(400), 400u);
        EXPECT_EQ(Current().rlim_max, 400u);
        EXPECT_EQ(Current().rlim_cur, 400u);
        return;
    }
    // Without the right a lowered hard limit could not be given back, so this one stays.
    if (original_.rlim_max == RLIM_INFINITY) {
        GTEST_SKIP() << "no hard limit to stop at";
    }
    EXPECT_EQ(RaiseDescriptorLimit(original_.rlim_max + 100), original_.rlim_max);
    EXPECT_EQ(Current().rlim_max, original_.rlim_max);
}

}  // namespace
}  // namespace Morvane::Platform::DescriptorLimitTests
