#pragma once

// Owns the service's real-time trace session and one consumer of it: binds the trace calls when
// constructed, creates (or re-creates) the session on Start, enables its providers, and runs one
// consumer thread that hands every event to the providers whose GUID it carries.
//
//   EtwController controller(std::move(config), std::move(dnsProvider), std::move(ipProvider));
//   if (controller.Start()) { ... }   // events now reach the providers on the consumer thread
//   controller.Stop();                // joins the consumer thread; no event arrives afterwards
//
// Start, Stop and the destructor may be called from any thread; they are serialised. An
// exception from a provider is caught per event, logged, and the next event is processed.

#include "cryptomining/providers/windows/EtwControllerInterface.h"
#include "cryptomining/providers/windows/EtwProviderInterface.h"
#include "cryptomining/providers/windows/EtwSessionConfig.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

class EtwController : public EtwControllerInterface {
public:
    EtwController(std::unique_ptr<EtwSessionConfig> config, std::unique_ptr<EtwProviderInterface> dnsProvider,
                  std::unique_ptr<EtwProviderInterface> ipProvider);
    ~EtwController() override;
    EtwController(const EtwController&) = delete;
    EtwController& operator=(const EtwController&) = delete;

    bool Start() override;
    void Stop() override;

    // Hands the record to every provider whose GUID it carries, in list order.
    void OnEventRecord(const Platform::Trace::EventRecord& record);

private:
    std::uint32_t OpenConsumerTrace();
    std::uint32_t StartSession();
    std::uint32_t StopSession();
    std::uint32_t EnableProviders();
    std::uint32_t DisableProviders();
    void ConsumerThread();
    void StopLocked();

    std::unique_ptr<EtwSessionConfig> config_;
    std::vector<std::unique_ptr<EtwProviderInterface>> providers_;
    Platform::Trace::EventTraceLogfile consumerRecord_;
    Platform::Trace::TraceHandle sessionHandle_ = 0;
    Platform::Trace::TraceHandle consumerHandle_ = 0;
    std::thread consumerThread_;
    bool running_ = false;
    std::mutex mutex_;
};

// The controller that the event callback reaches (the constructor sets it; the destructor clears
// it when it is still this one).
void SetEtwControllerInstance(EtwController* controller);

// The plain event callback given to OpenTrace.
void HandleEventRecord(const Platform::Trace::EventRecord* record);

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
