#pragma once

// What /proc shows of a process the stand-in watches: whether it is stopped, and how it ended when
// a thread of it that a tracer holds keeps it from being collected. Every read goes through the
// reader given, so that tests can feed their own; no read throws. A pid read here may have been
// taken by a later process by the time the read is made: the caller makes sure it still names its
// process (its own uncollected child, or a pidfd that has not shown the end after the read).
//
//   if (StateOf(read, 4242) == StateNow::Stopped) ...              // 'T' or 't' in /proc/4242/stat, or frozen
//   const UncollectedEnd end = EndedUncollectable(read, 4242);    // Running, Ending or Ended (with its wait status)

#include "platform/process/ProcFiles.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace Morvane::Platform::DriverSim::Scenario {

// Reads a file of /proc (ProcFiles::Read); nothing once it cannot be read, with errno saying why:
// ENOENT or ESRCH (or none) when its process is gone, EMFILE when no descriptor is free, ...
using ProcFileReader = std::function<std::optional<std::string>(const std::string& path)>;

// ProcFiles::Read.
ProcFileReader ProcFileReading();

// The stat of a /proc task or process folder; nothing once it is gone.
std::optional<ProcFiles::Stat> StatOf(const ProcFileReader& read, const std::string& folder);

// What /proc/<pid>/stat shows of a process now: stopped ('T', or 't' when traced, or in a frozen
// cgroup, which /proc/<pid>/cgroup names and the reader given does not read) or not; gone
// (collected, maybe between the look that found it running and this read); or unread, when the
// read failed for another reason (no descriptor free), which says nothing of the process.
enum class StateNow { Running, Stopped, Gone, Unread };
StateNow StateOf(const ProcFileReader& read, pid_t pid);

// How a process has ended that cannot be collected yet: a thread of it that a tracer holds (an
// injected thread suspended alone) keeps the rest of it from being collected, and its pidfd from
// showing the end, until the tracer lets that thread go, which may be a tenth of a second later.
// Its main thread's exit code is then its wait status, as the kernel gives it to waitpid: the
// signal or exit that ended the whole process, once that thread has ended.
enum class Uncollectable { Running, Ending, Ended };
struct UncollectedEnd {
    Uncollectable state = Uncollectable::Running;
    std::optional<int> waitStatus;  // Ended: the main thread's exit code
};

// Running while any thread of it runs, Ending once it was killed as a whole, or (traced) every
// thread of it has ended or is ending: it acts no more. A traced one is Ended once its main thread
// has ended too; an untraced one is collected moments after its end, as any process, and only then
// is the SIGCHLD of a stop it made just before the kill sure to be pending (ScenarioProcesses), so
// its end is left to that. The caller makes sure the pid still names its process (its own child, or
// a pidfd that has not shown the end by the time this returned).
UncollectedEnd EndedUncollectable(const ProcFileReader& read, pid_t pid);

}  // namespace Morvane::Platform::DriverSim::Scenario
