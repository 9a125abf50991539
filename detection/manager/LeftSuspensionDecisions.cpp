// The decisions on what an earlier run of the service left in the suspension record: each entry
// is given its outcome by the table of detection/manager/LeftOutcome.h, and carried out here.

#include "detection/manager/LeftOutcome.h"
#include "detection/manager/SuspiciousProcessManager.h"

#include "common/logging/Logger.h"
#include "platform/text/TextConversion.h"

#include <optional>
#include <set>

namespace Morvane::Dravik::Tervalis::Detection {

using Platform::Text::WideToUtf8;

ProcessInfo SuspiciousProcessManager::KnownProcess(const ProcessInfo& recorded, bool running)
{
    const auto known = processes_.FindProcessInfo(recorded.internalId, nullptr);
    if (!known || (running && !known->running)) {
        ProcessInfo process = recorded;
        process.running = running;
        processes_.AddProcess(process);
        return process;
    }
    if (!running && known->running) {
        // Ended while no service ran: whatever holds its pid now is another process.
        processes_.MarkProcessStopped(recorded.internalId);
    }
    ProcessInfo process = *known;
    process.running = running;
    return process;
}

void SuspiciousProcessManager::DecideLeftSuspensions(const Protection::RunSession& session)
{
    if (session.tookOverEarlier) {
        std::lock_guard guard(lock_);
        toldAgainUntil_ = Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(ToldAgainWindow).count();
    }
    if (!suspensionRecord_) {
        return;
    }
    const std::vector<Protection::LeftSuspension> left = suspensionRecord_->TakeLeftSuspensions(session);
    // A host with an entry of its own is decided through it, not again through its injector.
    std::set<std::uint64_t> entries;
    for (const Protection::LeftSuspension& item : left) {
        entries.insert(item.process.internalId.Value());
    }
    for (const Protection::LeftSuspension& item : left) {
        DecideLeftSuspension(KnownProcess(item.process, item.state != Protection::LeftState::Ended), item, entries);
    }
}

void SuspiciousProcessManager::DecideLeftSuspension(const ProcessInfo& process, const Protection::LeftSuspension& left,
                                                    const std::set<std::uint64_t>& entries)
{
    if (left.state != Protection::LeftState::Ended) {
        if (const std::optional<std::string> why = suspender_.WhyProtected(process)) {
            // Whatever the record says: such a process is never held, ended or restored, and an
            // entry for it would be taken up again at every start.
            LOG_WARNING << "Process " << process << ", left by an earlier run of the service, is not acted on: "
                        << *why << "; the record forgets it";
            suspensionRecord_->StopOutcome(process, true);
            suspensionRecord_->InjectedCodeHeld(process, false);
            suspensionRecord_->RestoreDone(process.internalId);
            return;
        }
    }
    const LeftRow& row = LeftOutcomeOf(left);
    LOG_DEBUG << "Process " << process << " left by an earlier run of the service (" << row.why
              << "): " << LeftOutcomeName(row.outcome);
    if (left.injectedCodeHeld) {
        // Ended, or let go by the end of the run that held it: nothing of that hold is left.
        suspensionRecord_->InjectedCodeHeld(process, false);
    }
    if (left.session == Protection::LeftSession::Ended &&
        (left.restoreOwed || left.userEnded || left.injectedCode || left.injectedCodeHeld ||
         left.cause == Protection::SuspensionCause::SuspiciousProcess)) {
        // Whatever is decided of it now, its files changed in that session are lost.
        NameLostFiles(process, left);
    }
    switch (row.outcome) {
    case LeftOutcome::ForgetLost:
        // Nothing to restore and no process to decide on: the record forgets it.
        suspensionRecord_->RestoreDone(process.internalId);
        break;
    case LeftOutcome::OfferHostAgain:
        LOG_WARNING << "Process " << process << ", whose injected code the user ended at its threat, runs with that "
                    << "code let go by the end of an earlier run of the service: holding it again";
        if (HoldInjectedNoted(process)) {
            // As the user's answer asked: held to be ended, with the host when it cannot be alone.
            suspender_.TerminateInjectedThreads(process);
        }
        OfferLeftThreat(process, left, false);
        break;
    case LeftOutcome::OfferAgain:
        OfferLeftThreat(process, left, false);
        break;
    case LeftOutcome::RestoreOwed:
        RestoreOwedFiles(process, left.state);
        break;
    case LeftOutcome::NameEndedHost:
        LOG_WARNING << "Process " << process << ", whose injected code an earlier run of the service held because it "
                    << "could not be ended alone, has ended (the service ends such a process as it stops or dies): "
                    << "nothing of that code runs, and no restore of its files was owed";
        suspensionRecord_->RestoreDone(process.internalId);
        break;
    case LeftOutcome::DecideHostAgain:
        DecideLeftInjectedHost(process, left);
        break;
    case LeftOutcome::DecideAgain:
        DecideLeftSuspiciousProcess(process, left);
        break;
    case LeftOutcome::DecideInjectorAgain:
        DecideLeftInjector(process, left, entries);
        break;
    case LeftOutcome::DecideMinerAgain:
        DecideLeftCryptominer(process, left.detail);
        break;
    case LeftOutcome::Resume:
        LOG_WARNING << "Process " << process
                    << " was left suspended by an earlier run of the service for another process: resuming it";
        suspender_.Adopt(process);
        suspender_.Resume(process);
        break;
    }
}

void SuspiciousProcessManager::NameLostFiles(const ProcessInfo& process, const Protection::LeftSuspension& left)
{
    const char* what = left.restoreOwed ? "its restore was owed"
                       : left.userEnded ? "the user ended it and had not restored its files"
                       : left.injectedCode || left.injectedCodeHeld ? "its injected code was held"
                       : !left.stopConfirmed ? "it was about to be suspended as a suspicious process"
                                             : "it was left suspended as a suspicious process";
    LOG_WARNING << "The files changed by process " << process
                << " can no longer be restored: the driver session that kept their snapshots has ended ("
                << what << " by an earlier run of the service)";
}

void SuspiciousProcessManager::RestoreOwedFiles(const ProcessInfo& process, Protection::LeftState state)
{
    // Said from what became of it, not from what the collection knows of it now: who ended it is
    // not known (the earlier run, itself, its user).
    LOG_WARNING << "Process " << process
                << (state == Protection::LeftState::Ended
                        ? " has ended, and an earlier run of the service had not restored its files as it owed"
                        : " was held by an earlier run of the service, which did not end it, before its files "
                          "were restored")
                << ": restoring them";
    fileRestoration_->AddRestorationProcess(process, {});
    RestoreNoted(process, {});
}

bool SuspiciousProcessManager::MarkLeftProcess(const ProcessInfo& process, const char* earlierRun, bool injector)
{
    std::lock_guard guard(lock_);
    // Only a detection of this run marks a process before this: the driver's notices told again of
    // a process an earlier run decided mark nothing (DecidedByEarlierRun), so the entry is this
    // run's own, and its decision is not dropped for this one.
    if (!suspiciousProcesses_.Insert(process.internalId.Value(), SuspiciousProcessEntry{process, false, 0, std::nullopt,
                                                                                        false, nullptr, injector})) {
        LOG_WARNING << "Process " << process << " " << earlierRun
                    << " and is already marked as suspicious by a detection of this run, whose decision stands";
        return false;
    }
    return true;
}

void SuspiciousProcessManager::OfferLeftThreat(const ProcessInfo& process, const Protection::LeftSuspension& left,
                                               bool heldForUser)
{
    const std::vector<ProcessInfo>& hosts = left.hosts;
    const char* earlierRun = heldForUser ? "was held for the user's answer by an earlier run of the service"
                                         : "was ended at the user's answer by an earlier run of the service";
    if (!MarkLeftProcess(process, earlierRun, !hosts.empty())) {
        return;
    }
    bool held = false;
    if (heldForUser && left.state == Protection::LeftState::Stopped) {
        suspender_.Adopt(process);
        held = true;
    } else if (heldForUser && left.state == Protection::LeftState::Running) {
        // Held again for the answer, as the earlier run held it.
        held = SuspendNoted(process, Protection::SuspensionCause::SuspiciousProcess);
        if (!held) {
            SetStopOutcome(process, "suspension", false);
        }
    }
    DetectionContext context{process, held, !hosts.empty(), DetectionEventKind::DataChange, {}, 0, {}};
    // An injector's threat is of the files of its hosts, each named once and known to the
    // collection, so that the user's answer finds them.
    std::vector<InternalProcessId> targets;
    std::vector<ProcessInfo> known;
    for (const ProcessInfo& recorded : hosts) {
        const ProcessInfo host = KnownProcess(recorded, recorded.running);
        if (heldForUser && host.running) {
            // Its injected code ran again when the earlier run ended: held again for the answer,
            // one hold that the threat's one entry for the host gives back.
            suspender_.SuspendInjectedThreads(host);
        } else if (host.running && suspender_.SuspendInjectedThreads(host)) {
            // The user's answer ended that code, and the earlier run died before it was: held and
            // ended again (held to end with the service where it cannot end alone).
            suspender_.TerminateInjectedThreads(host);
        }
        targets.push_back(host.internalId);
        known.push_back(host);
        fileRestoration_->AddRestorationProcess(
            host, [&files = context.affectedFiles](const std::wstring& path) { files.push_back(path); });
    }
    if (hosts.empty()) {
        ListAffectedFiles(context);
    }
    if (heldForUser && suspensionRecord_) {
        suspensionRecord_->InjectedInto(process, known);
    }
    // The user decides, whatever the settings say now: the user ended it and owns its restore.
    const DecisionFlags flags{true, false, false};
    const std::uint64_t threatId = hosts.empty()
                                       ? userActions_.AddSuspiciousProcessAction(process.internalId)
                                       : userActions_.AddSuspiciousMultiInjectionAction(process.internalId, targets);
    LOG_WARNING << "Process " << process << " " << earlierRun
                << (heldForUser ? ", and the user had not answered" : " before its files were restored")
                << ": its threat is offered again as threat id " << threatId;
    AlertSuspiciousProcess(threatId, context, flags);
}

void SuspiciousProcessManager::DecideLeftSuspiciousProcess(const ProcessInfo& process,
                                                           const Protection::LeftSuspension& left)
{
    if (!MarkLeftProcess(process, "was left suspended by an earlier run of the service")) {
        return;
    }
    // An earlier run that died between noting the process and stopping it never stopped it.
    const char* earlier = left.stopFailed && left.state != Protection::LeftState::Stopped
                              ? " could not be stopped by an earlier run of the service as a suspicious process"
                          : left.stopConfirmed || left.state == Protection::LeftState::Stopped
                              ? " was left suspended by an earlier run of the service as a suspicious process"
                              : " was about to be suspended by an earlier run of the service as a suspicious "
                                "process (that run ended before the stop)";
    bool suspended = true;
    switch (left.state) {
    case Protection::LeftState::Stopped:
        LOG_WARNING << "Process " << process << earlier << ": deciding again";
        suspender_.Adopt(process);
        break;
    case Protection::LeftState::Running:
        LOG_WARNING << "Process " << process << earlier
                    << (left.stopConfirmed && !left.stopFailed ? " and runs again" : " and runs")
                    << ": suspending it and deciding again";
        suspended = SuspendNoted(process, Protection::SuspensionCause::SuspiciousProcess);
        if (!suspended) {
            // As at a first detection: its next change is judged and tries the stop again.
            SetStopOutcome(process, "suspension", false);
        }
        break;
    case Protection::LeftState::Ended:
        LOG_WARNING << "Process " << process << earlier << " and has ended since: deciding on the files it changed";
        suspended = false;
        break;
    }
    // In a session that has ended, what it changed since this session started (its snapshots are
    // this session's): what was changed before is named as lost.
    DetectionContext context{process, suspended, false, DetectionEventKind::DataChange, {}, 0, {}};
    ListAffectedFiles(context);
    ApplyProtectionDecision(std::move(context));
}

void SuspiciousProcessManager::DecideLeftInjector(const ProcessInfo& process, const Protection::LeftSuspension& left,
                                                  const std::set<std::uint64_t>& entries)
{
    const DecisionFlags flags = FileProtectionFlags();
    if (flags.waitForUser) {
        OfferLeftThreat(process, left, true);
        return;
    }
    if (!MarkLeftProcess(process, "was being decided on by an earlier run of the service as an injector", true)) {
        return;
    }
    // The settings no longer wait for the user: the injector is decided as they say, and its
    // threat's files, those of its hosts (not its own), are restored.
    bool held = false;
    if (left.state == Protection::LeftState::Stopped) {
        suspender_.Adopt(process);
        held = true;
    } else if (left.state == Protection::LeftState::Running && flags.autoTerminate) {
        held = SuspendNoted(process, Protection::SuspensionCause::SuspiciousProcess);
        if (!held) {
            SetStopOutcome(process, "suspension", false);
        }
    }
    LOG_WARNING << "Process " << process << " injected code into " << left.hosts.size()
                << " process(es) and was being decided on by an earlier run of the service: deciding on it again "
                << "with them";
    std::vector<std::wstring> files;
    for (const ProcessInfo& recorded : left.hosts) {
        if (entries.contains(recorded.internalId.Value())) {
            continue;  // decided through its own entry
        }
        const ProcessInfo host = KnownProcess(recorded, recorded.running);
        // In a session that has ended: what the host changed since this session started.
        const bool restore = flags.autoRestore;
        if (restore && suspensionRecord_) {
            // Before its code is marked to end with the service, as a host: a death then leaves the
            // restore owed and its code to be held again.
            suspensionRecord_->OweHostRestore(host);
        }
        if (flags.autoTerminate && host.running && suspender_.SuspendInjectedThreads(host)) {
            // Held code that cannot be ended alone stays held, and goes with its host when the
            // service stops or dies.
            suspender_.TerminateInjectedThreads(host);
        }
        fileRestoration_->AddRestorationProcess(host, [&files](const std::wstring& path) { files.push_back(path); });
        if (restore) {
            RestoreNoted(host, {});
        } else {
            // Not restored, nor offered to the user: the driver keeps nothing for it.
            fileRestoration_->ReleaseSnapshots(host);
        }
    }
    AlertSuspiciousProcess(std::nullopt,
                           DetectionContext{process, held, true, DetectionEventKind::DataChange, {}, 0, std::move(files)},
                           flags);
    if (flags.autoTerminate) {
        TerminateDecided(process);
    } else {
        if (held) {
            suspender_.Resume(process);
        }
        SetStopOutcome(process, nullptr, true);
    }
    if (suspensionRecord_) {
        suspensionRecord_->DecisionDone(process.internalId);
        if (!flags.autoTerminate) {
            // Let run as the settings say: nothing of it is left to decide.
            suspensionRecord_->Remove(process.internalId);
        }
    }
}

void SuspiciousProcessManager::DecideLeftInjectedHost(const ProcessInfo& process,
                                                      const Protection::LeftSuspension& left)
{
    if (left.session == Protection::LeftSession::Ended) {
        // Nothing of its files of that session is left to restore, nor to offer the user; the
        // decision below restores what its code changed in this one.
        suspensionRecord_->RestoreDone(process.internalId);
    }
    if (left.state != Protection::LeftState::Ended) {
        LOG_WARNING << "Process " << process << ", whose injected code an earlier run of the service held "
                    << (left.injectedCodeHeld ? "because it could not be ended alone" : "for a decision on it")
                    << ", runs with that code let go: holding it again and deciding on it";
        if (!InjectedCodeToDecide(process)) {
            return;
        }
        DetectionContext context{process, false, true, DetectionEventKind::DataChange, {}, 0, {}};
        ProtectSuspiciousProcess(std::move(context), Flags<4, FileIOContext>{});
        return;
    }
    if (!MarkLeftProcess(process, "had its injected code held by an earlier run of the service")) {
        return;
    }
    LOG_WARNING << "Process " << process << ", whose injected code an earlier run of the service held for a decision "
                << "on it, has ended before that decision took effect: deciding on the files it changed";
    DetectionContext context{process, false, true, DetectionEventKind::DataChange, {}, 0, {}};
    ListAffectedFiles(context);
    ApplyProtectionDecision(std::move(context));
}

void SuspiciousProcessManager::DecideLeftCryptominer(const ProcessInfo& process, const std::wstring& ruleName)
{
    {
        std::lock_guard guard(lock_);
        if (!suspectedCryptominers_.Insert(process.internalId.Value(), MarkedProcessEntry{process})) {
            LOG_WARNING << "Process " << process << " was left suspended by an earlier run of the service and is "
                        << "already marked as suspected cryptominer";
            return;
        }
    }
    LOG_WARNING << "Process " << process
                << " was left suspended by an earlier run of the service as a suspected cryptominer: deciding again";
    suspender_.Adopt(process);
    ApplyCryptominerDecision(process, CryptominerFlags(), true, WideToUtf8(ruleName), {});
}

}  // namespace Morvane::Dravik::Tervalis::Detection
