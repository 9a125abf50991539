#pragma once

// The number of descriptors the process may hold open (RLIMIT_NOFILE), raised for a process
// that must keep room for many connections or processes.
//
//   std::uint64_t limit = RaiseDescriptorLimit(65536);   // 65536, or less where not allowed
//   std::uint64_t most = RaiseDescriptorLimitToHard();   // e.g. 1024 -> 524288
//
// The soft limit is raised to `wanted`, and the hard limit with it where it is lower and the
// process may raise it (CAP_SYS_RESOURCE, which root has outside a container that withholds it);
// otherwise the soft limit goes only as far as the hard one.
// Nothing is ever lowered. A raised soft limit is inherited by the programs the process starts.
// Any thread; it changes the whole process.

#include <cstdint>

namespace Morvane::Platform {

// The soft limit in force afterwards.
std::uint64_t RaiseDescriptorLimit(std::uint64_t wanted) noexcept;

// The soft limit raised as far as the hard limit, which stays as it is: all a process may take
// without a right to raise the hard limit. The soft limit in force afterwards.
std::uint64_t RaiseDescriptorLimitToHard() noexcept;

// The soft limit in force (UINT64_MAX for none; 0 when it cannot be read).
std::uint64_t DescriptorLimit() noexcept;

}  // namespace Morvane::Platform
