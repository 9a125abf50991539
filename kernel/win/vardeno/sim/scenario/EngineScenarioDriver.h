#pragma once

// Scenarios played on the stand-in's minifilter: file operations go through it
// (snapshots, the change on disk, modified-file records, notifications to the sessions watching
// the file), access questions to the sessions whose self-defense items cover them, other
// notifications to every started session, and restoration and clean-up through the same
// requests a client sends. Every notification sent while a step is carried out is reported with
// the session that got it and its reply.
//
//   DriverStandInOptions options;
//   options.notificationObserver = ...;   // hands each notification to EngineScenarioDriver::Observe
//   DriverStandIn standIn(options);
//   EngineScenarioDriver driver(standIn.Filter());
//   ScenarioPlayer(world, driver).Play(script, report);

#include "kernel/win/vardeno/sim/Minifilter.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioDriver.h"

#include <optional>
#include <string>

namespace Morvane::Platform::DriverSim::Scenario {

struct FileOpenQuestion;  // the open a change of a file or folder needs first

class EngineScenarioDriver final : public ScenarioDriverInterface {
public:
    explicit EngineScenarioDriver(Minifilter& filter) : filter_(filter) {}

    // A notification the engine sent, and what came of it: reported with the step being played
    // on this thread, if any. The engine's notifier calls it after each notification.
    static void Observe(const ConnectionKey& connection, const Api::Notification& notification,
                        std::string outcome, std::optional<DriverReply> reply);

    DriverOutcome PlayFile(const ActorIdentity& actor, const FileActivity& activity) override;
    DriverOutcome PlayFolder(const ActorIdentity& actor, const FolderActivity& activity) override;
    DriverOutcome Notify(const Api::Notification& notification) override;
    void DeclareConnection(const ConnectionRecord& connection) override;
    DriverOutcome RestoreFiles(std::uint64_t processId) override;
    bool HoldsInjectedThreadOf(std::uint64_t processId) const override
    {
        return filter_.HoldsInjectedThreadOf(processId);
    }
    DriverOutcome CleanupSnapshots(std::uint64_t processId) override;

private:
    // Puts each open to the sessions whose self-defense items cover it, as the driver's
    // pre-operation callback does: false, with the outcome saying who denied, at a denial.
    bool MayOpen(const ActorIdentity& actor, const std::vector<FileOpenQuestion>& opens, DriverOutcome& outcome);
    // A step's questions and its change, one act of its process: an end of the process told
    // meanwhile waits for the change's notice. None for a connection.
    std::optional<ActsInFlight::Act> StepAct(const ActorIdentity& actor);
    // Runs the engine's work, collecting the notifications it sends on this thread.
    template <class Work>
    DriverOutcome Collect(Work&& work);
    // Sends request 9 or 20 for the process to each session that kept files of it.
    DriverOutcome PerSessionRequest(std::uint32_t requestCode, std::uint64_t processId, const char* done);

    Minifilter& filter_;
};

}  // namespace Morvane::Platform::DriverSim::Scenario
