#pragma once

#include <cstdint>

namespace Morvane::Dravik::Service::Windows {

// What the stop-prevention watcher needs of the running service: to change the controls that
// the service accepts while it runs.
class AcceptedControlsReporterInterface {
public:
    virtual ~AcceptedControlsReporterInterface() = default;

    // True once the service has begun to stop; the running state is not reported again then.
    virtual bool StopHasBegun() const = 0;

    // Reports the service running with these accepted controls. 0 or a Win32 error code.
    virtual std::uint32_t ReportAcceptedControls(std::uint32_t controls) = 0;
};

}  // namespace Morvane::Dravik::Service::Windows
