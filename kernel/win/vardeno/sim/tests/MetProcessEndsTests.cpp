// The watcher of the ends of processes met by their pid: each process watched is told once, once
// it has ended, however it ended; one that ended before it was watched is told too.

#include "kernel/win/vardeno/sim/MetProcessEnds.h"
#include "platform/process/DriverProcessId.h"

#include "common/testing/ChildProcess.h"
#include "common/testing/DescriptorShortage.h"
#include "common/testing/MadeUpPid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/wait.h>

namespace Morvane::Platform::DriverSim {
namespace MetProcessEndsTests {
namespace {

using Morvane::Testing::ChildProcess;
using Morvane::Testing::DescriptorShortage;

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

// The lines the watcher gave its observer.
class Lines {
public:
    void Add(const std::string& line)
    {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        }
        changed_.notify_all();
    }
    bool WaitFor(const std::string& part)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const std::string& line) { return line.find(part) != std::string::npos; });
        });
    }
    std::vector<std::string> All()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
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

// Looking at a process takes up to four descriptors at once (its pidfd, then the open that checks
// the pid's holder): with fewer free, a running process is not told ended, whichever open fails,
// and one whose pid no process has still is; once descriptors are free again the watcher looks
// again, says so, and tells the running one's end once it ends.
TEST(MetProcessEnds, AProcessThatCannotBeLookedAtForWantOfDescriptorsIsWatchedOnAndNotToldEnded)
{
    for (const std::size_t free : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(std::to_string(free) + " descriptors free");
        ToldEnds told;
        Lines lines;
        MetProcessEnds ends([&](std::uint64_t processId) { told.Add(processId); },
                            [&](const std::string& line) { lines.Add(line); });
        auto running = std::make_unique<ChildProcess>(std::vector<std::string>{"sleep", "1000"});
        const std::uint64_t runningId = IdOf(*running);
        ASSERT_NE(runningId, 0u);
        const std::uint64_t goneId = ComposeProcessId(1, Morvane::Testing::MadeUpPid(1));

        DescriptorShortage shortage(free);
        ends.Watch(runningId);
        ends.Watch(goneId);  // looked at after the running one
        const bool goneTold = told.WaitFor(goneId);
        const bool complained = lines.WaitFor("Cannot look at 1 process(es) met by their pid");
        const auto toldWhileShort = told.Told();
        shortage.End();
        EXPECT_TRUE(goneTold) << "a pid no process has needs no descriptor to be told ended";
        EXPECT_TRUE(complained);
        EXPECT_EQ(toldWhileShort, (std::map<std::uint64_t, int>{{goneId, 1}})) << "the running one not at all";

        running.reset();  // killed and collected
        EXPECT_TRUE(told.WaitFor(runningId));
        EXPECT_EQ(told.Told(), (std::map<std::uint64_t, int>{{goneId, 1}, {runningId, 1}}));
        const auto said = lines.All();
        ASSERT_EQ(said.size(), 2u);
        EXPECT_NE(said[0].find("The system cannot open the file. (Win32 error code = 4)"), std::string::npos) << said[0];
        EXPECT_EQ(said[1], "Can look at the processes met by their pid again");
    }
}

// A poll that fails (here: more pidfds than the descriptor limit, EINVAL) does not end the
// watcher: it says so, tries again, and once the poll works tells the ends that came meanwhile.
TEST(MetProcessEnds, APollThatFailsIsToldAndTriedAgainUntilItWorks)
{
    ToldEnds told;
    Lines lines;
    MetProcessEnds ends([&](std::uint64_t processId) { told.Add(processId); },
                        [&](const std::string& line) { lines.Add(line); });
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < 24; ++i) {
        children.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"sleep", "1000"}));
        ends.Watch(IdOf(*children.back()));
    }
    const std::uint64_t endedId = IdOf(*children.front());
    const std::uint64_t firstGone = ComposeProcessId(1, Morvane::Testing::MadeUpPid(1));
    ends.Watch(firstGone);  // told once every child before it has its pidfd
    ASSERT_TRUE(told.WaitFor(firstGone));

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const rlimit lowered{16, original.rlim_max};  // below the 25 descriptors the poll is given
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::uint64_t secondGone = ComposeProcessId(1, Morvane::Testing::MadeUpPid(2));
    ends.Watch(secondGone);  // wakes the watcher, whose next poll fails
    const bool complained = lines.WaitFor("Cannot wait for the ends of 24 process(es) met by their pid");
    children.front().reset();  // killed and collected while the poll fails
    ::setrlimit(RLIMIT_NOFILE, &original);

    EXPECT_TRUE(complained);
    EXPECT_TRUE(told.WaitFor(endedId)) << "the watcher went on";
    EXPECT_TRUE(lines.WaitFor("Can wait for the ends of the processes met by their pid again"));
    EXPECT_EQ(told.Told(), (std::map<std::uint64_t, int>{{firstGone, 1}, {secondGone, 1}, {endedId, 1}}));
}

}  // namespace
}  // namespace MetProcessEndsTests
}  // namespace Morvane::Platform::DriverSim
