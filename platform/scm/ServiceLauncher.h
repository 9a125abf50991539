#pragma once

// Starts a service program in the background, as the manager does for `sc start`: a process of
// its own session, standard input from /dev/null, standard output and error appended to the
// service's output.log, the start channel handed over by a descriptor, the working folder "/".
// The launcher then hands the dispatcher the service name and arguments and follows the start.
//
// The program's parent is a supervisor ("scm_supervisor", in a session of its own, outliving the
// launcher), which waits for the program's end and records it under the service's lock:
// - how the process ended (ServiceRecord::end), and exit code 1067 for an end by a signal, also
//   after a reported STOPPED, or for an end without a reported STOPPED;
// - after a failure (an end without a reported STOPPED, also before the first status report or
//   before the program reached its dispatcher), the service's failure action (FailureActions.h),
//   recorded with the failure (failure=): a restart waits out its delay with the record STOPPED
//   (1067) naming the supervisor (restart=), then starts the program again without start
//   arguments, as a start would; any other action ends the restarts, and the supervisor with
//   them. Failures are counted by the supervisor of a start, so a start by hand counts afresh.
//   The end of a program that an interrupted `sc start` ended itself is no failure.
// Each failure, and a restart that could not start the program, is a line in output.log.
// A stop or a start of the service during the delay cancels the restart; so does a record that
// someone else rewrote, or a service that has been deleted meanwhile. A program that cannot be
// run, or that the manager ends because it reached no dispatcher in time, is no failure.
//
// No start, neither by `sc start` nor by a restart, runs the program while the process that ran
// the service last still runs (PreviousProcess.h): a service's program may report STOPPED and go
// on for a while before it ends. LaunchService waits for that process to end and for its
// supervisor to record the end, without the service's lock, and then starts; one that does not
// end in time fails the start, and nothing is started.

#include "platform/scm/ServiceTypes.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::Scm {

struct LaunchRequest {
    std::string serviceName;
    std::filesystem::path program;             // absolute
    std::vector<std::string> programArguments; // after argv[0]
    std::vector<std::string> serviceArguments; // handed to the service main after the name
    int connectTimeoutMs = 30000;              // for the program to reach its dispatcher
    int startTimeoutMs = 30000;                // for the service to leave START_PENDING
    int previousEndTimeoutMs = 30000;          // for the process that ran it last to end
};

struct LaunchResult {
    std::uint32_t error = 0;  // 0 or a Win32 error code
    ServiceStatus status;     // the last status the service reported
    std::string problem;      // with 1056 for a previous process that still runs: the sentence naming it
};

// The name the supervisor gives itself (/proc/<pid>/comm), by which a start knows the parent of
// the service's process as the one that records its end.
inline constexpr const char* SupervisorProcessName = "scm_supervisor";

// 2 or 5 or 193 when the program cannot be run; 1056 when the service runs already, or when the
// process that ran it last still runs after previousEndTimeoutMs (STOP_PENDING, or STOPPED but
// not ended; the status is then STOP_PENDING, and problem names the process); 1060 when the
// service was deleted while the start waited for that process; 1053 when the program did not
// reach its dispatcher in time (it is killed) or ended before; 1067 when the process ended during
// the start without a status. A program that ended by itself is left on record for its
// supervisor, which takes the failure action. A service still starting when the start time-out
// passes is a success with START_PENDING.
LaunchResult LaunchService(const LaunchRequest& request);

// Cancels a restart that waits out its delay (the supervisor ends); false when none waits.
bool CancelPendingRestart(std::string_view serviceName);

}  // namespace Morvane::Platform::Scm
