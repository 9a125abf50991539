#pragma once

// The operation flags the driver itself sets on the notifications of a process's operations,
// from what it knows of the process; a scenario step's own "flags" are ORed onto them.
//
//   notification.operationFlags = stepFlags | DriverOperationFlags(actor, trust, injectedThreads);

#include "kernel/win/vardeno/sim/SessionRecords.h"

#include <cstdint>

namespace Morvane::Platform::DriverSim {

class TrustTable;
class InjectedThreadTable;

namespace OperationFlag {
// The process's trust status (its own, else its image's) is not white listed: 0 (nothing was
// said of it), 2 or 3.
inline constexpr std::uint32_t kUntrustedProcess = 0x1;
// Another process created a thread in it, and its status is not 4 (white listed ignoring
// injections).
inline constexpr std::uint32_t kInjectedCode = 0x2;
}  // namespace OperationFlag

// The flags for an operation of the actor; none for a remote client's connection.
std::uint32_t DriverOperationFlags(const Actor& actor, const TrustTable& trust, const InjectedThreadTable& injected);

}  // namespace Morvane::Platform::DriverSim
