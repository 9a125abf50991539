/*
 * Declares the notifier that ties the session engine to one communication port.
 */
#pragma once

// The session engine's notifications over the stand-in's communication port.

#include "platform/driver_sim/CommunicationPort.h"
#include "platform/driver_sim/SessionNotifierInterface.h"

namespace Morvane::Platform::DriverSim {

class PortNotifier final : public SessionNotifierInterface {
public:
    explicit PortNotifier(CommunicationPort& port) : port_(port) {}

    bool IsConnected(const ConnectionKey& connection) const override;
    std::optional<DriverReply> Notify(const ConnectionKey& connection,
                                      const Kernel::Vardeno::Driver::Api::Notification& notification) override;

private:
    // Held by reference, so the port must outlive the notifier; DriverStandIn declares its port
    // before its notifier for that reason.
    CommunicationPort& port_;
};

}  // namespace Morvane::Platform::DriverSim
