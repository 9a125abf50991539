// The scenario processes' watcher: what it records of processes that others stop and end.

#include "kernel/win/vardeno/sim/scenario/ScenarioProcesses.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/process/ProcFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace Morvane::Platform::DriverSim::Scenario {
namespace ScenarioProcessesTests {
namespace {

// The state letter of /proc/<pid>/stat; '?' once it cannot be read.
char StateOf(pid_t pid)
{
    const auto text = ProcFiles::Read(("/proc/" + std::to_string(pid) + "/stat").c_str());
    const auto stat = text ? ProcFiles::ParseStat(*text) : std::nullopt;
    return stat ? stat->state : '?';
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

// The ends reported, once the named process's is among them: the table hands an end to the
// observer after recording it, so a record seen ended can come before its report.
std::map<std::string, int> ReportedOnceItsEndIs(std::mutex& mutex, const std::map<std::string, int>& reported,
                                                const std::string& name)
{
    for (int wait = 0; wait < 5000; ++wait) {
        {
            std::lock_guard lock(mutex);
            if (reported.contains(name)) {
                return reported;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the end of " << name << " was not reported";
    std::lock_guard lock(mutex);
    return reported;
}

// Starts "host" (the stand-in's own program, which starts the processes it is asked to and collects
// them) and its child "victim", a sleep, in the table; the ends the table reports are counted by
// name under the lock. The victim's record.
StartedProcess StartVictimOfHost(ScenarioProcesses& processes, std::mutex& mutex, std::map<std::string, int>& reported)
{
    processes.SetHelperProgram(VARDENO_DRIVER_SIM_PROGRAM);
    processes.SetEndObserver([&](const StartedProcess& process) {
        std::lock_guard lock(mutex);
        ++reported[process.name];
    });
    StartOptions host;
    host.helper = true;
    processes.Start("host", {}, {}, host);
    return processes.Start("victim", "/usr/bin/sleep", {"3600"}, {.parent = "host"});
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

// However many processes have ended, the table keeps the latest kEndedKept of them: the
// earliest are forgotten, a running one and a name given again to a later process are kept.
TEST(ScenarioProcessesTable, KeepsTheProcessesThatEndedLatestUpToItsBound)
{
    const BlockedChildSignal blocked;
    ScenarioProcesses processes;
    processes.Start("long", "/usr/bin/sleep", {"3600"});
    processes.Start("again", "/usr/bin/true", {});
    processes.Stop("again");
    constexpr std::size_t past = 8;
    for (std::size_t i = 0; i < ScenarioProcesses::kEndedKept + past; ++i) {
        const std::string name = "short" + std::to_string(i);
        processes.Start(name, "/usr/bin/true", {});
        processes.Stop(name);
        if (i == past) {
            processes.Start("again", "/usr/bin/true", {});  // the name ended first, given again
            processes.Stop("again");
        }
    }
    const std::vector<StartedProcess> kept = processes.List();
    EXPECT_EQ(kept.size(), ScenarioProcesses::kEndedKept + 1);
    EXPECT_FALSE(processes.Find("short0").has_value());
    EXPECT_FALSE(processes.Find("short" + std::to_string(past - 1)).has_value());
    EXPECT_TRUE(processes.Find("again").has_value()) << "it ended later as the process given its name";
    EXPECT_TRUE(processes.Find("short" + std::to_string(ScenarioProcesses::kEndedKept + past - 1)).has_value());
    const auto running = processes.Find("long");
    ASSERT_TRUE(running.has_value());
    EXPECT_TRUE(running->running);
}

// A process collected between the watcher's look (its pidfd showed no end) and its read of /proc:
// the stat file of a child of another scenario process, opened while it runs, is read after its
// parent collected it, and the read fails (ESRCH). The process counts as ended in that very look:
// recorded once, its end reported once, and the table goes on watching.
TEST(ScenarioProcessesWatcher, CountsAProcessCollectedBetweenItsLookAndItsReadAsEnded)
{
    std::mutex mutex;
    std::map<std::string, int> reported;  // before the table: its watcher reports until it goes
    std::string vanishing;  // the stat file whose process is collected before it is read
    int readError = 0;
    const auto tester = std::this_thread::get_id();  // the look is the test's own
    ScenarioProcesses processes([&](const std::string& path) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        if (vanishing.empty() || path != vanishing || std::this_thread::get_id() != tester) {
            return ProcFiles::Read(path.c_str());
        }
        vanishing.clear();
        const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const pid_t pid = std::stoi(path.substr(6));
        ::kill(pid, SIGKILL);
        // Its parent, the host, collects it.
        while (::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        char byte = 0;
        readError = file.Valid() && ::read(file.Get(), &byte, 1) < 0 ? errno : 0;
        errno = readError;  // as ProcFiles::Read leaves it
        return std::nullopt;
    });
    const StartedProcess victim = StartVictimOfHost(processes, mutex, reported);
    {
        std::lock_guard lock(mutex);
        vanishing = "/proc/" + std::to_string(victim.pid) + "/stat";
    }
    const std::optional<StartedProcess> record = processes.Find("victim");
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(vanishing.empty()) << "the look did not read the process's state";
        EXPECT_EQ(readError, ESRCH) << "the read of a collected process fails";
    }
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->running) << "still running after the look that found it gone";
    EXPECT_EQ(record->timeline.endedBy, ProcessEnd::Outside);

    // Still watching: a later process's end is seen too.
    const StartedProcess later = processes.Start("later", "/usr/bin/sleep", {"3600"}, {.parent = "host"});
    ::kill(later.pid, SIGKILL);
    EXPECT_FALSE(EndedRecord(processes, "later").running);
    EXPECT_EQ(ReportedOnceItsEndIs(mutex, reported, "later"), (std::map<std::string, int>{{"later", 1}, {"victim", 1}}));
}

// A child of another scenario process whose /proc files cannot be read for want of descriptors
// (EMFILE, not ESRCH): the look says nothing of it, so it runs on in its record and no end of it
// is reported; once its files can be read again, its real end is.
TEST(ScenarioProcessesWatcher, AProcessWhoseProcFilesCannotBeReadForWantOfDescriptorsRunsOn)
{
    std::mutex mutex;
    std::map<std::string, int> reported;  // before the table: its watcher reports until it goes
    std::string unreadable;  // the stat file that cannot be read
    ScenarioProcesses processes([&](const std::string& path) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        if (path != unreadable) {
            return ProcFiles::Read(path.c_str());
        }
        errno = EMFILE;
        return std::nullopt;
    });
    const StartedProcess victim = StartVictimOfHost(processes, mutex, reported);
    {
        std::lock_guard lock(mutex);
        unreadable = "/proc/" + std::to_string(victim.pid) + "/stat";
    }
    for (int look = 0; look < 3; ++look) {
        const auto record = processes.Find("victim");
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->running) << "look " << look;
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(reported.empty());
        unreadable.clear();
    }
    ::kill(victim.pid, SIGKILL);
    EXPECT_FALSE(EndedRecord(processes, "victim").running);
    EXPECT_EQ(ReportedOnceItsEndIs(mutex, reported, "victim"), (std::map<std::string, int>{{"victim", 1}}));
}

}  // namespace
}  // namespace ScenarioProcessesTests
}  // namespace Morvane::Platform::DriverSim::Scenario
