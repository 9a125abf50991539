#pragma once

// The user action manager: four caches of pending threats (suspicious process, suspected
// cryptominer, multi injection, archive access), each a hash map under its own reader/writer
// lock, one threat-id counter shared by the four, and the clean-up of expired actions.
//
//   UserActionManager actions(clock, processes, familySuspender, analytics,
//                             UserActionManager::MakeCleanUp(settings.UserActionManager, std::move(timer)));
//   actions.Start();                                    // on the "userAction" executor
//   auto id = actions.AddSuspiciousProcessAction(InternalProcessId(7));
//   actions.PerformUserAction(id, UserActionType::AllowProcess);   // resumes 7, tells analytics
//
// The first allow of a suspicious process, cryptominer or injector counts it as trusted in the
// statistics, the first terminate that ends it as blocked; later answers to the threat count
// nothing more.
//
// Threads: adds from the suspicious-process manager's threads, PerformUserAction and FindThreat
// from the management server's, Start, Stop and every clean-up pass on the "userAction"
// executor, which alone touches the timer. No operation holds two cache locks at once.
// PerformUserAction holds its cache's lock exclusively through the suspender's calls (a
// termination waits for the process), the callbacks and the analytics collector.
//
// Clean-up: without a clean-up record (the settings have no UserActionManager element) or
// without a timer, Start logs a warning and actions never expire; without an interval nothing
// is armed. Each pass drops the suspicious-process, cryptominer and multi-injection actions
// whose expiry time the clock has passed and resumes their processes (and a multi injection's
// injected threads in its targets), so that nothing stays stopped that nobody will decide on;
// archive-access actions leave only through Completed. The settings are read once, here.
//
// With a suspension record, the user's answers that leave a restore owed are noted there: a
// termination of a suspicious process (AwaitUser, before the process is ended), so that a run
// that follows a kill of the service offers the threat again until the user restores its files;
// each restore (OweRestore before it, RestoreDone once it has run), so that a kill during it is
// made good by the next run; Completed (UserDone).
//
// Snapshots: a threat whose files no restore of the user will bring back lets the driver's
// snapshots of them go (ReleaseSnapshotsCallback): an allow of a suspicious process or of a
// multi injection (its targets' files: the user wants the changes), Completed, and the clean-up
// of an expired threat. A terminate keeps them for the user's restore.
//
// Holds: a threat lets go of what it holds exactly once. An allow resumes the process and each
// target entry's injected threads (one resume per entry, as the detection took one hold per
// entry); a second allow finds nothing held and succeeds saying so. Completed, like the
// clean-up, first resumes what an unanswered threat still holds. After a terminate what could
// not be ended (the injected threads, on Linux) stays held until the service stops.

#include "contracts/protocol/actions/UserActionManagerInterface.h"

#include "common/async/TimerInterface.h"
#include "common/time/ClockInterface.h"
#include "config/settings/Tervalis.h"
#include "contracts/metrics/AnalyticsCollectorInterface.h"
#include "contracts/metrics/ProcessOutcomeEvent.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/suspension/ProcessSuspenderInterface.h"
#include "contracts/protection/suspension/SuspensionRecordInterface.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

namespace Morvane::Dravik::Tervalis::Protocol {

class UserActionManager final : public UserActionManagerInterface {
public:
    // What the settings' UserActionManager element gives, with the timer of the "userAction"
    // executor. Each value may be absent.
    struct CleanUp {
        std::unique_ptr<Async::TimerInterface> timer;
        std::optional<std::chrono::nanoseconds> interval;
        std::optional<std::uint32_t> expireMinutes;
    };

    // The record of the settings element, or nothing without it. An interval too long for the
    // clock's 64-bit nanoseconds is held as the longest one.
    static std::optional<CleanUp> MakeCleanUp(const std::optional<Cfg::UserActionManager>& settings,
                                              std::unique_ptr<Async::TimerInterface> timer);

    // Borrows the five collaborators; starts nothing. The record may be null.
    UserActionManager(const Common::ClockInterface& clock, Protection::ProcessInfoCollectionInterface& processes,
                      Protection::ProcessSuspenderInterface& suspender, Metrics::AnalyticsCollectorInterface& analytics,
                      Metrics::StatisticsCollectorInterface& statistics, std::optional<CleanUp> cleanUp,
                      std::shared_ptr<Protection::SuspensionRecordInterface> suspensionRecord = nullptr);
    ~UserActionManager() override;
    UserActionManager(const UserActionManager&) = delete;
    UserActionManager& operator=(const UserActionManager&) = delete;

    void Start() override;
    void Stop() override;
    ThreatId AddSuspiciousProcessAction(InternalProcessId process) override;
    ThreatId AddSuspiciousCryptominingProcessAction(InternalProcessId process) override;
    ThreatId AddSuspiciousMultiInjectionAction(InternalProcessId process, std::vector<InternalProcessId>& targets) override;
    ThreatId AddArchiveAccessProcessAction(InternalProcessId process) override;
    UserActionResult PerformUserAction(ThreatId id, UserActionType action) override;
    std::vector<InternalProcessId> FindThreat(ThreatId id) override;

private:
    template <class Action>
    struct Cache {
        std::shared_mutex lock;
        std::unordered_map<ThreatId, Action> actions;
    };
    template <class Action>
    ThreatId Add(Cache<Action>& cache, Action action);
    template <class Action>
    std::optional<UserActionResult> TryPerform(Cache<Action>& cache, ThreatId id, UserActionType type);
    template <class Action>
    static std::vector<InternalProcessId> TryFind(Cache<Action>& cache, ThreatId id, bool& found);
    template <class Action>
    void RemoveExpired(Cache<Action>& cache);
    // Lets go what the threat still holds when it leaves (Completed, or expired) without a
    // terminate: the process when the suspender holds it, and the targets' injected threads while
    // the threat holds them; after a terminate what could not be ended stays held. Its cache's
    // lock held.
    template <class Action>
    void ReleaseUnanswered(ThreatId id, Action& action);
    // One resume of the injected threads per target entry, unless an earlier allow resumed them
    // all; true when every one was found and resumed.
    bool ResumeTargets(SuspiciousMultiInjectionUserAction& action);
    // Tries to end the injected threads of each target entry; says when the target keeps running.
    void TerminateTargets(const SuspiciousMultiInjectionUserAction& action);

    // The steps of one kind with its cache's lock held: UnknownAction when the kind does not
    // support the action, ActionFailed when a process could not be resumed or ended (nothing is
    // recorded in the analytics then), else Success.
    UserActionResult Carry(Cache<SuspiciousProcessUserAction>& cache, ThreatId id, UserActionType type);
    UserActionResult Carry(Cache<SuspiciousCryptominingProcessUserAction>& cache, ThreatId id, UserActionType type);
    UserActionResult Carry(Cache<SuspiciousMultiInjectionUserAction>& cache, ThreatId id, UserActionType type);
    UserActionResult Carry(Cache<ArchiveAccessProcessUserAction>& cache, ThreatId id, UserActionType type);
    // Resumes or ends the action's process (and the injected threads of a multi injection's
    // targets); true when every one was found and the step succeeded, except that a termination
    // is judged by the action's process alone (ending the targets' injected threads is tried and
    // may fail). An allow of a process the suspender does not hold (it runs already, or has
    // ended) succeeds with a line saying there is nothing to resume, as does one whose targets an
    // earlier allow let go; ending a process that has ended succeeds (the suspender says so). The
    // first allow or termination that succeeds counts the threat as trusted or blocked, once.
    template <class Action>
    bool ResumeOrTerminate(UserActionType type, Action& action, Metrics::DetectedAs kind);

    template <class Action>
    static void RemoveThreat(Cache<Action>& cache, ThreatId id);
    // Calls the step with the process's record, or logs the warning text and the id; false when
    // the process is gone or the step answered false.
    template <class Step>
    bool WithProcess(InternalProcessId process, std::string_view missingText, Step step);

    // The user's allow or termination (ResumeOrTerminate), noted in the record: a termination
    // notes the process as awaiting the user (with an injector's hosts) before, and its outcome after.
    template <class Action>
    bool AnswerNoted(UserActionType type, Action& action, const std::vector<ProcessInfo>& hosts,
                     Metrics::DetectedAs kind);
    // Restores the process's files through RestoreFilesCallback when FilesToRestoreCallback finds
    // some (Files), the restore owed in the record until it has run. Otherwise nothing is
    // restored and the listing says why: a refused listing is an error line; none listed is an
    // error line for a threat's own process and an info line for an injector's host, which may
    // well have changed nothing.
    FilesToRestore::Listing RestoreNoted(const ProcessInfo& process, bool host = false);

    // The threat's files are not to be restored by it: its process's snapshots (a multi
    // injection's: its targets') may go. Nothing for a threat of no files (a cryptominer, an
    // archive access).
    template <class Action>
    void ReleaseSnapshotsOf(const Action& action);

    void ScheduleCleanUp();
    void CleanUpExpired();
    std::uint64_t ExpiryFromNow() const;

    const Common::ClockInterface& clock_;
    Protection::ProcessInfoCollectionInterface& processes_;
    Protection::ProcessSuspenderInterface& suspender_;
    Metrics::AnalyticsCollectorInterface& analytics_;
    Metrics::StatisticsCollectorInterface& statistics_;
    std::optional<CleanUp> cleanUp_;
    std::shared_ptr<Protection::SuspensionRecordInterface> suspensionRecord_;  // may be null

    Cache<SuspiciousProcessUserAction> suspiciousProcesses_;
    Cache<SuspiciousCryptominingProcessUserAction> cryptominers_;
    Cache<SuspiciousMultiInjectionUserAction> multiInjections_;
    Cache<ArchiveAccessProcessUserAction> archiveAccesses_;
    std::atomic<ThreatId> nextThreatId_{1};
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
