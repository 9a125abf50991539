// The scenario processes' watcher: what it records of processes that others stop and end.

#include "kernel/win/vardeno/sim/scenario/ScenarioProcesses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Platform::DriverSim::Scenario {
namespace ScenarioProcessesTests {
namespace {

// The state letter of /proc/<pid>/stat; '?' once it cannot be read.
char StateOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto state = text.rfind(") ");
    return state == std::string::npos || state + 2 >= text.size() ? '?' : text[state + 2];
}

// SIGCHLD blocked in the calling thread while the object lives, as the serving stand-in blocks
// it in all of its threads: the watcher then reads the stops from it too.
class BlockedChildSignal {
public:
    BlockedChildSignal()
    {
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &child, &previous_);
    }
    ~BlockedChildSignal() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    BlockedChildSignal(const BlockedChildSignal&) = delete;
    BlockedChildSignal& operator=(const BlockedChildSignal&) = delete;

private:
    sigset_t previous_{};
};

// The record of a process once the table has seen it end.
StartedProcess EndedRecord(ScenarioProcesses& processes, const std::string& name)
{
    for (int wait = 0; wait < 5000; ++wait) {
        const auto record = processes.Find(name);
        if (!record || !record->running) {
            return record.value_or(StartedProcess{});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << name << " was not seen to end";
    return {};
}

// A process stopped by another (as the service suspends one) and killed the moment the stop has
// taken hold, before the watcher may have looked: its record keeps the stop, before the end, and
// says it was ended from outside. Many times over, so that the stop and the end fall in every
// place of the watcher's round. One process at a time: the kernel keeps one pending SIGCHLD, so
// of two children stopped and killed at once the second's stop can be gone before anyone looks
// (ScenarioProcesses.h).
TEST(ScenarioProcessesWatcher, KeepsTheStopOfAProcessStoppedAndKilledAtOnce)
{
    const BlockedChildSignal blocked;
    ScenarioProcesses processes;
    for (int round = 0; round < 200; ++round) {
        const std::string name = "attacker" + std::to_string(round);
        const StartedProcess process = processes.Start(name, "/usr/bin/sleep", {"3600"});
        ::kill(process.pid, SIGSTOP);
        while (StateOf(process.pid) != 'T') {
            std::this_thread::yield();
        }
        ::kill(process.pid, SIGKILL);
        const StartedProcess record = EndedRecord(processes, name);
        ASSERT_FALSE(record.running) << name;
        const ProcessTimeline& timeline = record.timeline;
        ASSERT_TRUE(timeline.stoppedMs.has_value()) << name << ": the stop was lost";
        ASSERT_TRUE(timeline.endedMs.has_value()) << name;
        EXPECT_LE(*timeline.stoppedMs, *timeline.endedMs) << name;
        EXPECT_EQ(timeline.endedBy, ProcessEnd::Outside) << name;
        EXPECT_EQ(timeline.signal, SIGKILL) << name;
    }
}

// A process killed while it is running, never stopped: its record has no stop.
TEST(ScenarioProcessesWatcher, RecordsNoStopForAProcessNeverStopped)
{
    const BlockedChildSignal blocked;
    ScenarioProcesses processes;
    const StartedProcess process = processes.Start("editor", "/usr/bin/sleep", {"3600"});
    ::kill(process.pid, SIGKILL);
    const StartedProcess record = EndedRecord(processes, "editor");
    EXPECT_FALSE(record.running);
    EXPECT_FALSE(record.timeline.stoppedMs.has_value());
    EXPECT_EQ(record.timeline.endedBy, ProcessEnd::Outside);
    EXPECT_EQ(record.timeline.signal, SIGKILL);
}

}  // namespace
}  // namespace ScenarioProcessesTests
}  // namespace Morvane::Platform::DriverSim::Scenario
