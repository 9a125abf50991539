#pragma once

#include "service/windows/ServiceImplInterface.h"

#include <functional>
#include <string>

namespace Morvane::Dravik::Service {

// The part of the service wrapper that is the same on every platform: the owner's callbacks,
// the service name and the function through which the wrapper asks its owner to stop.
class ServiceImpl : public ServiceImplInterface {
public:
    using StopRequestFunction = std::function<void(TerminationReason)>;

    ServiceImpl(std::string serviceName, StopRequestFunction requestStop)
        : serviceName_(std::move(serviceName)), requestStop_(std::move(requestStop))
    {
    }

    // Filled by the owner after construction and emptied before the wrapper is destroyed.
    // Start: called by the service main before the service reports running; false ends the start.
    std::function<bool()> startCallback;
    // Stop: called while the service reports stop pending; its result is not used.
    std::function<bool(TerminationReason)> stopCallback;
    // A volume device interface arrived or went; the argument is its name in UTF-8.
    std::function<void(const std::string&)> volumeAttachedCallback;
    std::function<void(const std::string&)> volumeRemovedCallback;

    const std::string& ServiceName() const noexcept { return serviceName_; }

protected:
    void RequestStop(TerminationReason reason) const { requestStop_(reason); }

private:
    std::string serviceName_;
    StopRequestFunction requestStop_;
};

}  // namespace Morvane::Dravik::Service
