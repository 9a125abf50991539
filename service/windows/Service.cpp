/*
 * Ties the life of the service to its backend core and rescans the drives when volumes come or go.
 * Start brings up the base daemon, then COM, then asks for a first scan and starts the core last;
 * Stop takes the core down before the base. Attach and removal events differ only in their log
 * line, as both lead to the same full scan by the drive notifier.
 */
#include "service/windows/Service.h"

#include "common/logging/Logger.h"
#include "platform/com/ComClient.h"

namespace Morvane::Dravik::Tervalis::Windows {

namespace {

constexpr std::uint32_t kComOk = 0;
// Also accepted as success by Start.
constexpr std::uint32_t kComAlreadyInitialized = 1;

}  // namespace

// The drive notifier and the service executor are taken by reference and must outlive the service;
// the other parts are owned.
Service::Service(Async::ExecutorInterface& serviceExecutor, std::unique_ptr<Common::ClockInterface> clock,
                 std::unique_ptr<Logging::LoggingManagerInterface> logManager,
                 std::unique_ptr<BackendCoreInterface> core, DriveNotifierInterface& driveNotifier,
                 std::unique_ptr<CryptominingProtection::Providers::Windows::EtwControllerInterface> etwController,
                 std::unique_ptr<EncryptorFactoryInterface> encryptorFactory,
                 std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor)
    : BasicDaemonBackend(serviceExecutor, std::move(clock)),
      logCollectorExecutor_(std::move(logCollectorExecutor)),
      logManager_(std::move(logManager)),
      encryptorFactory_(std::move(encryptorFactory)),
      core_(std::move(core)),
      driveNotifier_(driveNotifier),
      etwController_(std::move(etwController))
{
}

Service::~Service() = default;

void Service::Start()
{
    BasicDaemonBackend::Start();
    const auto result = Platform::Com::CoInitialize();
    if (result != kComOk && result != kComAlreadyInitialized) {
        // A COM failure is only logged, and the start goes on.
        LOG_ERROR << "Failed to initialize COM";
    }
    RescanVolumes();
    core_->Start();
}

void Service::Stop()
{
    LOG_INFO << "Tervalis service shutting down";
    core_->Stop();
    BasicDaemonBackend::Stop();
}

void Service::OnVolumeAttached(const std::string& deviceInterface)
{
    LOG_INFO << "Device interface " << deviceInterface << " has been attached";
    RescanVolumes();
}

void Service::OnVolumeRemoved(const std::string& deviceInterface)
{
    LOG_INFO << "Device interface " << deviceInterface << " has been removed";
    RescanVolumes();
}

// The device name is not used to narrow the scan. The notifier works out what changed, so a
// repeated event with the same drives present reports nothing new.
void Service::RescanVolumes()
{
    driveNotifier_.EnumerateVolumes();
}

void LogTerminationReason(::Morvane::Dravik::Service::TerminationReason reason)
{
    using Reason = ::Morvane::Dravik::Service::TerminationReason;
    switch (reason) {
    case Reason::Exception:
        LOG_INFO << "Tervalis service has encountered an exception";
        return;
    case Reason::Shutdown:
        LOG_INFO << "Machine is shutting down";
        return;
    case Reason::ManualStop:
        LOG_INFO << "Tervalis service has been manually stopped";
        return;
    }
    // Reached only by a value outside the three cases, since each of them returns.
    LOG_INFO << "Unexpected reason given";
}

}  // namespace Morvane::Dravik::Tervalis::Windows
