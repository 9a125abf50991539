#pragma once

// The service wrapper with its two policies:
//
//   Dravik::Service::Windows::ServiceImpl<Tervalis::ServiceStopPreventionPolicy,
//                                         Tervalis::ServiceFullMemoryCrashDumpPolicy>
//       wrapper("Tervalis", [&](TerminationReason reason) { application.RequestStop(reason); });
//
// The stop-prevention policy decides which controls the running service accepts and follows its
// stop flag with a watcher thread; the crash-dump policy writes a dump when the process crashes.
// The policies live as long as the wrapper; the destructor waits until a stop is over.

#include "service/windows/ServiceHost.h"

#include <string>
#include <utility>

namespace Morvane::Dravik::Service::Windows {

template <class StopPreventionPolicy, class CrashDumpPolicy>
class ServiceImpl final : public ServiceHost, public StopPreventionPolicy {
public:
    ServiceImpl(std::string serviceName, StopRequestFunction requestStop)
        : ServiceHost(std::move(serviceName), std::move(requestStop))
    {
    }

    ~ServiceImpl() override { WaitForStop(); }

private:
    std::uint32_t InitialAcceptedControls() override { return this->GetAcceptedControls(); }
    void OnRunning() override { this->StartWatcher(*this); }

    CrashDumpPolicy crashDumpPolicy_;
};

}  // namespace Morvane::Dravik::Service::Windows
