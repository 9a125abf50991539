/*
 * Decides from a registry value whether the running service accepts the stop control, and keeps
 * that decision current. The constructor writes the value, GetAcceptedControls gives the mask for
 * the start, and a watcher thread then waits for changes of the key and reports a new mask through
 * the service. The watcher and the destructor share the stop mark and the current event under one
 * lock, so that shutdown can interrupt a wait. If the key cannot be opened or watched, stopping is
 * allowed.
 */
#include "service/windows/ServiceStopPreventionPolicy.h"

#include "common/logging/Logger.h"
#include "platform/errors/Win32ErrorCategory.h"
#include "platform/scm/ServiceManager.h"

#include <chrono>
#include <mutex>
#include <system_error>

namespace Morvane::Dravik::Tervalis {

namespace {

constexpr auto watchSlice = std::chrono::milliseconds(1000);

}  // namespace

ServiceStopPreventionPolicy::ServiceStopPreventionPolicy() : root_(Common::Windows::LocalMachineRoot())
{
    // The key must exist before the value is written. The 0 is present and is not the guard, so
    // the service starts with stopping prevented.
    registry_.CreateKey(root_, GetStopFlagKeyPath());
    registry_.SetQword(root_, GetStopFlagKeyPath(), GetStopFlagValueName(), 0);
}

ServiceStopPreventionPolicy::~ServiceStopPreventionPolicy()
{
    {
        // Arm uses the same lock: either the watcher has stored its event and is woken here, or it
        // comes later and sees the mark.
        const std::lock_guard guard(wakeLock_);
        stop_ = true;
        // Wakes the watcher from its wait at once, however often the key changes.
        if (watched_) {
            watched_.Get()->Set();
        }
    }
    if (watcher_.joinable()) {
        watcher_.join();
    }
}

// The event the watcher waits on next; false once the watcher is to end.
bool ServiceStopPreventionPolicy::Arm(const Common::Windows::RegistryEventHandle& changed)
{
    const std::lock_guard guard(wakeLock_);
    watched_ = changed;
    return !stop_;
}

boost::optional<std::uint64_t> ServiceStopPreventionPolicy::ReadStopFlag() const
{
    return registry_.ReadQword(root_, GetStopFlagKeyPath(), GetStopFlagValueName());
}

std::uint32_t ServiceStopPreventionPolicy::GetAcceptedControls()
{
    const std::uint32_t controls = DecideAcceptedControls(ReadStopFlag());
    // Kept for the watcher, which reports a mask at its start only if it differs from this one.
    startControls_ = controls;
    return controls;
}

std::uint32_t ServiceStopPreventionPolicy::AcceptedControlsFor(const boost::optional<std::uint64_t>& value)
{
    // A missing value allows the stop: none gives 5, 0 gives 4, and the guard gives 5.
    return value && *value != ServiceStopGuardValue ? PreventingControls : AllowingControls;
}

std::uint32_t ServiceStopPreventionPolicy::DecideAcceptedControls(const boost::optional<std::uint64_t>& value)
{
    const std::uint32_t controls = AcceptedControlsFor(value);
    if (controls == PreventingControls) {
        LOG_INFO << "Stopping the service will be prevented";
    } else {
        LOG_INFO << "Stopping the service will be allowed";
    }
    return controls;
}

void ServiceStopPreventionPolicy::StartWatcher(Service::Windows::AcceptedControlsReporterInterface& service)
{
    bool expected = false;
    if (!started_.compare_exchange_strong(expected, true)) {
        return;
    }
    // The thread keeps a reference to the service, which must therefore live until the destructor
    // has joined the thread.
    watcher_ = std::thread([this, &service] { WatchStopValue(service); });
}

void ServiceStopPreventionPolicy::WatchStopValue(Service::Windows::AcceptedControlsReporterInterface& service)
{
    Common::Windows::RegistryKeyHandle key = registry_.OpenKey(root_, GetStopFlagKeyPath());
    if (!key) {
        SetAcceptedControls(service, AllowingControls);
        return;
    }
    Common::Windows::RegistryEventHandle changed = registry_.NotifyChange(key.Get());
    if (changed) {
        // A change made after the start read the value and before the notification was armed
        // would go unseen: read once more now that changes are watched.
        if (const auto value = ReadStopFlag(); AcceptedControlsFor(value) != startControls_) {
            SetAcceptedControls(service, DecideAcceptedControls(value));
        }
    }
    while (changed) {
        if (!Arm(changed)) {
            return;
        }
        // A timeout is no change; the loop goes back to Arm, which also checks the stop mark.
        if (!changed.Wait(watchSlice)) {
            continue;
        }
        // The destructor sets the same event as a registry change does, so the mark tells the two
        // apart.
        if (stop_) {
            return;
        }
        SetAcceptedControls(service, DecideAcceptedControls(ReadStopFlag()));
        changed.Reset();
        changed = registry_.NotifyChange(key.Get());
    }
    // Reached when a new notification could not be had: changes would go unseen from now on, so
    // the stop is allowed.
    if (!stop_) {
        SetAcceptedControls(service, AllowingControls);
    }
}

void ServiceStopPreventionPolicy::SetAcceptedControls(Service::Windows::AcceptedControlsReporterInterface& service,
                                                      std::uint32_t controls) const
{
    // Once the service stops, it reports stop pending and stopped; running never again.
    if (service.StopHasBegun()) {
        return;
    }
    Platform::Scm::ServiceRecord record;
    // If the query fails, the state is unknown and the report still goes ahead; it is skipped only
    // for a known state other than running.
    if (Platform::Scm::QueryServiceRecord(InstalledServiceName, record) == Platform::Error::Success &&
        record.status.currentState != Platform::Scm::ServiceState::Running) {
        return;
    }
    LOG_INFO << "Changing service status accept controls= " << controls;
    try {
        if (const std::uint32_t error = service.ReportAcceptedControls(controls); error != 0) {
            // Thrown to share the log line below. Everything is caught here, because an exception
            // leaving the watcher thread would end the process.
            throw std::system_error(static_cast<int>(error), Platform::Win32ErrorCategory());
        }
    } catch (const std::system_error& error) {
        LOG_ERROR << "Failed to change service status accept controls: " << error.what();
    } catch (...) {
        LOG_ERROR << "Unknown error while changing service status accept controls";
    }
}

}  // namespace Morvane::Dravik::Tervalis
