// The watcher of the ends of processes met by their pid: each process watched is told once, once
// it has ended, however it ended; one that ended before it was watched is told too.

#include "kernel/win/vardeno/sim/MetProcessEnds.h"
#include "platform/process/DriverProcessId.h"

#include "common/testing/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <sys/wait.h>

namespace Morvane::Platform::DriverSim {
namespace MetProcessEndsTests {
namespace {

using Morvane::Testing::ChildProcess;

// The ids told, with how often each was.
class ToldEnds {
public:
    void Add(std::uint64_t processId)
    {
        {
            std::lock_guard lock(mutex_);
            ++told_[processId];
        }
        changed_.notify_all();
    }
    bool WaitFor(std::uint64_t processId)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return told_.contains(processId); });
    }
    std::map<std::uint64_t, int> Told()
    {
        std::lock_guard lock(mutex_);
        return told_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, int> told_;
};

std::uint64_t IdOf(const ChildProcess& child)
{
    return RunningProcessId(static_cast<std::uint32_t>(child.Pid())).value_or(0);
}

TEST(MetProcessEnds, TellsEachProcessOnceOnceItHasEnded)
{
    ToldEnds told;
    MetProcessEnds ends([&](std::uint64_t processId) { told.Add(processId); });
    ChildProcess collected({"sleep", "1000"});
    ChildProcess zombie({"sleep", "1000"});
    ChildProcess endedFirst({"sleep", "1000"});
    ChildProcess running({"sleep", "1000"});
    const std::uint64_t collectedId = IdOf(collected);
    const std::uint64_t zombieId = IdOf(zombie);
    const std::uint64_t endedFirstId = IdOf(endedFirst);
    const std::uint64_t runningId = IdOf(running);
    ::kill(endedFirst.Pid(), SIGKILL);
    ASSERT_TRUE(endedFirst.Wait(std::chrono::seconds(10)));
    for (const std::uint64_t processId : {collectedId, zombieId, endedFirstId, runningId, collectedId}) {
        ends.Watch(processId);
    }

    ::kill(collected.Pid(), SIGKILL);
    ASSERT_TRUE(collected.Wait(std::chrono::seconds(10)));
    // Ended, and left for its parent to collect: it has ended all the same.
    ::kill(zombie.Pid(), SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie.Pid()), &info, WEXITED | WNOWAIT), 0);

    EXPECT_TRUE(told.WaitFor(endedFirstId)) << "ended before it was watched";
    EXPECT_TRUE(told.WaitFor(collectedId));
    EXPECT_TRUE(told.WaitFor(zombieId));
    EXPECT_EQ(zombie.State(), 'Z');
    EXPECT_EQ(told.Told(), (std::map<std::uint64_t, int>{{collectedId, 1}, {zombieId, 1}, {endedFirstId, 1}}))
        << "each once; the running one not at all";
}

}  // namespace
}  // namespace MetProcessEndsTests
}  // namespace Morvane::Platform::DriverSim
