#pragma once

#include <cstdint>

namespace Morvane::Platform {

// The times Windows keeps for a process, in 100 ns units.
struct ProcessTimes {
    std::uint64_t creation = 0;  // FILETIME: since 1601-01-01 UTC
    std::uint64_t exit = 0;      // not known here: always 0
    std::uint64_t kernel = 0;    // time spent in the kernel, all threads
    std::uint64_t user = 0;      // time spent in user mode, all threads
};

}  // namespace Morvane::Platform
