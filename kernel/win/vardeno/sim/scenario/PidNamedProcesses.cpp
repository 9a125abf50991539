#include "kernel/win/vardeno/sim/scenario/PidNamedProcesses.h"

#include "kernel/win/vardeno/sim/ProcessOpenFailure.h"
#include "kernel/win/vardeno/sim/scenario/ProcessTimeline.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioPath.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/DriverProcessId.h"
#include "platform/process/ProcessHandle.h"

#include <cerrno>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

// How a process ended, from its wait status: "was ended from outside (signal 9)", ...
std::string EndOf(const std::optional<int>& waitStatus)
{
    if (!waitStatus) {
        return "has ended";
    }
    ProcessTimeline timeline;
    RecordHowItEnded(timeline, waitStatus);
    return DescribeEnd(timeline);
}

}  // namespace

std::uint64_t PidNamedProcesses::IdOf(std::uint32_t pid)
{
    if (const auto known = ids_.find(pid); known != ids_.end()) {
        return known->second;
    }
    // A process of the user's is named by its pid: the one that holds it now.
    const auto id = RunningProcessId(pid);
    if (!id) {
        const std::uint32_t error = GetLastError();
        if (!NoSuchProcess(error)) {
            throw ProcessOpenFailure(pid, error);  // it may run: it could not be opened
        }
        throw StepFailure("no process has pid " + std::to_string(pid));
    }
    ids_.emplace(pid, *id);
    return *id;
}

PidProcessLook PidNamedProcesses::Look(std::uint32_t pid)
{
    PidProcessLook look;
    look.id = IdOf(pid);
    const auto process = OpenProcessById(look.id);
    if (!process) {
        const std::uint32_t error = GetLastError();
        if (!NoSuchProcess(error)) {
            throw ProcessOpenFailure(pid, error);
        }
        // Collected by its parent; its pid is free, or another process's.
        look.state = PidProcessLook::State::Ended;
        look.end = RunningProcessId(pid) ? "has ended (pid " + std::to_string(pid) + " is another process's now)"
                                         : "has ended";
        return look;
    }
    // Read before its pidfd is looked at: what they show is this process's unless it ends first.
    const auto folderPid = static_cast<pid_t>(pid);
    const StateNow now = StateOf(readProcFile_, folderPid);
    const int readError = errno;
    const UncollectedEnd uncollected = EndedUncollectable(readProcFile_, folderPid);
    if (!process->IsRunning()) {
        // Every thread of it has ended: a zombie until its parent collects it, whose exit code
        // tells how it ended (its pid is its own until then: checked by its start).
        const auto stat = StatOf(readProcFile_, "/proc/" + std::to_string(pid));
        const bool itsOwn = stat && ComposeProcessId(stat->startTicks, pid) == look.id;
        look.state = PidProcessLook::State::Ended;
        look.end = EndOf(itsOwn ? stat->exitCode : std::nullopt);
        return look;
    }
    if (now == StateNow::Unread) {
        throw ProcessOpenFailure(pid, Win32ErrorFromErrno(readError));
    }
    if (uncollected.state == Uncollectable::Ended) {
        look.state = PidProcessLook::State::Ended;
        look.end = EndOf(uncollected.waitStatus);
    } else if (uncollected.state == Uncollectable::Ending || now == StateNow::Stopped) {
        look.state = PidProcessLook::State::Stopped;
    }
    return look;
}

}  // namespace Morvane::Platform::DriverSim::Scenario
