#pragma once

// Where a driver notification becomes a call into the client: the packet is read at the layout
// of its type, device paths become DOS or UNC paths and kernel registry keys client keys, the
// client's callback for the kind is called, and the reply for the driver is built from what the
// callback left in its out-parameters (or from the defaults when the client has no callback for
// the kind: status 0, allow, granted access = desired access, the anomaly as received).

#include "kernel/win/vardeno/dll/Packet.h"
#include "contracts/vardeno/VardenoDriverApi.h"

#include <cstddef>
#include <memory>
#include <span>

namespace Morvane::Kernel::Vardeno::Dll {

// packet: a packet whose header has been checked, from its header to the end of the receive
// area (zero beyond what the driver wrote); a stack-trace record in it may be changed by the
// client. Returns the reply, zero-filled before its fields are written; null for a packet
// whose header does not pass the checks.
std::unique_ptr<Driver::Api::PacketInterface> DispatchNotification(const VardenoSessionParameters& callbacks,
                                                                   std::span<std::byte> packet);

}  // namespace Morvane::Kernel::Vardeno::Dll
