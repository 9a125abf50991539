/*
 * Checks how the monitor compares the total CPU use with its registered thresholds, logs what it
 * finds and repeats the check on a timer. The fixture owns the use that the fake CPU reports and
 * the count of its readings, so a test sets the one, triggers a check and reads the other. Checks
 * are triggered directly or by firing the fake timer by hand, so no test waits for real time. The
 * log capture has to exist before the check whose messages it is to collect.
 */
#include "service/windows/PerfMonitor.h"

#include "common/async/Executor.h"
#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis;
using Morvane::Testing::ScopedLogCapture;

namespace {

// Holds references, not copies, so a test can change the use after the monitor has taken ownership
// of this object.
class FakeCpu final : public Common::CPUInfoInterface {
public:
    explicit FakeCpu(double& usage, int& reads) : usage_(usage), reads_(reads) {}
    boost::optional<double> GetProcessCPUUsage(Common::ProcessID<Common::SystemWideTag>) override { return boost::none; }
    double GetTotalCPUUsage() override
    {
        ++reads_;
        return usage_;
    }
    void AddProcess(Common::ProcessID<Common::SystemWideTag>) override {}
    void RemoveProcess(Common::ProcessID<Common::SystemWideTag>) override {}

private:
    double& usage_;
    int& reads_;
};

// A timer that the test fires by hand.
struct TimerState {
    std::function<void()> handler;
    std::chrono::nanoseconds duration{0};
    // Counts the calls that arm the timer, the first one from Start included.
    int armed = 0;
    // Kept outside the timer so that a test can still read it after the monitor has destroyed the
    // timer.
    bool destroyed = false;
};

class FakeTimer final : public Async::TimerInterface {
public:
    explicit FakeTimer(TimerState& state) : state_(state) {}
    ~FakeTimer() override { state_.destroyed = true; }
    void ExpiresFromNow(std::chrono::nanoseconds duration, std::function<void()> handler) override
    {
        state_.duration = duration;
        state_.handler = std::move(handler);
        ++state_.armed;
    }
    void Cancel() override { state_.handler = nullptr; }

private:
    TimerState& state_;
};

class PerfMonitorTest : public ::testing::Test {
protected:
    // Creates the monitor at the first call and returns the same one afterwards. The fake CPU
    // refers to usage and reads, which are declared before the monitor and so outlive it.
    PerfMonitor& Monitor()
    {
        if (!monitor_) {
            monitor_ = std::make_unique<PerfMonitor>(executor_, std::make_unique<FakeCpu>(usage, reads));
        }
        return *monitor_;
    }
    // Runs the armed check as the timer's executor would; the handler arms the next one.
    void Fire(TimerState& timer)
    {
        // The handler is moved out before it runs because it arms the timer again and so assigns
        // timer.handler, which must not be replaced while it executes. A moved-from function has
        // an unspecified state, hence the explicit null.
        auto handler = std::move(timer.handler);
        timer.handler = nullptr;
        ASSERT_TRUE(handler);
        handler();
    }

    double usage = 0;
    int reads = 0;

private:
    Async::Executor executor_{"perf"};
    std::unique_ptr<PerfMonitor> monitor_;
};

}  // namespace

// Both comparisons are strict, and messages follow the order of registration. A use of 70 passes
// 50 upwards and 90 downwards but not the equal 70. With 5, the line for 90 comes again, so a
// check does not remember what the last one reported.
TEST_F(PerfMonitorTest, LogsEachThresholdThatTheUsePasses)
{
    auto& monitor = Monitor();
    monitor.RegisterUpperThreshold(50);
    monitor.RegisterLowerThreshold(90);
    monitor.RegisterUpperThreshold(70);  // equal: nothing
    monitor.RegisterLowerThreshold(12.345678);
    usage = 70;
    ScopedLogCapture log;
    monitor.CheckThresholds();
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"CPU usage is higher than 50", "CPU usage is lower than 90"}));
    EXPECT_EQ(log.SeverityOf("CPU usage is higher than 50"), Logging::Severity::Info);

    log.Clear();
    usage = 5;
    monitor.CheckThresholds();
    // The threshold 12.345678 is printed with six significant digits.
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"CPU usage is lower than 90", "CPU usage is lower than 12.3457"}));
}

TEST_F(PerfMonitorTest, RefusesThresholdsOutsideZeroToAHundred)
{
    auto& monitor = Monitor();
    // NaN compares false with every number, so a test for values below 0 or above 100 would let it
    // through; it needs a check of its own or one written as being inside the range.
    for (const double value : {100.5, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        ScopedLogCapture log;
        monitor.RegisterUpperThreshold(value);
        monitor.RegisterLowerThreshold(value);
        EXPECT_EQ(log.Messages(), std::vector<std::string>(2, "Invalid threshold to register to Perf Monitor")) << value;
        EXPECT_EQ(log.SeverityOf("Invalid threshold to register to Perf Monitor"), Logging::Severity::Warning);
    }
    monitor.RegisterLowerThreshold(100);
    monitor.RegisterUpperThreshold(0);
    usage = 50;
    ScopedLogCapture log;
    monitor.CheckThresholds();
    // The limits 0 and 100 themselves are accepted. Exactly two lines also prove that none of the
    // refused values was registered.
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"CPU usage is lower than 100", "CPU usage is higher than 0"}));
}

TEST_F(PerfMonitorTest, ChecksOnEveryPeriodUntilStopped)
{
    TimerState timer;
    auto& monitor = Monitor();
    monitor.RegisterUpperThreshold(10);
    usage = 20;
    monitor.Start(std::make_unique<FakeTimer>(timer), std::chrono::seconds(5));
    EXPECT_EQ(timer.armed, 1);
    EXPECT_EQ(timer.duration, std::chrono::seconds(5));
    EXPECT_EQ(reads, 0);

    ScopedLogCapture log;
    Fire(timer);
    Fire(timer);
    EXPECT_EQ(reads, 2);
    // One arming by Start and one by each of the two fired checks make three.
    EXPECT_EQ(timer.armed, 3);
    EXPECT_EQ(log.Messages(), std::vector<std::string>(2, "CPU usage is higher than 10"));

    // Stop must destroy the timer here: the fake writes to the local state in its destructor, and
    // the monitor in the fixture outlives that state.
    monitor.Stop();
    EXPECT_TRUE(timer.destroyed);
}

TEST_F(PerfMonitorTest, WithoutATimerWarnsAndNeverChecks)
{
    TimerState first;
    auto& monitor = Monitor();
    monitor.Start(std::make_unique<FakeTimer>(first), std::chrono::seconds(1));
    ScopedLogCapture log;
    // A second Start without a timer still drops the earlier one, so the old period does not go
    // on.
    monitor.Start(nullptr, std::chrono::seconds(1));
    EXPECT_TRUE(first.destroyed);
    EXPECT_EQ(log.SeverityOf("No timer could be created; Performance Monitor updates won't be scheduled"),
              Logging::Severity::Warning);
    EXPECT_EQ(reads, 0);
}

TEST_F(PerfMonitorTest, WithoutThresholdsAChecksReadsTheUseAndSaysNothing)
{
    ScopedLogCapture log;
    Monitor().CheckThresholds();
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(log.Messages().empty());
}
