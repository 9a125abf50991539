/*
 * Declares the notifier that joins the session side to the communication port, with an optional
 * observer told of each result before the reply goes back to the caller.
 */
#pragma once

// The minifilter's notifications over the stand-in's communication port.

#include "kernel/win/vardeno/sim/CommunicationPort.h"
#include "kernel/win/vardeno/sim/SessionNotifierInterface.h"

#include <functional>

namespace Morvane::Platform::DriverSim {

class PortNotifier final : public SessionNotifierInterface {
public:
    // Called on the notifying thread after each notification, with what came of it.
    using Observer = std::function<void(const ConnectionKey& connection,
                                        const Kernel::Vardeno::Driver::Api::Notification& notification,
                                        const NotificationResult& result)>;

    // Without an observer the empty function is kept, and results are then passed on unreported.
    explicit PortNotifier(CommunicationPort& port, Observer observer = {})
        : port_(port), observer_(std::move(observer))
    {
    }

    bool IsConnected(const ConnectionKey& connection) const override;
    std::optional<DriverReply> Notify(const ConnectionKey& connection,
                                      const Kernel::Vardeno::Driver::Api::Notification& notification) override;
    // The message is sent during this call; the returned function waits for the reply and calls
    // the observer, so a wait that is not run reports nothing.
    ReplyWait NotifyAsync(const ConnectionKey& connection,
                          const Kernel::Vardeno::Driver::Api::Notification& notification) override;

private:
    std::optional<DriverReply> Outcome(const ConnectionKey& connection,
                                       const Kernel::Vardeno::Driver::Api::Notification& notification,
                                       const NotificationResult& result) const;

    // Held by reference: the port must outlive the notifier and the waits it has handed out.
    CommunicationPort& port_;
    Observer observer_;
};

}  // namespace Morvane::Platform::DriverSim
