#pragma once

// The whole driver stand-in in one object: the control devices, the communication port and the
// minifilter (the driver's own logic: sessions, trust, file activity, access questions) behind
// the product requests, wired together. Tests and the program reach every part through it.
//
//   DriverStandIn driver;
//   if (driver.Start() != 0) ...     // endpoints and port under <machine root>/run/
//   ... the driver API library creates and starts sessions ...
//   driver.Filter().WriteFile(Actor::Process(pid), L"C:\\Users\\Public\\a.txt", 0, bytes);
//   driver.Stop();

#include "kernel/win/vardeno/sim/CommunicationPort.h"
#include "kernel/win/vardeno/sim/ControlDevices.h"
#include "kernel/win/vardeno/sim/Minifilter.h"
#include "kernel/win/vardeno/sim/PortNotifier.h"
#include "kernel/win/vardeno/sim/SnapshotStore.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace Morvane::Platform::DriverSim {

struct DriverStandInOptions {
    ControlDevicesOptions control;
    CommunicationPortOptions port;
    // Watch every notification the engine sends (PortNotifier.h), and every port connection as
    // it is admitted (true) and as it ends (false), after the engine has stopped its sessions.
    PortNotifier::Observer notificationObserver;
    std::function<void(const PortConnection& connection, bool admitted)> connectionObserver;
    // What came of each queue of notices a taken-over session delivered (QueuedNoticeSender.h).
    QueuedNoticeSender::Observer queuedNoticeObserver;
    // When the ends of the processes met by their pid cannot be watched, and when they can again
    // (MetProcessEnds.h).
    MetProcessEnds::Observer metProcessWatchObserver{};
    // How long a session kept for a client that went away waits to be taken over before the
    // program ends it (ServedStandIn.h).
    std::chrono::steady_clock::duration keptSessionLifetime = std::chrono::minutes(10);
};

class DriverStandIn {
public:
    explicit DriverStandIn(DriverStandInOptions options = {});
    ~DriverStandIn();
    DriverStandIn(const DriverStandIn&) = delete;
    DriverStandIn& operator=(const DriverStandIn&) = delete;

    // Opens the port, then serves the control devices: 0 or the first failure (then nothing is
    // served). In between, once the port shows that no other stand-in serves the machine root and
    // before a session can be made, it removes the snapshot folders of the sessions it does not
    // have (an earlier stand-in's, RemoveLeftSnapshotFolders), which none can use now.
    std::uint32_t Start();
    // What the last Start found and removed in the snapshot store.
    const LeftSnapshots& LeftSnapshotsRemoved() const noexcept { return leftSnapshots_; }
    // Closes the port, failing the waits for replies, so that requests being handled end at
    // once; then stops serving the control devices.
    void Stop();

    ControlDevices& Control() noexcept { return control_; }
    CommunicationPort& Port() noexcept { return port_; }
    Minifilter& Filter() noexcept { return filter_; }

private:
    ControlDevices control_;
    CommunicationPort port_;
    PortNotifier notifier_;
    Minifilter filter_;
    LeftSnapshots leftSnapshots_;
};

}  // namespace Morvane::Platform::DriverSim
