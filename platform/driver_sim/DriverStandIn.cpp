/*
 * Wires the port, the control devices and the session engine together, and starts and stops them
 * in order.
 */
#include "platform/driver_sim/DriverStandIn.h"

#include "platform/errors/Win32Error.h"

namespace Morvane::Platform::DriverSim {

DriverStandIn::DriverStandIn(DriverStandInOptions options)
    : control_(std::move(options.control)), port_(std::move(options.port)), notifier_(port_), engine_(notifier_)
{
    // The engine unbinds sessions when their connection ends.
    port_.SetConnectionHandlers(nullptr, [this](const PortConnection& connection) {
        engine_.ConnectionEnded(connection.key);
    });
    control_.SetProductRequestHandler(&engine_);
}

DriverStandIn::~DriverStandIn()
{
    // Both sides hold pointers into this object, so they must stop before its members are
    // destroyed.
    Stop();
}

std::uint32_t DriverStandIn::Start()
{
    if (const std::uint32_t status = port_.Open(); status != Error::Success) {
        return status;
    }
    if (const std::uint32_t status = control_.Start(); status != Error::Success) {
        // A failed start leaves the port closed again.
        port_.Close();
        return status;
    }
    return Error::Success;
}

void DriverStandIn::Stop()
{
    control_.Stop();
    port_.Close();
}

}  // namespace Morvane::Platform::DriverSim
