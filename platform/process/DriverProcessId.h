#pragma once

// What a process is on this platform: the id by which the driver names a process in every
// notification, request and record, and by which the service opens the process it acts on. It
// is the process's start time in clock ticks after boot (field 22 of /proc/<pid>/stat, as
// ProcessHandle::StartTicks reads it) in the upper 32 bits, its pid in the lower 32. No later
// process takes it while the machine runs (a later holder of the pid started later), and it is
// the same for a driver stand-in that starts again. The system-wide id of the process stays its
// pid; a pid names whichever process holds it now, an id only the process it was made of.
//
//   const auto id = RunningProcessId(4242);        // (start ticks << 32) | 4242; nothing when no process has pid 4242
//   PidOfProcessId(*id);                           // 4242
//   const auto process = OpenProcessById(*id);     // the process, only while that very process runs
//   if (!process && NoSuchProcess(GetLastError())) ...   // it has ended (else it could not be opened)
//
// Stand-in: a driver's ids are numbers of its own; here they are made of what /proc gives, so
// that a restarted stand-in names each running process as before. Start ticks beyond 32 bits
// (about 497 days after boot at 100 ticks a second) keep their low 32 bits only.

#include "platform/process/ProcessHandle.h"

#include <cstdint>
#include <optional>

namespace Morvane::Platform {

constexpr std::uint64_t ComposeProcessId(std::uint64_t startTicks, std::uint32_t pid) noexcept
{
    return (startTicks << 32) | pid;
}
constexpr std::uint32_t PidOfProcessId(std::uint64_t processId) noexcept
{
    return static_cast<std::uint32_t>(processId);
}
constexpr std::uint64_t StartTicksOfProcessId(std::uint64_t processId) noexcept
{
    return processId >> 32;
}

// The id of the process the handle pins.
inline std::uint64_t ProcessIdOf(const ProcessHandle& process) noexcept
{
    return ComposeProcessId(process.StartTicks(), process.Id());
}

// The id of the process that holds the pid now; nothing when none does (last error 87), or when
// the process cannot be opened (its error, as ProcessHandle::Open gives it: 4 when no
// descriptor is free).
std::optional<std::uint64_t> RunningProcessId(std::uint32_t pid);

// The process the id names, while it has not been collected: nothing (last error 87) when no
// process holds its pid or another process does (one that started at another time); nothing
// with the open's own error when the pid's holder cannot be opened (then it may be the process).
std::optional<ProcessHandle> OpenProcessById(std::uint64_t processId);

// The file the process the id names runs now (ProcessHandle::RunningImage), read at the cost of a
// stat of its image link and a read of its start time while its main thread runs (through the
// process, opened, once it has ended). Nothing, with the last error set, when the process has
// gone or its pid is another's (87), or its image cannot be looked at.
std::optional<FileIdentity> RunningImageOf(std::uint64_t processId);

// Whether the process the id names may still run: false once it has ended (also while its
// parent has not collected it) or its pid is another's; true while it runs, and when it cannot
// be opened for another reason (no descriptor free), which says nothing of it.
bool ProcessMayRun(std::uint64_t processId);

// The id of the process's parent: 0 when it has none to name (the process or its parent has gone,
// or the holder of the parent's pid started after the process: the parent has ended and its pid
// is another's); nothing, with the last error, when the process or its parent could not be read
// or opened for another reason (no descriptor free), which says nothing of the parent.
std::optional<std::uint64_t> ParentProcessIdOf(const ProcessHandle& process);

}  // namespace Morvane::Platform
