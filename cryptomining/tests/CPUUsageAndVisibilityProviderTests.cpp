/*
 * Checks the CPU and window visibility providers with time under the test's control. The CPU test
 * measures a real busy child but supplies the tick source itself; the visibility tests fire a
 * manual timer and write the window table directly. Visibility flows from the table through a
 * monitor refresh to the provider, so a table change shows only after such a refresh.
 */
#include "cryptomining/providers/CPUUsageProvider.h"
#include "cryptomining/providers/WindowVisibilityProvider.h"

#include "common/async/testing/ManualTimer.h"
#include "common/cpu/CPUInfo.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/LogCapture.h"
#include "platform/windows_ui/TopLevelWindows.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {
namespace {

using namespace std::chrono_literals;
using Morvane::Testing::ScopedLogCapture;

TEST(CPUUsageProviderTest, ForwardsTheFiguresOfItsCPUInformationUnchanged)
{
    std::atomic<std::uint64_t> milliseconds{1000};
    CPUUsageProvider provider(std::make_unique<Common::Windows::CPUInfo>([&milliseconds] { return milliseconds.load(); }));
    Morvane::Testing::ChildProcess busy({"sh", "-c", "while :; do :; done"});
    const ProcessId pid(static_cast<std::uint32_t>(busy.Pid()));

    EXPECT_FALSE(provider.GetCPUUsage(pid));  // not monitored
    provider.MonitorProcess(pid);
    EXPECT_EQ(provider.GetCPUUsage(pid), std::optional<double>(0.0));

    // Waits for the busy child to use processor time; each sample is more than 250 ms after
    // the previous one on the provider's tick source.
    std::optional<double> usage;
    // Gives up after 600 rounds, at least 600 x 50 ms = 30 s of real sleep. Real time lets the
    // child use the processor; the 300 added to the tick source lets the provider take a new
    // sample.
    for (int attempt = 0; attempt < 600 && !(usage && *usage > 0); ++attempt) {
        std::this_thread::sleep_for(50ms);
        milliseconds += 300;
        usage = provider.GetCPUUsage(pid);
    }
    ASSERT_TRUE(usage);
    EXPECT_GT(*usage, 0.0);
    EXPECT_LE(*usage, 100.0);

    provider.UnmonitorProcess(pid);
    EXPECT_FALSE(provider.GetCPUUsage(pid));
}

class WindowVisibilityProviderTest : public ::testing::Test {
protected:
    // The window table lives in the machine root.
    Morvane::Testing::ScopedMachineRoot root;
    // Declared in order of dependency: the monitor's factory uses the timer state and the provider
    // uses the monitor, so they are destroyed the other way round.
    Async::Testing::ManualTimerState timer;
    ProcessWindowsMonitor monitor{Async::Testing::ManualTimerFactory(timer), 3s};
    WindowVisibilityProvider provider{monitor};
    const ProcessId pid{4711};
};

TEST_F(WindowVisibilityProviderTest, VisibleFromTheRefreshThatSeesAWindowUntilUnmonitored)
{
    Platform::SetTopLevelWindows({{4712, false}, {4711, true}, {4713, true}});
    provider.MonitorProcess(pid);
    monitor.Start();
    EXPECT_EQ(timer.duration, 3s);
    EXPECT_FALSE(provider.IsVisible(pid));  // before the first refresh

    ASSERT_TRUE(timer.Fire());
    EXPECT_TRUE(provider.IsVisible(pid));
    EXPECT_TRUE(provider.IsVisible(ProcessId(4713)));  // watched or not
    EXPECT_FALSE(provider.IsVisible(ProcessId(4712)));
    EXPECT_TRUE(timer.Pending());  // the next refresh is armed

    Platform::SetTopLevelWindows({{4711, false}});
    ASSERT_TRUE(timer.Fire());
    EXPECT_TRUE(provider.IsVisible(pid));  // sticky

    // Unmonitoring clears the sticky state, and the refresh below does not bring it back, as the
    // table now lists 4711 as not visible.
    provider.UnmonitorProcess(pid);
    EXPECT_FALSE(provider.IsVisible(pid));
    ASSERT_TRUE(timer.Fire());
    EXPECT_FALSE(provider.IsVisible(pid));

    monitor.Stop();
    EXPECT_TRUE(timer.destroyed);
}

TEST_F(WindowVisibilityProviderTest, AReusedPidMonitoredAnewIsNotVisible)
{
    // The first refresh records 4711 as visible before it is monitored, as an earlier process with
    // that pid would leave it. The table is then emptied, and MonitorProcess has to drop the old
    // record.
    Platform::SetTopLevelWindows({{4711, true}});
    monitor.Refresh();
    Platform::SetTopLevelWindows({});
    provider.MonitorProcess(pid);
    EXPECT_FALSE(provider.IsVisible(pid));
}

TEST(ProcessWindowsMonitorTest, WithoutATimerWarnsAndNeverRefreshes)
{
    ProcessWindowsMonitor monitor([] { return std::unique_ptr<Async::TimerInterface>(); }, 3s);
    // Set up before Start, because the warning is logged inside that call.
    ScopedLogCapture log;
    monitor.Start();
    EXPECT_TRUE(log.Contains("No timer created; Process's Windows Monitor updates won't be scheduled"));
    EXPECT_FALSE(monitor.HasVisibleWindow(4711));
}

}  // namespace
}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
