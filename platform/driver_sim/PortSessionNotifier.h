#pragma once

// The session engine's way to its library sessions over the communication port: a started
// session's notifications go to the port connection it is bound to, and wait there for the
// reply. An observer may watch every notification and what came of it (the program reports
// them step by step).

#include "platform/driver_sim/CommunicationPort.h"
#include "platform/driver_sim/SessionNotifierInterface.h"

#include <functional>
#include <string_view>

namespace Morvane::Platform::DriverSim {

// "replied", "no reply in time", "port closed", ...
std::string_view OutcomeText(NotificationOutcome outcome);

class PortSessionNotifier final : public SessionNotifierInterface {
public:
    using Observer = std::function<void(const ConnectionKey& connection,
                                        const Kernel::Vardeno::Driver::Api::Notification& notification,
                                        const NotificationResult& result)>;

    // The observer is called on the notifying thread after each notification; set it before the
    // notifier is used.
    explicit PortSessionNotifier(CommunicationPort& port, Observer observer = {});

    bool IsConnected(const ConnectionKey& connection) const override;
    std::optional<DriverReply> Notify(const ConnectionKey& connection,
                                      const Kernel::Vardeno::Driver::Api::Notification& notification) override;

private:
    CommunicationPort& port_;
    Observer observer_;
};

}  // namespace Morvane::Platform::DriverSim
