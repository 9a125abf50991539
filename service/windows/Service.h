#pragma once

// The service's backend, built last by the backend assembly and driven by the service
// application: it owns the backend core and the few objects that must outlive it, and turns
// start, stop, volume events and the termination reason into calls on the core and the drive
// notifier.
//
//   Windows::Service service(serviceExecutor, std::move(clock), std::move(logManager),
//                            std::move(core), driveNotifier, std::move(etwController),
//                            std::move(encryptorFactory), std::move(logCollectorExecutor));
//   service.Start();                                  // first volume scan, then the core starts
//   service.OnVolumeAttached("\\\\?\\STORAGE#Volume#{...}");   // logged, then a rescan
//   service.Stop();                                   // "Tervalis service shutting down"
//
// Threads: the application serialises every call under its own mutex; Start and Stop run on the
// "TervalisService" thread, the volume events on "ServiceProxy". Destroy it on a thread that is
// none of the core's threads: the core's destructor joins them.

#include "common/crypto/EncryptorFactoryInterface.h"
#include "common/logging/LoggingManagerInterface.h"
#include "cryptomining/providers/windows/EtwControllerInterface.h"
#include "service/windows/BackendCoreInterface.h"
#include "service/windows/BasicDaemonBackend.h"
#include "service/windows/DriveNotifierInterface.h"
#include "service/windows/TerminationReason.h"

#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis::Windows {

class Service final : public Application::BasicDaemonBackend {
public:
    // Every owned argument is moved in. The drive notifier belongs to the core and must live
    // as long as the core.
    Service(Async::ExecutorInterface& serviceExecutor, std::unique_ptr<Common::ClockInterface> clock,
            std::unique_ptr<Logging::LoggingManagerInterface> logManager, std::unique_ptr<BackendCoreInterface> core,
            DriveNotifierInterface& driveNotifier,
            std::unique_ptr<CryptominingProtection::Providers::Windows::EtwControllerInterface> etwController,
            std::unique_ptr<EncryptorFactoryInterface> encryptorFactory,
            std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor);
    // Destroys, in this order: the trace-session controller, the core (which stops and joins
    // what still runs), the encryptor factory, the log manager, the "Log Collector" executor.
    ~Service() override;

    void Start() override;
    void Stop() override;

    // Each logs the device-interface name and rescans every volume.
    void OnVolumeAttached(const std::string& deviceInterface);
    void OnVolumeRemoved(const std::string& deviceInterface);
    void RescanVolumes();

private:
    // Kept alive only: no component posts to it and no thread runs it.
    std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor_;
    std::unique_ptr<Logging::LoggingManagerInterface> logManager_;
    std::unique_ptr<EncryptorFactoryInterface> encryptorFactory_;
    std::unique_ptr<BackendCoreInterface> core_;
    DriveNotifierInterface& driveNotifier_;
    std::unique_ptr<CryptominingProtection::Providers::Windows::EtwControllerInterface> etwController_;
};

// One Info line for the reason the service stops.
void LogTerminationReason(::Morvane::Dravik::Service::TerminationReason reason);

}  // namespace Morvane::Dravik::Tervalis::Windows
