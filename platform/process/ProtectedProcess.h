#pragma once

// The processes a program that stops and ends others never stops, ends or holds, whatever it is
// told: init (pid 1), the program's own process, every process it descends from (its parent, its
// parent's parent, ... as they are now), and kernel threads (which no signal stops or ends).
//
//   if (Platform::ProtectionOf(pid) != Platform::ProcessProtection::None) {
//       ... refuse, and say why
//   }
//
// The answer is about the process that holds the pid when asked: pin the process first (a
// ProcessHandle) so that the pid cannot pass to another one before it is acted on.

#include <cstdint>

namespace Morvane::Platform {

enum class ProcessProtection {
    None,
    Init,          // pid 1
    Itself,        // the calling process
    Ancestor,      // a process the calling process descends from
    KernelThread,  // a thread of the kernel (PF_KTHREAD)
};

// Reads /proc: the process's flags and the calling process's line of parents. A pid that names
// no process is None.
ProcessProtection ProtectionOf(std::uint32_t pid);

}  // namespace Morvane::Platform
