/*
 * Makes the key of a connection, either from this process's own id or from the bytes of a connect
 * context.
 */
#include "kernel/win/vardeno/sim/PortConnection.h"

#include "contracts/vardeno/ConnectionContext.h"

#include <cstring>
#include <unistd.h>

namespace Morvane::Platform::DriverSim {

namespace Dll = Morvane::Kernel::Vardeno::Dll;

ConnectionKey LocalConnection(std::uint64_t connectionId)
{
    return ConnectionKey{static_cast<std::uint64_t>(::getpid()), connectionId};
}

std::optional<ConnectionKey> ReadConnectionContext(std::span<const std::byte> context)
{
    Dll::ConnectionContext fields;
    // The exact size is required before the copy, so a shorter context is not read past its end
    // and a longer one is refused too.
    if (context.size() != sizeof(fields)) {
        return std::nullopt;
    }
    std::memcpy(&fields, context.data(), sizeof(fields));
    if (fields.Magic.Get() != Dll::kConnectionContextMagic) {
        return std::nullopt;
    }
    return ConnectionKey{fields.ProcessId.Get(), fields.ConnectionId.Get()};
}

}  // namespace Morvane::Platform::DriverSim
