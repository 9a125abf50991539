#pragma once

// Test helper: process ids for processes a test makes up. Linux keeps pids below pid_max, which
// is at most 4194304 (2^22), so no process on the machine ever has one of these: the code under
// test finds them nowhere in /proc, whatever runs beside the test. A test that needs a process
// that runs starts a child of its own.
//
//   const Actor attacker = Actor::Process(MadeUpPid(4242));

#include <cstdint>

namespace Morvane::Testing {

inline constexpr std::uint32_t kFirstPidNoProcessHas = 4194304;

constexpr std::uint32_t MadeUpPid(std::uint32_t n)
{
    return kFirstPidNoProcessHas + n;
}

}  // namespace Morvane::Testing
