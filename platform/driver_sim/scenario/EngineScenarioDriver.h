#pragma once

// Scenarios played on the stand-in's session engine: file operations go through the engine
// (snapshots, the change on disk, modified-file records, notifications to the sessions watching
// the file), access questions to the sessions whose self-defense items cover them, other
// notifications to every started session, and restoration and clean-up through the same
// requests a client sends. Every notification sent while a step is carried out is reported with
// the session that got it and its reply.
//
//   EngineScenarioDriver driver(portNotifier);
//   simulator.SetProductRequestHandler(&driver.Engine());
//   ScenarioPlayer(world, driver).Play(script, report);

#include "platform/driver_sim/SessionEngine.h"
#include "platform/driver_sim/SessionNotifierInterface.h"
#include "platform/driver_sim/scenario/ScenarioDriver.h"

#include <memory>

namespace Morvane::Platform::DriverSim::Scenario {

class EngineScenarioDriver final : public ScenarioDriverInterface {
public:
    // The engine reaches its sessions through the notifier.
    explicit EngineScenarioDriver(SessionNotifierInterface& notifier);
    ~EngineScenarioDriver() override;
    EngineScenarioDriver(const EngineScenarioDriver&) = delete;
    EngineScenarioDriver& operator=(const EngineScenarioDriver&) = delete;

    SessionEngine& Engine() noexcept { return *engine_; }

    DriverOutcome PlayFile(const ActorIdentity& actor, const FileActivity& activity) override;
    DriverOutcome Notify(const Api::Notification& notification) override;
    void DeclareConnection(const ConnectionRecord& connection) override;
    DriverOutcome RestoreFiles(std::uint64_t processId) override;
    DriverOutcome CleanupSnapshots(std::uint64_t processId) override;

private:
    class ObservingNotifier;

    // Runs the engine's work, collecting the notifications it sends on this thread.
    template <class Work>
    DriverOutcome Observe(Work&& work);
    // Sends request 9 or 20 for the process to each session that kept files of it.
    DriverOutcome PerSessionRequest(std::uint32_t requestCode, std::uint64_t processId, const char* done);

    std::unique_ptr<ObservingNotifier> notifier_;
    std::unique_ptr<SessionEngine> engine_;
};

}  // namespace Morvane::Platform::DriverSim::Scenario
