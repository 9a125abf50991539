#pragma once

#include "service/windows/TerminationReason.h"

namespace Morvane::Dravik::Service {

// The service wrapper as its owner sees it.
class ServiceImplInterface {
public:
    virtual ~ServiceImplInterface() = default;

    // Enters the service control dispatcher and returns when it returns (after the service has
    // stopped). Throws std::system_error when the dispatcher cannot be entered, for example
    // with 1063 when the service manager did not start the process.
    virtual void Run(int argc, char** argv) = 0;

    // Reports stop pending, calls the stop callback, reports stopped (with the exit code 1064 for
    // the reason Exception, as a service that failed). Throws std::system_error
    // when a status report fails (the stop is then over all the same).
    virtual void Stop(TerminationReason reason) = 0;
};

}  // namespace Morvane::Dravik::Service
