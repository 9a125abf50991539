/*
 * Keeps detected threats that wait for the user's decision and carries that decision out. Each
 * kind of threat has a cache with its own lock, while the ids come from one shared counter, so
 * PerformUserAction and FindThreat can try the caches in turn. TryPerform finds the threat and
 * hands it to the Carry of its kind under the exclusive lock. Allowing, terminating and restoring
 * leave the threat in its cache; Completed removes it. CleanUpExpired, run by a timer once Start
 * is called, sweeps the suspicious process, cryptominer and multi-injection caches for expired
 * threats.
 */
#include "protocol/actions/UserActionManager.h"

#include "common/logging/Logger.h"
#include "common/time/SettingDuration.h"
#include "protocol/actions/UserActionName.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <mutex>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protocol {
namespace {

// 60 seconds of 1,000,000,000 nanoseconds, as expiry times are kept in nanoseconds and the setting
// is in minutes.
constexpr std::uint64_t NanosecondsPerMinute = 60'000'000'000ull;

// The texts of one kind in its messages.
struct KindTexts {
    // Starts the messages of Add; the other two follow the action's name in the messages of
    // TryPerform and end just before the threat id.
    std::string_view added;
    std::string_view performed;
    std::string_view unsupported;
};

constexpr KindTexts Texts(const SuspiciousProcessUserAction*)
{
    return {"Suspicious process", "' suspicious process user action on threadId=",
            "' suspicious process user action on threadId="};
}
constexpr KindTexts Texts(const SuspiciousCryptominingProcessUserAction*)
{
    return {"Suspicious cryptomining process", "' suspicious cryptominer user action on threadId=",
            "'suspicious cryptominer user action on threadId="};
}
constexpr KindTexts Texts(const SuspiciousMultiInjectionUserAction*)
{
    return {"Suspicious multi injection", "' multi injection user action on threadId=",
            "' multi injection user action on threadId="};
}
constexpr KindTexts Texts(const ArchiveAccessProcessUserAction*)
{
    return {"Suspicious archive access", "' suspicious archive access user action on threadId=",
            "' suspicious archive access user action on threadId="};
}

// Picks the overload of Texts by the pointer's type alone. The null pointer is never dereferenced,
// so the texts can be constants at compile time.
template <class Action>
constexpr KindTexts TextsOf()
{
    return Texts(static_cast<const Action*>(nullptr));
}

// The processes a threat names when FindThreat asks.
std::vector<InternalProcessId> ThreatProcesses(const ProcessUserAction& action)
{
    return {action.processId};
}
// The targets each once, in the order they were first listed: a host named by several records is
// one process to restore, list or end the threads of.
std::vector<InternalProcessId> DistinctTargets(const SuspiciousMultiInjectionUserAction& action)
{
    // Targets 7, 9, 7 give 7, 9. The stored list keeps its duplicates, because ResumeTargets needs
    // one entry per hold.
    std::vector<InternalProcessId> distinct;
    for (const InternalProcessId target : action.targets) {
        if (std::find(distinct.begin(), distinct.end(), target) == distinct.end()) {
            distinct.push_back(target);
        }
    }
    return distinct;
}
// Names the hosts that received the injected code, not the injector in processId.
std::vector<InternalProcessId> ThreatProcesses(const SuspiciousMultiInjectionUserAction& action)
{
    return DistinctTargets(action);
}

std::uint64_t ClockNanoseconds(const Common::ClockInterface& clock)
{
    const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
    // A clock before its epoch counts as 0; the plain cast would turn a negative count into a huge
    // time and make every threat look expired.
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

// Without settings there is no clean-up at all and the timer is dropped. With settings but no
// interval the timer is kept, yet ScheduleCleanUp never arms it.
std::optional<UserActionManager::CleanUp> UserActionManager::MakeCleanUp(
    const std::optional<Cfg::UserActionManager>& settings, std::unique_ptr<Async::TimerInterface> timer)
{
    if (!settings) {
        return std::nullopt;
    }
    CleanUp cleanUp;
    cleanUp.timer = std::move(timer);
    if (settings->CleanUpIntervalMinutes) {
        // A period of 0 would run the clean-up back to back: the shortest period is a minute.
        cleanUp.interval = Common::SettingDuration("CleanUpIntervalMinutes", *settings->CleanUpIntervalMinutes,
                                                   std::chrono::minutes(1), std::chrono::minutes(1));
    }
    // Stays optional here; ExpiryFromNow counts a missing duration as 0 minutes.
    cleanUp.expireMinutes = settings->ActionExpireDurationMinutes;
    return cleanUp;
}

UserActionManager::UserActionManager(const Common::ClockInterface& clock,
                                     Protection::ProcessInfoCollectionInterface& processes,
                                     Protection::ProcessSuspenderInterface& suspender,
                                     Metrics::AnalyticsCollectorInterface& analytics,
                                     Metrics::StatisticsCollectorInterface& statistics, std::optional<CleanUp> cleanUp,
                                     std::shared_ptr<Protection::SuspensionRecordInterface> suspensionRecord)
    : clock_(clock),
      processes_(processes),
      suspender_(suspender),
      analytics_(analytics),
      statistics_(statistics),
      cleanUp_(std::move(cleanUp)),
      suspensionRecord_(std::move(suspensionRecord))
{
}

// Hands one process to the restore callback and notes the debt in the suspension record first. A
// result of Files means the restore was handed over, not that it has finished; it is also the
// answer when no FilesToRestoreCallback is set to ask. Any other listing comes back without a
// restore or a note. For a host, None is an ordinary outcome and logged as information, since an
// injected process need not have changed a file.
FilesToRestore::Listing UserActionManager::RestoreNoted(const ProcessInfo& process, bool host)
{
    if (FilesToRestoreCallback) {
        const FilesToRestore found = FilesToRestoreCallback(process);
        if (found.listing == FilesToRestore::Listing::None && host) {
            LOG_INFO << "Nothing to restore of process " << process << ": " << found.why;
            return found.listing;
        }
        if (found.listing != FilesToRestore::Listing::Files) {
            LOG_ERROR << "Cannot restore the files changed by process " << process << ": " << found.why;
            return found.listing;
        }
    }
    if (!suspensionRecord_) {
        // With no record there is no debt to clear, so the restore gets no completion to call.
        RestoreFilesCallback(process, nullptr);
        return FilesToRestore::Listing::Files;
    }
    // Before the restore: a service killed during it restores the files in its next run. A host
    // whose injected code is held for the threat is noted as a host with it: a death lets that
    // code go, and the next run holds it again.
    if (host && suspender_.IsHeld(process)) {
        suspensionRecord_->OweHostRestore(process);
    } else {
        suspensionRecord_->OweRestore(process);
    }
    // The completion holds the record and the id by value and not this manager, so it can still
    // clear the debt if the restore ends after the manager is gone.
    RestoreFilesCallback(process, [record = suspensionRecord_, id = process.internalId] { record->RestoreDone(id); });
    return FilesToRestore::Listing::Files;
}

UserActionManager::~UserActionManager() = default;

void UserActionManager::Start()
{
    if (!cleanUp_ || !cleanUp_->timer) {
        LOG_WARNING << "No timer could be created; User action manager won't schedule clean up on user action items.";
        return;
    }
    ScheduleCleanUp();
}

// Destroys the timer. From then on ScheduleCleanUp finds none and arms nothing, and another Start
// only logs its warning.
void UserActionManager::Stop()
{
    if (cleanUp_ && cleanUp_->timer) {
        cleanUp_->timer.reset();
    }
}

// Arms a single run. CleanUpExpired arms the next one after its sweep, so the interval is counted
// from the end of one sweep to the start of the next. The timer's task holds a bare pointer to
// this manager, which therefore has to outlive it.
void UserActionManager::ScheduleCleanUp()
{
    if (cleanUp_ && cleanUp_->timer && cleanUp_->interval) {
        cleanUp_->timer->ExpiresFromNow(*cleanUp_->interval, [this] { CleanUpExpired(); });
    }
}

void UserActionManager::CleanUpExpired()
{
    RemoveExpired(suspiciousProcesses_);
    RemoveExpired(cryptominers_);
    RemoveExpired(multiInjections_);
    ScheduleCleanUp();
}

// Removes the threats whose expiry time lies before now; one that expires exactly now stays until
// a later sweep. The cache stays locked for the whole sweep, including the calls to the suspender
// and the snapshot callback.
template <class Action>
void UserActionManager::RemoveExpired(Cache<Action>& cache)
{
    std::unique_lock lock(cache.lock);
    const std::uint64_t now = ClockNanoseconds(clock_);
    for (auto it = cache.actions.begin(); it != cache.actions.end();) {
        if (it->second.expiryTime < now) {
            LOG_INFO << "Removing user action id=" << it->first << " because it was expired";
            // Both releases read the action, so they have to come before the erase.
            ReleaseUnanswered(it->first, it->second);
            ReleaseSnapshotsOf(it->second);
            it = cache.actions.erase(it);
        } else {
            ++it;
        }
    }
}

// Gives the time at which a threat added now expires. With 5 minutes configured that is now plus
// 300,000,000,000 ns; with none configured it is now itself, so the first sweep after the clock
// has moved on removes the threat.
std::uint64_t UserActionManager::ExpiryFromNow() const
{
    const std::uint64_t minutes = cleanUp_ && cleanUp_->expireMinutes ? *cleanUp_->expireMinutes : 0;
    const std::uint64_t now = ClockNanoseconds(clock_);
    // Expiry times beyond the clock's range are held as the end of the range: never expired.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - now;
    // Dividing the room avoids the overflow that multiplying first could cause. With
    // 90,000,000,000 ns of room the quotient is 1: one minute still fits, while two minutes give
    // the maximum, which no clock reading can exceed.
    return minutes > room / NanosecondsPerMinute ? std::numeric_limits<std::uint64_t>::max()
                                                 : now + minutes * NanosecondsPerMinute;
}

// Stores a threat and returns its id, which the caller passes back in PerformUserAction. The
// expiry is set here for every kind, so the callers only fill in the processes.
template <class Action>
ThreatId UserActionManager::Add(Cache<Action>& cache, Action action)
{
    constexpr KindTexts texts = TextsOf<Action>();
    action.expiryTime = ExpiryFromNow();
    std::unique_lock lock(cache.lock);
    // The counter is shared by all kinds, and this lock covers only one cache, so the number has
    // to be taken in one atomic step. That keeps an id from appearing in two caches.
    const ThreatId id = nextThreatId_.fetch_add(1);
    if (cache.actions.emplace(id, std::move(action)).second) {
        LOG_INFO << "Successfully added " << texts.added << " threat id " << id << " into user action cache.";
    } else {
        LOG_WARNING << texts.added << " threat id " << id << " is already pending user action.";
    }
    return id;
}

ThreatId UserActionManager::AddSuspiciousProcessAction(InternalProcessId process)
{
    SuspiciousProcessUserAction action;
    action.processId = process;
    return Add(suspiciousProcesses_, std::move(action));
}

ThreatId UserActionManager::AddSuspiciousCryptominingProcessAction(InternalProcessId process)
{
    SuspiciousCryptominingProcessUserAction action;
    action.processId = process;
    return Add(cryptominers_, std::move(action));
}

// Takes the target list away from the caller, whose vector is empty afterwards. The clear makes
// that certain, as a moved-from vector is only promised to be in a valid state. Duplicates are
// kept on purpose.
ThreatId UserActionManager::AddSuspiciousMultiInjectionAction(InternalProcessId process,
                                                              std::vector<InternalProcessId>& targets)
{
    SuspiciousMultiInjectionUserAction action;
    action.processId = process;
    action.targets = std::move(targets);
    targets.clear();
    return Add(multiInjections_, std::move(action));
}

ThreatId UserActionManager::AddArchiveAccessProcessAction(InternalProcessId process)
{
    ArchiveAccessProcessUserAction action;
    action.processId = process;
    return Add(archiveAccesses_, std::move(action));
}

// Asks each cache in turn, holding one cache's lock at a time. An empty result means the id is not
// of that kind; any other result ends the search, also a failed or unknown action.
UserActionResult UserActionManager::PerformUserAction(ThreatId id, UserActionType action)
{
    if (auto result = TryPerform(suspiciousProcesses_, id, action)) {
        return *result;
    }
    if (auto result = TryPerform(cryptominers_, id, action)) {
        return *result;
    }
    if (auto result = TryPerform(multiInjections_, id, action)) {
        return *result;
    }
    if (auto result = TryPerform(archiveAccesses_, id, action)) {
        return *result;
    }
    LOG_ERROR << "Threat id " << id << " cannot be found in user action caches. Aborting '" << UserActionName(action)
              << "' user action request.";
    return UserActionResult::IdNotFound;
}

// Carries the action out if the id is in this cache. The exclusive lock is held until the result
// is logged, so two answers to one threat cannot interleave. The callbacks reached through Carry
// run under it too: one that asked this manager about a threat of the same kind on the same thread
// would block on its own lock.
template <class Action>
std::optional<UserActionResult> UserActionManager::TryPerform(Cache<Action>& cache, ThreatId id, UserActionType type)
{
    constexpr KindTexts texts = TextsOf<Action>();
    std::unique_lock lock(cache.lock);
    // The Carry functions read the threat with at(), which would throw for a missing id; this test
    // under the same lock rules that out.
    if (cache.actions.find(id) == cache.actions.end()) {
        return std::nullopt;
    }
    // Completed erases the action, so nothing after this call may refer to it; the messages use
    // only the id and the type.
    const UserActionResult result = Carry(cache, id, type);
    if (result == UserActionResult::UnknownAction) {
        LOG_WARNING << "Unable to perform unknown '" << UserActionName(type) << texts.unsupported << id;
    } else if (result == UserActionResult::ActionFailed) {
        LOG_ERROR << "Failed to perform '" << UserActionName(type) << texts.performed << id;
    } else {
        LOG_INFO << "Successfully performed '" << UserActionName(type) << texts.performed << id;
    }
    return result;
}

// Looks the process up and runs the step on what was found. A step that returns bool decides the
// result, and one that returns nothing counts as done. An unknown process gives a warning and
// false, and the step does not run.
template <class Step>
bool UserActionManager::WithProcess(InternalProcessId process, std::string_view missingText, Step step)
{
    if (const auto info = processes_.FindProcessInfo(process, nullptr)) {
        if constexpr (std::is_same_v<decltype(step(*info)), bool>) {
            return step(*info);
        } else {
            step(*info);
            return true;
        }
    }
    LOG_WARNING << missingText << process << " cannot be found.";
    return false;
}

namespace {
// Each of these texts is completed by WithProcess with the process id and " cannot be found."
constexpr std::string_view ResumeMissing = "Fail to resume process because process id=";
constexpr std::string_view TerminateMissing = "Fail to terminate process because process id=";
constexpr std::string_view ResumeInjectedMissing =
    "Fail to resume injected threads from targeted process because process id=";
constexpr std::string_view TerminateInjectedMissing =
    "Fail to terminate injected threads from targeted process because process id=";
constexpr std::string_view RestoreMissing =
    "Fail to perform restoration of files affected by suspicious process because process id=";
constexpr std::string_view RemoveSuspiciousMissing = "Fail to remove suspicious process because process id=";
constexpr std::string_view RemoveArchiveAccessMissing =
    "Fail to remove suspicious archive access process because process id=";
}  // namespace

// Lets go what a threat still holds just before it leaves its cache, by expiry or by Completed.
// After an allow this normally finds nothing held. After a successful termination nothing is
// resumed, since that would set running what the user chose to stop.
template <class Action>
void UserActionManager::ReleaseUnanswered(ThreatId id, Action& action)
{
    if (action.terminated) {
        // Decided at compile time: only an action with a target list gets this branch, so one
        // template serves the kinds with and without targets.
        if constexpr (requires(const Action& multi) { multi.targets; }) {
            if (action.targetsHeld && !action.targets.empty()) {
                LOG_WARNING << "Threat id " << id
                            << " was answered with a termination: the injected threads of its targets stay held "
                               "while the service runs, and their processes are ended when it stops";
            }
        }
        return;
    }
    WithProcess(action.processId, ResumeMissing, [&](const ProcessInfo& info) {
        if (suspender_.IsHeld(info)) {
            LOG_INFO << "Threat id " << id << " leaves without an answer: resuming process " << info;
            suspender_.Resume(info);
        }
    });
    // Independent of the step above: the targets are let go even when the injector is no longer
    // known.
    if constexpr (requires(const Action& multi) { multi.targets; }) {
        if (action.targetsHeld && !action.targets.empty()) {
            LOG_INFO << "Threat id " << id << " leaves without an answer: resuming the injected threads of its targets";
            ResumeTargets(action);
        }
    }
}

// Tells the callback which processes' snapshots are no longer needed: the process itself for a
// suspicious process, the distinct hosts for a multi injection. For a cryptominer the list stays
// empty and nothing is called, which lets RemoveExpired use this for every kind it sweeps.
template <class Action>
void UserActionManager::ReleaseSnapshotsOf(const Action& action)
{
    if (!ReleaseSnapshotsCallback) {
        return;
    }
    std::vector<InternalProcessId> processes;
    if constexpr (std::is_same_v<Action, SuspiciousProcessUserAction>) {
        processes.push_back(action.processId);
    } else if constexpr (std::is_same_v<Action, SuspiciousMultiInjectionUserAction>) {
        processes = DistinctTargets(action);
    }
    for (const InternalProcessId id : processes) {
        // A process the collection no longer knows is named by its id alone, all the driver needs.
        boost::optional<ProcessInfo> info = processes_.FindProcessInfo(id, nullptr);
        if (!info) {
            info = ProcessInfo{};
            info->internalId = id;
        }
        ReleaseSnapshotsCallback(*info);
    }
}

// Lets the injected threads of the targets run again, and answers true when every entry succeeded
// or they were let go before. For targets 7, 9, 7 process 7 is resumed twice.
bool UserActionManager::ResumeTargets(SuspiciousMultiInjectionUserAction& action)
{
    if (!action.targetsHeld) {
        LOG_INFO << "Injected threads of the targets of process " << action.processId
                 << " were let go before: nothing to resume";
        return true;
    }
    // One resume per entry: each entry stands for one hold the detection took.
    bool done = true;
    for (const InternalProcessId target : action.targets) {
        // The call stands before "&& done" so that it runs for every target; the other way round,
        // the first failure would skip the rest.
        done = WithProcess(target, ResumeInjectedMissing,
                           [this](const ProcessInfo& info) { return suspender_.ResumeInjectedThreads(info); }) &&
               done;
    }
    // After a failure the flag stays set, so a later allow, or the release when the threat leaves,
    // goes through the entries again.
    if (done) {
        action.targetsHeld = false;
    }
    return done;
}

void UserActionManager::TerminateTargets(const SuspiciousMultiInjectionUserAction& action)
{
    // Each process once is enough here, unlike in ResumeTargets, where every entry stands for a
    // hold of its own.
    for (const InternalProcessId target : DistinctTargets(action)) {
        WithProcess(target, TerminateInjectedMissing, [&](const ProcessInfo& info) {
            // Stand-in: Linux cannot end one thread of another process, so ending the injected
            // threads always fails here (the suspender logs it; held ones stay held, and their
            // process is ended when the service stops). The termination is judged by the
            // injector's end alone, so that its analytics decision is recorded.
            if (!suspender_.TerminateInjectedThreads(info) && info.running) {
                LOG_WARNING << "Process " << info << " keeps running: its injected threads cannot be ended alone"
                            << (action.targetsHeld ? " and stay held while the service runs; the process is ended "
                                                     "when the service stops"
                                                   : " and run, as an earlier allow let them go");
            }
        });
    }
}

// Expects the caller to hold the cache's lock, as TryPerform does. The erase ends the life of the
// action that the Carry functions refer to, so they call this last.
template <class Action>
void UserActionManager::RemoveThreat(Cache<Action>& cache, ThreatId id)
{
    if (cache.actions.erase(id) != 0) {
        LOG_INFO << "Successfully remove threat id " << id << " from user action cache.";
    } else {
        LOG_ERROR << "Threat id " << id << " cannot be found in user action cache. Not performing 'complete' action request.";
    }
}

// Carries out an allow or a termination on the threat's process and then on its targets, if the
// kind has them. Failed target resumes make an allow fail, while a termination is judged by the
// main process alone.
template <class Action>
bool UserActionManager::ResumeOrTerminate(UserActionType type, Action& action, Metrics::DetectedAs kind)
{
    const bool allow = type == UserActionType::AllowProcess;
    // Every step runs, also after one failed, as the user asked for all of them.
    bool done = WithProcess(action.processId, allow ? ResumeMissing : TerminateMissing, [&](const ProcessInfo& info) {
        if (allow && !suspender_.IsHeld(info)) {
            // Already running (or ended): what the answer asks for is so already.
            LOG_INFO << "Process " << info << " is not held: nothing to resume";
        } else if (!(allow ? suspender_.Resume(info) : suspender_.Terminate(info))) {
            return false;
        }
        // The outcome is counted once per threat. A terminate that follows a successful allow
        // still acts on the process but adds no second entry to the statistics.
        if (!action.outcomeRecorded) {
            action.outcomeRecorded = true;
            Metrics::RegisterProcessOutcome(
                statistics_, kind, allow ? Statistics::EventResult::TRUSTED : Statistics::EventResult::BLOCKED, info);
        }
        return true;
    });
    if constexpr (requires { action.targets; }) {
        if (allow) {
            // ResumeTargets comes first in the expression so that it runs even when resuming the
            // injector failed.
            done = ResumeTargets(action) && done;
        } else {
            TerminateTargets(action);
        }
    }
    // ReleaseUnanswered reads this flag when the threat leaves. A failed answer keeps the earlier
    // value, so a process whose termination failed is still resumed then if it is held.
    if (done) {
        action.terminated = !allow;
    }
    return done;
}

// Wraps ResumeOrTerminate with the notes a termination needs in the suspension record: one before
// it and its outcome after it. An allow adds no note here. Without a record, or when the process
// is unknown, info stays empty and the answer is carried out without notes.
template <class Action>
bool UserActionManager::AnswerNoted(UserActionType type, Action& action, const std::vector<ProcessInfo>& hosts,
                                    Metrics::DetectedAs kind)
{
    const bool terminate = type == UserActionType::TerminateProcess;
    boost::optional<ProcessInfo> info;
    if (suspensionRecord_) {
        // Looked up before the answer is carried out, so both notes describe the process as it was
        // then and the second needs no lookup after its end.
        info = processes_.FindProcessInfo(action.processId, nullptr);
    }
    if (terminate && info) {
        // Before the end of the process: its files (an injector's: its hosts') are the user's to
        // restore, also in a run that follows a kill of the service.
        suspensionRecord_->AwaitUser(*info, hosts);
    }
    const bool done = ResumeOrTerminate(type, action, kind);
    if (terminate && info) {
        // A termination that failed leaves the process undecided for a run that follows; injected
        // code held to end with its host (it cannot be ended alone) is a stop that took effect.
        suspensionRecord_->StopOutcome(*info, done || suspender_.HoldsInjectedCodeToEnd(*info));
    }
    return done;
}

UserActionResult UserActionManager::Carry(Cache<SuspiciousProcessUserAction>& cache, ThreatId id, UserActionType type)
{
    SuspiciousProcessUserAction& action = cache.actions.at(id);
    const InternalProcessId process = action.processId;
    switch (type) {
    case UserActionType::AllowProcess:
    case UserActionType::TerminateProcess:
        // No hosts are passed, as the files to restore are those of the process itself.
        if (!AnswerNoted(type, action, {}, Metrics::DetectedAs::SuspiciousProcess)) {
            return UserActionResult::ActionFailed;
        }
        // Only an allow gives up the snapshots here. After a termination they are kept until the
        // threat leaves, because the user may still ask for RestoreFiles.
        if (type == UserActionType::AllowProcess) {
            ReleaseSnapshotsOf(action);  // the user wants its changes
        }
        analytics_.RegisterSuspiciousProcessAction(id, type == UserActionType::TerminateProcess);
        return UserActionResult::Success;
    case UserActionType::RestoreFiles:
        // A restore that has nothing to restore, or whose process is not known, restored nothing
        // the user asked for.
        return WithProcess(process, RestoreMissing,
                           [this](const ProcessInfo& info) {
                               return RestoreNoted(info) == FilesToRestore::Listing::Files;
                           })
                   ? UserActionResult::Success
                   : UserActionResult::ActionFailed;
    case UserActionType::Completed:
        // The releases come first because they need the action, and the threat is removed last.
        ReleaseUnanswered(id, action);
        ReleaseSnapshotsOf(action);
        if (suspensionRecord_) {
            suspensionRecord_->UserDone(process);
        }
        analytics_.RegisterSendRealTimeEvent(id);
        RemoveThreat(cache, id);
        return UserActionResult::Success;
    }
    // Reached by a value that is none of the cases above.
    return UserActionResult::UnknownAction;
}

// Has no restore and notes nothing in the suspension record, so answers go straight to
// ResumeOrTerminate.
UserActionResult UserActionManager::Carry(Cache<SuspiciousCryptominingProcessUserAction>& cache, ThreatId id,
                                          UserActionType type)
{
    SuspiciousCryptominingProcessUserAction& action = cache.actions.at(id);
    switch (type) {
    case UserActionType::AllowProcess:
    case UserActionType::TerminateProcess:
        if (!ResumeOrTerminate(type, action, Metrics::DetectedAs::SuspectedCryptominer)) {
            return UserActionResult::ActionFailed;
        }
        analytics_.RegisterSuspiciousCryptominerAction(id, type == UserActionType::TerminateProcess);
        return UserActionResult::Success;
    case UserActionType::Completed:
        ReleaseUnanswered(id, action);
        analytics_.SendCryptominingProtectionEvent(id);
        RemoveThreat(cache, id);
        return UserActionResult::Success;
    case UserActionType::RestoreFiles:
        break;
    }
    return UserActionResult::UnknownAction;
}

UserActionResult UserActionManager::Carry(Cache<SuspiciousMultiInjectionUserAction>& cache, ThreatId id,
                                          UserActionType type)
{
    SuspiciousMultiInjectionUserAction& action = cache.actions.at(id);
    switch (type) {
    case UserActionType::AllowProcess:
    case UserActionType::TerminateProcess: {
        // Gathered before the answer, so that a termination's first note can name the hosts whose
        // files may be restored. A host the collection does not know is left out.
        std::vector<ProcessInfo> hosts;
        for (const InternalProcessId target : DistinctTargets(action)) {
            if (const auto info = processes_.FindProcessInfo(target, nullptr)) {
                hosts.push_back(*info);
            }
        }
        if (!AnswerNoted(type, action, hosts, Metrics::DetectedAs::SuspiciousProcess)) {
            return UserActionResult::ActionFailed;
        }
        if (type == UserActionType::AllowProcess) {
            ReleaseSnapshotsOf(action);  // the user wants the changes of the hosts let run
        }
        analytics_.RegisterSuspiciousProcessAction(id, type == UserActionType::TerminateProcess);
        return UserActionResult::Success;
    }
    case UserActionType::RestoreFiles: {
        // Each host's restore is owed in the record before it runs: the injector no longer
        // waits for the user once every host's is, or the host changed no file.
        bool everyHost = true;
        for (const InternalProcessId target : DistinctTargets(action)) {
            // Every host gets its turn even after one failed. A host with nothing to restore
            // counts as done, unlike in the suspicious process case: Files and None together
            // succeed, while Files and NotListed restore the first host and report a failure.
            everyHost = WithProcess(target, RestoreMissing,
                                    [this](const ProcessInfo& info) {
                                        return RestoreNoted(info, true) != FilesToRestore::Listing::NotListed;
                                    }) &&
                        everyHost;
        }
        if (!everyHost) {
            // The hosts that have files are restored; the threat stays the user's for the rest.
            return UserActionResult::ActionFailed;
        }
        if (suspensionRecord_) {
            suspensionRecord_->UserDone(action.processId);
        }
        return UserActionResult::Success;
    }
    case UserActionType::Completed:
        ReleaseUnanswered(id, action);
        ReleaseSnapshotsOf(action);
        if (suspensionRecord_) {
            suspensionRecord_->UserDone(action.processId);
        }
        // Reads the targets from the action, so it has to run before RemoveThreat. An unknown host
        // is only warned about and does not keep the threat from being completed.
        for (const InternalProcessId target : DistinctTargets(action)) {
            WithProcess(target, RemoveSuspiciousMissing,
                        [this](const ProcessInfo& info) { RemoveSuspiciousProcessCallback(info); });
        }
        analytics_.RegisterSendRealTimeEvent(id);
        RemoveThreat(cache, id);
        return UserActionResult::Success;
    }
    return UserActionResult::UnknownAction;
}

// Completed is the one action this kind takes; any other leaves the threat pending and unchanged.
UserActionResult UserActionManager::Carry(Cache<ArchiveAccessProcessUserAction>& cache, ThreatId id,
                                          UserActionType type)
{
    if (type != UserActionType::Completed) {
        return UserActionResult::UnknownAction;
    }
    // The result is not used: the threat is removed also when its process is no longer known.
    WithProcess(cache.actions.at(id).processId, RemoveArchiveAccessMissing,
                [this](const ProcessInfo& info) { RemoveArchiveAccessProcessCallback(info); });
    RemoveThreat(cache, id);
    return UserActionResult::Success;
}

// Answers the processes a threat names, which for a multi injection are its distinct targets. An
// empty list can mean an unknown id or a threat stored without targets.
std::vector<InternalProcessId> UserActionManager::FindThreat(ThreatId id)
{
    // Kept apart from the list, as a threat may be found and still name no process; the search has
    // to stop there too.
    bool found = false;
    auto processes = TryFind(suspiciousProcesses_, id, found);
    if (!found) {
        processes = TryFind(cryptominers_, id, found);
    }
    if (!found) {
        processes = TryFind(multiInjections_, id, found);
    }
    if (!found) {
        processes = TryFind(archiveAccesses_, id, found);
    }
    return processes;
}

template <class Action>
std::vector<InternalProcessId> UserActionManager::TryFind(Cache<Action>& cache, ThreatId id, bool& found)
{
    // Shared, because the lookup only reads: several callers may look at once, but they wait while
    // an answer or a sweep holds this cache.
    std::shared_lock lock(cache.lock);
    const auto it = cache.actions.find(id);
    found = it != cache.actions.end();
    return found ? ThreatProcesses(it->second) : std::vector<InternalProcessId>{};
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
