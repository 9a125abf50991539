#pragma once

// The service wrapper's work with the service control manager, apart from its policies: the
// dispatcher, the service main, the control handler, the status reports and the volume events.
// Dravik::Service::Windows::ServiceImpl (WindowsServiceImpl.h) adds the policies.

#include "platform/scm/ServiceDispatcher.h"
#include "platform/scm/ServiceTypes.h"
#include "platform/sync/Event.h"
#include "service/windows/AcceptedControlsReporterInterface.h"
#include "service/windows/ServiceImpl.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace Morvane::Dravik::Service::Windows {

class ServiceHost : public Dravik::Service::ServiceImpl, public AcceptedControlsReporterInterface {
public:
    ServiceHost(std::string serviceName, StopRequestFunction requestStop);
    ~ServiceHost() override;
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    void Run(int argc, char** argv) override;
    void Stop(TerminationReason reason) override;

    // The control handler: what each control does and answers.
    std::uint32_t HandleControl(std::uint32_t control, std::uint32_t eventType, const void* eventData);
    // A device-interface record of a volume that arrived (attached) or went.
    void DispatchDeviceEvent(const void* record, bool attached);

    bool StopHasBegun() const override;
    std::uint32_t ReportAcceptedControls(std::uint32_t controls) override;

protected:
    // Waits until a stop has finished or failed, when the service main has run.
    void WaitForStop();

    // The policies' part of the start: the controls to accept, and what follows the running report.
    virtual std::uint32_t InitialAcceptedControls() = 0;
    virtual void OnRunning() = 0;

private:
    void ServiceMain();
    void StartService();
    void FailServiceMain(std::uint32_t exitCode);
    Platform::Scm::ServiceStatus StatusOf(Platform::Scm::ServiceState state, std::uint32_t exitCode = 0) const;

    std::atomic<Platform::Scm::ServiceStatusHandle> statusHandle_{0};
    std::atomic<Platform::Scm::VolumeNotificationHandle> volumeNotification_{0};
    mutable std::mutex statusMutex_;          // the status record and the stop mark
    Platform::Scm::ServiceStatus status_;
    bool stopBegun_ = false;
    std::atomic<std::uint32_t> exitCode_{0};  // reported with STOPPED
    std::atomic<bool> serviceMainRan_{false};
    Platform::Sync::Event stopEvent_{Platform::Sync::Event::ResetMode::Manual};
};

// Throws std::system_error with the Win32 code (and stores it as the last error).
[[noreturn]] void RaiseWin32Error(std::uint32_t code);

}  // namespace Morvane::Dravik::Service::Windows
