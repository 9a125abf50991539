/*
 * Derives the driver's own flags for an actor from its trust status and from the threads that
 * others created in it.
 */
#include "kernel/win/vardeno/sim/OperationFlags.h"

#include "kernel/win/vardeno/sim/InjectedThreadTable.h"
#include "kernel/win/vardeno/sim/TrustTable.h"

namespace Morvane::Platform::DriverSim {

std::uint32_t DriverOperationFlags(const Actor& actor, const TrustTable& trust, const InjectedThreadTable& injected)
{
    if (actor.kind != Actor::Kind::Process) {
        return 0;
    }
    const std::uint32_t status = trust.ProcessStatus(actor.id);
    std::uint32_t flags = IsWhiteListed(status) ? 0 : OperationFlag::kUntrustedProcess;
    // Status 4 suppresses this bit alone; a process with status 2 and a foreign thread gets 0x1 |
    // 0x2 = 0x3.
    if (status != TrustStatus::kWhiteListedIgnoreInjections && injected.HasThreadsFromOthers(actor.id)) {
        flags |= OperationFlag::kInjectedCode;
    }
    return flags;
}

}  // namespace Morvane::Platform::DriverSim
