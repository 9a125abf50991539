/*
 * Wires the control devices, the port, the notifier and the filter together and orders their start
 * and stop. Product requests go from the control devices to the filter, and the end of a port
 * connection goes from the port to the filter, then to the observer. Start opens the port before
 * it serves the control devices, and Stop closes them in that same order.
 */
#include "kernel/win/vardeno/sim/DriverStandIn.h"

#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

#include <set>
#include <string>

namespace Morvane::Platform::DriverSim {

DriverStandIn::DriverStandIn(DriverStandInOptions options)
    : control_(std::move(options.control)),
      port_(std::move(options.port)),
      notifier_(port_, std::move(options.notificationObserver)),
      filter_(notifier_, std::move(options.queuedNoticeObserver), std::move(options.metProcessWatchObserver))
{
    auto observer = std::move(options.connectionObserver);
    port_.SetConnectionHandlers(
        [observer](const PortConnection& connection) {
            if (observer) {
                observer(connection, true);
            }
        },
        [this, observer](const PortConnection& connection) {
            filter_.ConnectionEnded(connection.key);
            if (observer) {
                observer(connection, false);
            }
        });
    control_.SetProductRequestHandler(&filter_);
}

DriverStandIn::~DriverStandIn()
{
    Stop();
}

std::uint32_t DriverStandIn::Start()
{
    if (const std::uint32_t status = port_.Open(); status != Error::Success) {
        return status;
    }
    std::set<std::string> held;
    // A Start may follow a Stop of the same object while the filter still has sessions; their
    // folders are passed as held.
    for (const SessionView& session : filter_.Sessions()) {
        held.insert(Text::WideToUtf8(SessionIdText(session.id)));
    }
    leftSnapshots_ = RemoveLeftSnapshotFolders(held);
    if (const std::uint32_t status = control_.Start(); status != Error::Success) {
        // Takes back the Open, so that a failed Start does not leave the port open.
        port_.Close();
        return status;
    }
    return Error::Success;
}

void DriverStandIn::Stop()
{
    port_.Close();
    control_.Stop();
}

}  // namespace Morvane::Platform::DriverSim
