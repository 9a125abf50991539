#include "common/cpu/CPUInfo.h"
#include "common/logging/Logger.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/LogCapture.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

using namespace Morvane::Dravik::Common;
using Morvane::Testing::ChildProcess;
using Morvane::Testing::ScopedLogCapture;
using namespace std::chrono_literals;

namespace {

ProcessID<SystemWideTag> PidOf(const ChildProcess& child)
{
    return ProcessID<SystemWideTag>(static_cast<std::uint32_t>(child.Pid()));
}

// A spinning shell, raised in priority where allowed so that a loaded machine still gives it
// most of a processor.
std::vector<std::string> Busy()
{
    return {"nice", "-n", "-10", "sh", "-c", "while :; do :; done"};
}

std::vector<std::string> Idle()
{
    return {"sleep", "600"};
}

// The share of the whole machine that one fully busy processor makes.
double OneCore()
{
    return 100.0 / static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
}

// A tick source the test moves by hand.
struct ManualTicks {
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1000);
    std::function<std::uint64_t()> Source() const
    {
        return [now = now] { return now->load(); };
    }
};

const ProcessID<SystemWideTag> NoSuchPid(4194305);

}  // namespace

TEST(CPUInfo, BusyChildReadsAboutOneCoreAndIdleChildNearZero)
{
    ChildProcess busy(Busy());
    ChildProcess idle(Idle());
    Windows::CPUInfo cpu;
    cpu.AddProcess(PidOf(busy));
    cpu.AddProcess(PidOf(idle));
    EXPECT_EQ(cpu.GetProcessCPUUsage(PidOf(busy)), 0.0);  // the baseline
    EXPECT_EQ(cpu.GetProcessCPUUsage(PidOf(idle)), 0.0);
    cpu.GetTotalCPUUsage();

    std::this_thread::sleep_for(1s);
    const auto busyUsage = cpu.GetProcessCPUUsage(PidOf(busy));
    const auto idleUsage = cpu.GetProcessCPUUsage(PidOf(idle));
    const double total = cpu.GetTotalCPUUsage();
    ASSERT_TRUE(busyUsage && idleUsage);
    // A loaded machine may give the busy child less than a whole processor, never more.
    EXPECT_GT(*busyUsage, 0.2 * OneCore());
    EXPECT_LT(*busyUsage, 1.2 * OneCore());
    EXPECT_LT(*idleUsage, 0.05 * OneCore());
    EXPECT_GE(total, *busyUsage * 0.9);
    EXPECT_LE(total, 100.0);
}

TEST(CPUInfo, SamplesAtMostEvery250Milliseconds)
{
    ChildProcess busy(Busy());
    ManualTicks ticks;
    Windows::CPUInfo cpu(ticks.Source());
    cpu.AddProcess(PidOf(busy));
    EXPECT_EQ(cpu.GetProcessCPUUsage(PidOf(busy)), 0.0);

    std::this_thread::sleep_for(300ms);
    *ticks.now += 250;  // not more than 250 ms by the tick count: the last value stands
    EXPECT_EQ(cpu.GetProcessCPUUsage(PidOf(busy)), 0.0);
    *ticks.now += 1;
    const auto sampled = cpu.GetProcessCPUUsage(PidOf(busy));
    ASSERT_TRUE(sampled);
    EXPECT_GT(*sampled, 0.0);

    std::this_thread::sleep_for(100ms);
    *ticks.now += 100;
    EXPECT_EQ(cpu.GetProcessCPUUsage(PidOf(busy)), sampled);
}

TEST(CPUInfo, ExitedProcessKeepsItsEntryAndFallsToZero)
{
    ManualTicks ticks;
    Windows::CPUInfo cpu(ticks.Source());
    ProcessID<SystemWideTag> pid;
    {
        ChildProcess busy(Busy());
        pid = PidOf(busy);
        cpu.AddProcess(pid);
        cpu.GetProcessCPUUsage(pid);
        std::this_thread::sleep_for(300ms);
        *ticks.now += 300;
        EXPECT_GT(cpu.GetProcessCPUUsage(pid).value_or(0), 0.0);
    }  // killed and collected
    std::this_thread::sleep_for(50ms);
    *ticks.now += 300;
    EXPECT_EQ(cpu.GetProcessCPUUsage(pid), 0.0);
}

TEST(CPUInfo, UnknownAndRepeatedPidsAreLogged)
{
    ChildProcess idle(Idle());
    ScopedLogCapture capture;
    Windows::CPUInfo cpu;

    // A start heard after the process ended (a restart's queued starts) is no error.
    cpu.AddProcess(NoSuchPid);
    EXPECT_EQ(cpu.GetProcessCPUUsage(NoSuchPid), boost::none);
    EXPECT_EQ(capture.SeverityOf("Not following the CPU usage of process 4194305 (system-wide): it has ended"),
              Morvane::Dravik::Logging::Severity::Info);
    EXPECT_FALSE(capture.ContainsSubstring("Cannot get handle of process"));
    EXPECT_EQ(capture.SeverityOf("Cannot get CPU usage of process for pid: 4194305 (system-wide)"),
              Morvane::Dravik::Logging::Severity::Error);

    cpu.AddProcess(PidOf(idle));
    capture.Clear();
    cpu.AddProcess(PidOf(idle));
    const std::string warning = "Process " + std::to_string(idle.Pid()) + " (system-wide) already exist in the CPU usage container";
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{warning});
    EXPECT_EQ(capture.SeverityOf(warning), Morvane::Dravik::Logging::Severity::Warning);

    capture.Clear();
    cpu.RemoveProcess(NoSuchPid);
    cpu.RemoveProcess(PidOf(idle));
    EXPECT_TRUE(capture.Messages().empty());
    EXPECT_EQ(cpu.GetProcessCPUUsage(PidOf(idle)), boost::none);
}
