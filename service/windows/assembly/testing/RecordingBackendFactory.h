#pragma once

// Test double of BackendFactoryInterface: records "BackendFactory::Build" into a shared log and
// makes a real Windows::Service over recording parts on the same log (a RecordingBackendCore,
// a RecordingDriveNotifier kept by the factory, a RecordingEtwController, a
// RecordingEncryptorFactory), with the log manager and "Log Collector" executor it was given.
// `buildError` makes Build throw it instead; `coreStartError` makes the core's Start throw it; `onBuild` runs inside Build first (to see which
// thread builds, or to block it).

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/crypto/testing/RecordingEncryptorFactory.h"
#include "common/testing/SharedCallLog.h"
#include "common/time/testing/ManualClock.h"
#include "cryptomining/providers/windows/testing/RecordingEtwController.h"
#include "service/windows/assembly/BackendFactoryInterface.h"
#include "service/windows/testing/RecordingBackendCore.h"
#include "service/windows/testing/RecordingDriveNotifier.h"

namespace Morvane::Dravik::Tervalis::Testing {

class RecordingBackendFactory final : public BackendFactoryInterface {
public:
    explicit RecordingBackendFactory(std::shared_ptr<Morvane::Testing::SharedCallLog> log)
        : log_(std::move(log)), driveNotifier_(log_)
    {
    }
    ~RecordingBackendFactory() override { Morvane::Testing::RecordCall(log_, "~BackendFactory"); }

    std::string buildError;
    std::string coreStartError;
    std::function<void()> onBuild;
    // The core of the last backend made (owned by the backend).
    Windows::Testing::RecordingBackendCore* core = nullptr;

    std::unique_ptr<Windows::Service> Build(Async::ExecutorInterface& serviceExecutor, Async::ExecutorInterface&,
                                            std::unique_ptr<Logging::LoggingManagerInterface> logManager,
                                            std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor) override
    {
        Morvane::Testing::RecordCall(log_, "BackendFactory::Build");
        if (onBuild) {
            onBuild();
        }
        if (!buildError.empty()) {
            throw std::runtime_error(buildError);
        }
        auto madeCore = std::make_unique<Windows::Testing::RecordingBackendCore>(log_);
        madeCore->startError = coreStartError;
        core = madeCore.get();
        return std::make_unique<Windows::Service>(
            serviceExecutor, std::make_unique<Common::Testing::ManualClock>(), std::move(logManager), std::move(madeCore),
            driveNotifier_, std::make_unique<CryptominingProtection::Providers::Windows::Testing::RecordingEtwController>(log_),
            std::make_unique<Common::Testing::RecordingEncryptorFactory>(log_), std::move(logCollectorExecutor));
    }

    const RecordingDriveNotifier& DriveNotifier() const { return driveNotifier_; }

private:
    std::shared_ptr<Morvane::Testing::SharedCallLog> log_;
    RecordingDriveNotifier driveNotifier_;
};

}  // namespace Morvane::Dravik::Tervalis::Testing
