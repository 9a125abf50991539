#pragma once

// The service's trace session controller with the trace bus endpoint of the machine root
// (<machine root>/run/tracebus, platform/trace/TraceBusServer.h) served while its session runs.
//
//   auto controller = std::make_unique<ServedEtwController>(std::move(etwController));
//   controller->Start();   // the session, then the endpoint; the log says which of them is up
//   controller->Stop();    // the endpoint goes first, then the session
//
// Stand-in: on Windows a real-time session receives the events of the system's providers from
// every process; here the events of other processes (tervalis_trace_feed) reach the session only
// through the endpoint, so it is served exactly while the session runs. Events the bus refuses
// (malformed, of a provider no session takes, from a peer of another user) are one warning line
// each; the session goes on.
//
// Start, Stop and the destructor may be called from any thread; they are serialised. The endpoint
// has threads of its own (one accepting, one per connected peer), all ended by Stop.

#include "cryptomining/providers/windows/EtwControllerInterface.h"

#include <memory>
#include <mutex>

namespace Morvane::Platform::Trace {
class TraceBusServer;
}

namespace Morvane::Dravik::Tervalis::Backend::Windows {

class ServedEtwController final : public CryptominingProtection::Providers::Windows::EtwControllerInterface {
public:
    explicit ServedEtwController(std::unique_ptr<EtwControllerInterface> controller);
    // Ends serving, then destroys the controller (which stops its session).
    ~ServedEtwController() override;
    ServedEtwController(const ServedEtwController&) = delete;
    ServedEtwController& operator=(const ServedEtwController&) = delete;

    // Starts the session; once it runs, serves the endpoint. True when the session runs, whether
    // or not the endpoint could be served (the log says why not).
    bool Start() override;
    void Stop() override;

private:
    void StopServingLocked();

    std::unique_ptr<EtwControllerInterface> controller_;
    std::unique_ptr<Platform::Trace::TraceBusServer> server_;
    bool serving_ = false;
    std::mutex mutex_;
};

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
