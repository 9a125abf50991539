#pragma once

// The whole driver stand-in in one object: the control devices, the communication port and the
// session engine behind the product requests, wired together.
//
//   DriverStandIn driver;
//   if (driver.Start() != 0) ...     // endpoints and port under <machine root>/run/
//   ... the driver API library creates and starts sessions ...
//   driver.Engine().WriteFile(Actor::Process(pid), L"C:\\Users\\Public\\a.txt", 0, bytes);
//   driver.Stop();

#include "platform/driver_sim/CommunicationPort.h"
#include "platform/driver_sim/DriverSimulator.h"
#include "platform/driver_sim/PortNotifier.h"
#include "platform/driver_sim/SessionEngine.h"

#include <cstdint>

namespace Morvane::Platform::DriverSim {

struct DriverStandInOptions {
    DriverSimOptions control;
    CommunicationPortOptions port;
};

class DriverStandIn {
public:
    explicit DriverStandIn(DriverStandInOptions options = {});
    ~DriverStandIn();
    DriverStandIn(const DriverStandIn&) = delete;
    DriverStandIn& operator=(const DriverStandIn&) = delete;

    // Opens the port, then serves the control devices: 0 or the first failure (then nothing is
    // served).
    std::uint32_t Start();
    // Stops serving the control devices, then closes the port.
    void Stop();

    DriverSimulator& Control() noexcept { return control_; }
    CommunicationPort& Port() noexcept { return port_; }
    SessionEngine& Engine() noexcept { return engine_; }

private:
    DriverSimulator control_;
    CommunicationPort port_;
    PortNotifier notifier_;
    SessionEngine engine_;
};

}  // namespace Morvane::Platform::DriverSim
