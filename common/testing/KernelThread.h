#pragma once

// Test helper: a thread of the kernel (PF_KTHREAD), which no signal stops or ends, to check what
// a caller does with one; nothing when this machine shows none (a container with its own /proc).

#include <sys/types.h>

#include <optional>

namespace Morvane::Testing {

std::optional<pid_t> FindKernelThread();

}  // namespace Morvane::Testing
