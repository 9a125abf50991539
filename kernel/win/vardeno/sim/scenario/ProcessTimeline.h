#pragma once

// What the stand-in saw of one process a scenario started, as a driver sees it: times on the
// monotonic clock in milliseconds since the process's start step (its first file change, the
// first time it was seen stopped, its end), the file changes played for it in all and before
// it was first stopped, how it ended, and when the driver last restored a file it changed.
//
//   "process attacker: pid=4242 changes=7 changes_before_stop=7 first_change_ms=15 stopped_ms=146
//    ended_ms=151 ended_by=outside signal=9"   (one line)

#include <cstdint>
#include <optional>
#include <string>

namespace Morvane::Platform::DriverSim::Scenario {

enum class ProcessEnd {
    Scenario,  // a stop step, or the stand-in ending its processes
    Outside,   // a signal from another process (or one whose status cannot be known)
    Itself,    // it exited
};

struct ProcessTimeline {
    std::optional<std::uint64_t> firstChangeMs;
    std::optional<std::uint64_t> stoppedMs;
    std::optional<std::uint64_t> endedMs;
    std::uint64_t changes = 0;
    std::uint64_t changesBeforeStop = 0;
    std::optional<ProcessEnd> endedBy;
    std::optional<int> signal;      // the signal that ended it
    std::optional<int> exitStatus;  // the status it exited with
    // The last of its changed files brought back by the driver's restoration, and how many were.
    std::optional<std::uint64_t> restoredMs;
    std::uint64_t restoredFiles = 0;

    bool operator==(const ProcessTimeline&) const = default;
};

// "scenario", "outside", "itself".
const char* ProcessEndName(ProcessEnd end);

// Sets how the process ended from its wait status (waitpid's, or a zombie's exit code in /proc):
// killed by a signal counts as ended from outside, an exit as by itself; a status that cannot be
// known as an end from outside.
void RecordHowItEnded(ProcessTimeline& timeline, const std::optional<int>& waitStatus);

// How an ended process ended, for a step it can no longer act in: "was ended from outside
// (signal 9)", "ended by itself (exit status 3)", "was ended from outside", "was stopped by the
// scenario".
std::string DescribeEnd(const ProcessTimeline& timeline);

// The replay's line for the process; "-" for a value that does not exist. An exit adds
// "exit_status=S" after "signal=-".
std::string ProcessRecordLine(const std::string& name, std::int64_t pid, const ProcessTimeline& timeline);

}  // namespace Morvane::Platform::DriverSim::Scenario
