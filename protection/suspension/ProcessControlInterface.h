#pragma once

// How the process suspender acts on a process: it opens the process by the driver's id of it
// (platform/process/DriverProcessId.h), never by the bare pid, and suspends, resumes or
// terminates it through that one handle, which pins the process for the operation. So an act
// reaches the process the driver named or, once that process has ended, none: a later holder of
// its pid is never touched, whether or not the driver has told the end yet.
//
//   std::unique_ptr<ControlledProcessInterface> process = control.Open(info.internalId.Value());
//   if (!process) ... Platform::GetLastError()     // 87: the process has ended, whoever holds its pid now
//   if (const char* why = process->ProtectedBecause()) ... refused: init, the service itself, ...
//   process->Terminate();
//   process->WaitForExit(std::chrono::milliseconds(5000));
//
// Failures set the calling thread's last error (Win32 numbering). Tests feed processes that
// do not end through this interface.

#include <chrono>
#include <cstdint>
#include <memory>

namespace Morvane::Dravik::Tervalis::Protection {

class ControlledProcessInterface {
public:
    virtual ~ControlledProcessInterface() = default;

    // Why the service never suspends, ends or holds this process, whatever it is told: "it is
    // init (pid 1)", "it is the service's own process", "the service descends from it" or "it is
    // a kernel thread"; null when it may. Suspend and Terminate of such a process send nothing
    // and fail with 1293 (ERROR_PROCESS_IS_PROTECTED); Resume is allowed.
    virtual const char* ProtectedBecause() = 0;
    virtual bool Suspend() = 0;
    virtual bool Resume() = 0;
    virtual bool Terminate() = 0;
    // True when the process has ended within the time-out.
    virtual bool WaitForExit(std::chrono::milliseconds timeout) = 0;
};

class ProcessControlInterface {
public:
    virtual ~ProcessControlInterface() = default;

    // The running process the driver names by the id, or null with the last error set: 87 when no
    // process holds its pid, another process does (one that started at another time), or the
    // process has ended and waits to be collected. The handle is never inherited by child processes.
    virtual std::unique_ptr<ControlledProcessInterface> Open(std::uint64_t driverProcessId) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
