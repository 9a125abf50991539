#pragma once

// How the process suspender acts on a process: it opens the process by its Windows id and
// suspends, resumes or terminates it through that one handle, which pins the process for the
// operation (a process that ended and whose id was reused is never touched).
//
//   std::unique_ptr<ControlledProcessInterface> process = control.Open(pid);
//   if (!process) ... Platform::GetLastError()     // 87 for a pid that names no process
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

    // The process with the Windows id, or null with the last error set. The handle is never
    // inherited by child processes.
    virtual std::unique_ptr<ControlledProcessInterface> Open(std::uint32_t pid) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
