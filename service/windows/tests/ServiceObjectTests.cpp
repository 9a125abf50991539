// The service object over recording fakes: start, stop, volume events, termination reasons,
// the program's own path and version, and the order in which it lets go of what it owns.

#include "service/windows/Service.h"

#include "common/async/testing/ManualExecutor.h"
#include "common/crypto/testing/RecordingEncryptorFactory.h"
#include "common/logging/Logger.h"
#include "common/logging/testing/RecordingLoggingManager.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/SharedCallLog.h"
#include "common/time/testing/ManualClock.h"
#include "common/version/ProductVersion.h"
#include "cryptomining/providers/windows/testing/RecordingEtwController.h"
#include "service/windows/testing/RecordingBackendCore.h"
#include "service/windows/testing/RecordingDriveNotifier.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis;
using Morvane::Testing::ScopedLogCapture;
using Morvane::Testing::SharedCallLog;
using Reason = Morvane::Dravik::Service::TerminationReason;

namespace {

// An executor that only records that it was destroyed (the "Log Collector" executor is kept,
// never run).
class DestructionLoggingExecutor final : public Async::ExecutorInterface {
public:
    explicit DestructionLoggingExecutor(std::shared_ptr<SharedCallLog> log) : log_(std::move(log)) {}
    // The shared pointer keeps the call log alive here, whatever else has been destroyed before.
    ~DestructionLoggingExecutor() override { log_->Record("~LogCollectorExecutor"); }
    bool Post(std::function<void()>&&) override { return false; }
    void Run() override {}
    void Stop() override {}
    void close() override {}
    bool closed() override { return true; }
    void submit(work&&) override {}
    bool try_executing_one() override { return false; }

private:
    std::shared_ptr<SharedCallLog> log_;
};

class ServiceObjectTest : public ::testing::Test {
protected:
    // Builds the service with a recording fake for each part it owns. The executor and the drive
    // notifier stay with the fixture, which outlives the service that a test holds as a local
    // variable.
    std::unique_ptr<Windows::Service> MakeService()
    {
        auto core = std::make_unique<Windows::Testing::RecordingBackendCore>(log);
        // The plain pointer is taken before the core moves into the service; it is valid only as
        // long as that service lives.
        coreFake = core.get();
        return std::make_unique<Windows::Service>(
            serviceExecutor, std::make_unique<Common::Testing::ManualClock>(),
            std::make_unique<Logging::Testing::RecordingLoggingManager>(log), std::move(core), driveNotifier,
            std::make_unique<CryptominingProtection::Providers::Windows::Testing::RecordingEtwController>(log),
            std::make_unique<Common::Testing::RecordingEncryptorFactory>(log),
            std::make_unique<DestructionLoggingExecutor>(log));
    }

    Morvane::Testing::ScopedMachineRoot root;
    // The log is declared before the drive notifier because members are initialized in the order
    // of declaration and the notifier is built from it.
    std::shared_ptr<SharedCallLog> log = std::make_shared<SharedCallLog>();
    Async::Testing::ManualExecutor serviceExecutor;
    Testing::RecordingDriveNotifier driveNotifier{log};
    Windows::Testing::RecordingBackendCore* coreFake = nullptr;
};

TEST_F(ServiceObjectTest, StartRescansTheVolumesAndThenStartsTheCoreWithoutACOMError)
{
    auto service = MakeService();
    ScopedLogCapture capture;
    service->Start();
    // The whole list is compared, so the order counts, and so does the absence of other calls,
    // those of the construction included.
    EXPECT_EQ(log->Calls(), (std::vector<std::string>{"DriveNotifier::EnumerateVolumes", "BackendCore::Start"}));
    EXPECT_FALSE(capture.Contains("Failed to initialize COM"));
}

TEST_F(ServiceObjectTest, AnErrorOfTheCoreStartLeavesStart)
{
    auto service = MakeService();
    // The error is set after the core has gone into the service, through the pointer kept by the
    // fixture. Start must let the exception through to its caller.
    coreFake->startError = "no session";
    EXPECT_THROW(service->Start(), std::runtime_error);
}

// The service is stopped without having been started, and the core's Stop is still called once.
TEST_F(ServiceObjectTest, StopLogsTheShutdownAndThenStopsTheCore)
{
    auto service = MakeService();
    ScopedLogCapture capture;
    service->Stop();
    EXPECT_EQ(capture.SeverityOf("Tervalis service shutting down"), Logging::Severity::Info);
    EXPECT_EQ(log->Calls(), (std::vector<std::string>{"BackendCore::Stop"}));
}

TEST_F(ServiceObjectTest, EachVolumeEventIsLoggedAndFollowedByARescan)
{
    auto service = MakeService();
    ScopedLogCapture capture;
    service->OnVolumeAttached("\\\\?\\STORAGE#Volume#{7}");
    EXPECT_TRUE(capture.Contains("Device interface \\\\?\\STORAGE#Volume#{7} has been attached"));
    // The fake counts the scans, so one for each event shows that an attached and a removed volume
    // both lead to a rescan of the whole table.
    EXPECT_EQ(driveNotifier.scans, 1);
    service->OnVolumeRemoved("\\\\?\\STORAGE#Volume#{7}");
    EXPECT_TRUE(capture.Contains("Device interface \\\\?\\STORAGE#Volume#{7} has been removed"));
    EXPECT_EQ(driveNotifier.scans, 2);
    EXPECT_EQ(capture.Messages().back(), "Device interface \\\\?\\STORAGE#Volume#{7} has been removed");
}

TEST_F(ServiceObjectTest, EachTerminationReasonHasItsOwnInfoLine)
{
    // 0, 1 and 2 have lines of their own. 7 and -1 stand for values outside the known ones, which
    // get the common line instead of being dropped.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "Tervalis service has encountered an exception"},
        {1, "Machine is shutting down"},
        {2, "Tervalis service has been manually stopped"},
        {7, "Unexpected reason given"},
        {-1, "Unexpected reason given"},
    };
    for (const auto& [value, line] : cases) {
        // A new capture for each case, so the comparison with a single line also fails when a
        // reason logs two.
        ScopedLogCapture capture;
        Windows::LogTerminationReason(static_cast<Reason>(value));
        EXPECT_EQ(capture.Messages(), std::vector<std::string>{line}) << "reason " << value;
        EXPECT_EQ(capture.SeverityOf(line), Logging::Severity::Info) << "reason " << value;
    }
}

TEST_F(ServiceObjectTest, TheProgramsOwnVersionIsTheBuildsVersion)
{
    auto service = MakeService();
    ASSERT_TRUE(service->ProgramPath().has_value());
    // The path is a Windows path with a drive letter, of which the first three characters are
    // compared; the rest depends on where the test program lies.
    EXPECT_EQ(service->ProgramPath()->substr(0, 3), L"Z:\\");
    ASSERT_TRUE(service->ProductVersion().has_value());
    EXPECT_EQ(*service->ProductVersion(), Common::ProductVersionWide);
}

TEST_F(ServiceObjectTest, DestructionLetsGoOfTheOwnedObjectsInOrder)
{
    auto service = MakeService();
    // Drops what was recorded up to here, so the list below holds only the calls made by the
    // destruction.
    log->Clear();
    service.reset();
    // The order is part of what the service promises: the core goes before the encryptor factory,
    // and the logging manager before the log collector executor, so each of these two later ones
    // still exists while the earlier one is being destroyed. A change in the order of the
    // service's members can break this.
    EXPECT_EQ(log->Calls(), (std::vector<std::string>{"~EtwController", "~BackendCore", "~EncryptorFactory",
                                                      "~LoggingManager", "~LogCollectorExecutor"}));
}

}  // namespace
