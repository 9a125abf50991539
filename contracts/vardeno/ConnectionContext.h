#pragma once

// The connection context a session hands to the driver when it connects to the communication
// port: who is connecting and which of its connections this is.

#include "contracts/vardeno/WireFields.h"

#include <cstddef>
#include <cstdint>

namespace Morvane::Kernel::Vardeno::Dll {

// "VdCm": the characters V, d, C, m as a big-endian character constant (stored 6D 43 64 56).
inline constexpr std::uint32_t kConnectionContextMagic = 0x5664436D;

struct ConnectionContext {
    Wire::U64 ProcessId;
    Wire::U64 ConnectionId;
    Wire::U32 Magic;
};
static_assert(sizeof(ConnectionContext) == 20);
static_assert(offsetof(ConnectionContext, ConnectionId) == 8 && offsetof(ConnectionContext, Magic) == 16);

}  // namespace Morvane::Kernel::Vardeno::Dll
