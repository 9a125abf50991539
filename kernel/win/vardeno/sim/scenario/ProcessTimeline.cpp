/*
 * Turns a wait status into the end kept in a timeline, and a timeline into text: a phrase for a
 * step whose process has ended, or a one-line record. RecordHowItEnded sets the fields that
 * DescribeEnd and ProcessRecordLine later read.
 */
#include "kernel/win/vardeno/sim/scenario/ProcessTimeline.h"

#include <sys/wait.h>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

template <class Number>
std::string OrDash(const std::optional<Number>& value)
{
    return value ? std::to_string(*value) : "-";
}

}  // namespace

const char* ProcessEndName(ProcessEnd end)
{
    switch (end) {
    case ProcessEnd::Scenario:
        return "scenario";
    case ProcessEnd::Outside:
        return "outside";
    case ProcessEnd::Itself:
        return "itself";
    }
    return "unknown";
}

void RecordHowItEnded(ProcessTimeline& timeline, const std::optional<int>& waitStatus)
{
    // Stands unless the status shows an exit, so a missing status counts as outside with no
    // signal. On Linux, status 9 gives signal 9 and status 768 gives exit status 3. A signal or
    // exit status set earlier is not cleared.
    timeline.endedBy = ProcessEnd::Outside;
    if (waitStatus && WIFSIGNALED(*waitStatus)) {
        timeline.signal = WTERMSIG(*waitStatus);
    } else if (waitStatus && WIFEXITED(*waitStatus)) {
        timeline.endedBy = ProcessEnd::Itself;
        timeline.exitStatus = WEXITSTATUS(*waitStatus);
    }
}

std::string DescribeEnd(const ProcessTimeline& timeline)
{
    if (timeline.endedBy == ProcessEnd::Itself) {
        return "ended by itself" +
               (timeline.exitStatus ? " (exit status " + std::to_string(*timeline.exitStatus) + ")" : std::string());
    }
    if (timeline.endedBy == ProcessEnd::Scenario) {
        return "was stopped by the scenario";
    }
    // Also reached when endedBy is not set, so the timeline must be that of a process that has
    // ended.
    return "was ended from outside" +
           (timeline.signal ? " (signal " + std::to_string(*timeline.signal) + ")" : std::string());
}

std::string ProcessRecordLine(const std::string& name, std::int64_t pid, const ProcessTimeline& timeline)
{
    std::string line = "process " + name + ": pid=" + std::to_string(pid) +
                       " changes=" + std::to_string(timeline.changes) +
                       " changes_before_stop=" + std::to_string(timeline.changesBeforeStop) +
                       " first_change_ms=" + OrDash(timeline.firstChangeMs) +
                       " stopped_ms=" + OrDash(timeline.stoppedMs) + " ended_ms=" + OrDash(timeline.endedMs) +
                       " ended_by=" + (timeline.endedBy ? ProcessEndName(*timeline.endedBy) : "-") +
                       " signal=" + OrDash(timeline.signal);
    // Tests that a status exists, not its value: an exit with 0 still adds exit_status=0.
    if (timeline.exitStatus) {
        line += " exit_status=" + std::to_string(*timeline.exitStatus);
    }
    return line;
}

}  // namespace Morvane::Platform::DriverSim::Scenario
