#pragma once

// The service refuses the stop control unless the stop-flag value under its own service key
// holds the stop guard. The value is reset to 0 at every start; a watcher thread follows its
// changes and changes the controls that the running service accepts (the policy starts that
// thread; its destructor wakes and joins it).

#include "common/windows/Registry.h"
#include "common/windows/StopFlagItems.h"
#include "service/windows/AcceptedControlsReporterInterface.h"

#include <boost/optional.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Morvane::Dravik::Tervalis {

// The stop-flag value that allows the service to be stopped.
inline constexpr std::uint64_t ServiceStopGuardValue = 0x4D6F7276616E6531;

// The name under which the service is installed (its services key).
inline constexpr std::string_view InstalledServiceName = "MorvaneTervalisService";

class ServiceStopPreventionPolicy {
public:
    static constexpr std::uint32_t PreventingControls = 0x4;  // shutdown
    static constexpr std::uint32_t AllowingControls = 0x5;    // stop and shutdown

    // Creates the own service key when it is missing and writes the stop flag 0.
    ServiceStopPreventionPolicy();
    // Wakes the watcher, which ends at once, and waits for it.
    ~ServiceStopPreventionPolicy();
    ServiceStopPreventionPolicy(const ServiceStopPreventionPolicy&) = delete;
    ServiceStopPreventionPolicy& operator=(const ServiceStopPreventionPolicy&) = delete;

    // The accepted controls that the stop flag gives now; the watcher compares later readings
    // with the last of these.
    std::uint32_t GetAcceptedControls();

    // Starts the watcher once; later calls do nothing.
    void StartWatcher(Service::Windows::AcceptedControlsReporterInterface& service);

    // 4 (stop prevented) for a value that is present and is not the guard, 5 otherwise; logs
    // the decision.
    static std::uint32_t DecideAcceptedControls(const boost::optional<std::uint64_t>& value);
    // The same decision, without a log line.
    static std::uint32_t AcceptedControlsFor(const boost::optional<std::uint64_t>& value);

    // Reports the service running with the mask, unless a stop has begun or the installed
    // service is known to be in another state than running; a failed report is logged.
    void SetAcceptedControls(Service::Windows::AcceptedControlsReporterInterface& service, std::uint32_t controls) const;

private:
    void WatchStopValue(Service::Windows::AcceptedControlsReporterInterface& service);
    bool Arm(const Common::Windows::RegistryEventHandle& changed);
    boost::optional<std::uint64_t> ReadStopFlag() const;

    std::thread watcher_;
    std::atomic<std::uint32_t> startControls_{0};
    std::atomic<bool> stop_{false};
    // Guards the event the watcher waits on, so that the destructor can wake it.
    std::mutex wakeLock_;
    Common::Windows::RegistryEventHandle watched_;
    std::atomic<bool> started_{false};
    Common::Windows::RootKey root_;
    Common::Windows::Registry registry_;
};

}  // namespace Morvane::Dravik::Tervalis
