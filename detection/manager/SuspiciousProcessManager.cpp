#include "detection/manager/SuspiciousProcessManager.h"

#include "common/logging/Logger.h"
#include "common/process/Impersonation.h"
#include "common/windows/PathMask.h"
#include "contracts/protection/files/ProcessImage.h"
#include "detection/HashHexText.h"
#include "contracts/metrics/ProcessOutcomeEvent.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using Platform::Text::WideToUtf8;

// The stop of an injector whose hosts' injected code could not be held.
constexpr const char* HoldOfInjectedCode = "hold of the injected code";

// The connection's text form; a SID that is not valid Unicode leaves only the id.
std::string ConnectionText(const ConnectionInfo& connection)
{
    std::ostringstream text;
    try {
        text << connection;
    } catch (const std::range_error&) {
        text.str("");
        text << '[' << connection.connectionId << ']';
    }
    return text.str();
}

// minutes × 60,000,000,000 ns, saturated at the largest value.
std::int64_t MinutesInNanoseconds(std::uint32_t minutes)
{
    constexpr std::int64_t perMinute = 60'000'000'000;
    if (minutes > std::numeric_limits<std::int64_t>::max() / perMinute) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(minutes) * perMinute;
}

template <class Entry>
void MarkEnded(InsertionOrderedSet<Entry>& set, std::uint64_t id, std::int64_t now)
{
    if (Entry* entry = set.Find(id)) {
        entry->ended = true;
        entry->endedAt = now;
    }
}

template <class Entry>
void EraseEnded(InsertionOrderedSet<Entry>& set, std::int64_t now, std::int64_t age)
{
    set.EraseIf([now, age](const Entry& entry) { return entry.ended && now - entry.endedAt >= age; });
}

}  // namespace

SuspiciousProcessManager::SuspiciousProcessManager(
    UserAlerterInterface& alerter, Protection::ProcessInfoCollectionInterface& processes,
    std::shared_ptr<FileInfoProviderInterface> fileInfo,
    Protection::ProcessSuspenderInterface& suspender, Protection::ProcessMonitorInterface& processMonitor,
    Metrics::AnalyticsCollectorInterface& analytics, Metrics::StatisticsCollectorInterface& statistics,
    Protocol::CloudWhiteListInterface& cloudWhiteList, Protocol::UserActionManagerInterface& userActions,
    std::shared_ptr<Common::HashCalculatorInterface> hashCalculator,
    Async::ExecutorInterface& serviceExecutor, std::unique_ptr<Protection::PathExtractionVisitor> pathExtractionVisitor,
    const Common::ClockInterface& clock, FilteringListManagerInterface& filteringLists,
    std::shared_ptr<FileRestorationInterface> fileRestoration,
    std::shared_ptr<Protection::SuspensionRecordInterface> suspensionRecord)
    : alerter_(alerter),
      processes_(processes),
      fileInfo_(std::move(fileInfo)),
      suspender_(suspender),
      processMonitor_(processMonitor),
      analytics_(analytics),
      statistics_(statistics),
      cloudWhiteList_(cloudWhiteList),
      userActions_(userActions),
      hashCalculator_(std::move(hashCalculator)),
      serviceExecutor_(serviceExecutor),
      pathExtractionVisitor_(std::move(pathExtractionVisitor)),
      clock_(clock),
      filteringLists_(filteringLists),
      fileRestoration_(std::move(fileRestoration)),
      suspensionRecord_(std::move(suspensionRecord))
{
    connectionDetectionCounts_.max_load_factor(1.0f);
    connectionDetectionCounts_.rehash(8);
    imageDetectionCounts_.max_load_factor(1.0f);
    imageDetectionCounts_.rehash(8);
    threadInjectionBlackList_.max_load_factor(1.0f);
    threadInjectionBlackList_.rehash(8);
}

SuspiciousProcessManager::~SuspiciousProcessManager() = default;

std::int64_t SuspiciousProcessManager::Now() const
{
    return clock_.Now().time_since_epoch().count();
}

SuspiciousProcessManager::DecisionFlags SuspiciousProcessManager::FileProtectionFlags() const
{
    std::lock_guard guard(lock_);
    DecisionFlags flags;
    if (fileProtection_) {
        flags.waitForUser = fileProtection_->WaitForUserAction.value_or(false);
        flags.autoTerminate = !flags.waitForUser && fileProtection_->AutoTerminate;
        flags.autoRestore = !flags.waitForUser && fileProtection_->AutoFileRestore;
    }
    return flags;
}

SuspiciousProcessManager::DecisionFlags SuspiciousProcessManager::CryptominerFlags() const
{
    std::lock_guard guard(lock_);
    DecisionFlags flags;
    if (cryptominerRules_) {
        flags.waitForUser = cryptominerRules_->WaitForUserAction.value_or(false);
        flags.autoTerminate = !flags.waitForUser && cryptominerRules_->AutoTerminate;
    }
    return flags;
}

bool SuspiciousProcessManager::IsSuspiciousProcess(const ProcessInfo& process)
{
    std::lock_guard guard(lock_);
    const SuspiciousProcessEntry* entry = suspiciousProcesses_.Find(process.internalId.Value());
    return entry != nullptr && entry->failedStop == nullptr;
}

bool SuspiciousProcessManager::IsSuspiciousConnection(const ConnectionInfo& connection)
{
    std::lock_guard guard(lock_);
    return suspiciousConnections_.contains(connection.connectionId);
}

bool SuspiciousProcessManager::IsSuspectedCryptominer(const ProcessInfo& process)
{
    std::lock_guard guard(lock_);
    return suspectedCryptominers_.Contains(process.internalId.Value());
}

std::optional<HeuristicType> SuspiciousProcessManager::FindSuspiciousProcess(const ProcessInfo& process)
{
    std::lock_guard guard(lock_);
    const SuspiciousProcessEntry* entry = suspiciousProcesses_.Find(process.internalId.Value());
    return entry ? entry->heuristic : std::nullopt;
}

bool SuspiciousProcessManager::IsThreadInjectionBlackListed(const ProcessInfo& process) const
{
    std::lock_guard guard(lock_);
    return std::any_of(threadInjectionBlackList_.begin(), threadInjectionBlackList_.end(),
                       [&process](const std::wstring& mask) {
                           return Common::Windows::PathMatchesMask(mask, process.imagePath);
                       });
}

void SuspiciousProcessManager::MarkSuspiciousConnection(const ConnectionInfo& connection, DetectionEventKind,
                                                        const HeuristicResult& result, std::uint64_t)
{
    {
        std::lock_guard guard(lock_);
        if (!suspiciousConnections_.insert(connection.connectionId).second) {
            LOG_WARNING << "Connection " << ConnectionText(connection) << " is already marked as suspicious";
            return;
        }
    }
    LOG_INFO << "Marking IP: " << WideToUtf8(connection.address) << ":" << connection.port
             << " as suspicious connection";
    if (filteringLists_.GetConnectionVerdict(connection) == FilteringListVerdict::WhiteListed) {
        LOG_INFO << "Not marking suspicious connection " << ConnectionText(connection) << " because it is in white list";
        // Not marked after all: the state agrees with the line.
        std::lock_guard guard(lock_);
        suspiciousConnections_.erase(connection.connectionId);
        return;
    }

    bool autoTerminate = false;
    {
        std::lock_guard guard(lock_);
        autoTerminate = fileProtection_ && fileProtection_->AutoTerminate;
    }
    if (autoTerminate) {
        processMonitor_.SetConnectionTrustStatus(connection, Protection::TrustStatus::BlackListed);
    }
    std::uint64_t count = 0;
    {
        std::lock_guard guard(lock_);
        count = ++connectionDetectionCounts_[connection.connectionId];
    }
    std::vector<std::wstring> files;
    fileRestoration_->GetFilesModifiedByConnection(
        connection, [&files](std::uint64_t, const std::wstring& path) { files.push_back(path); });
    alerter_.RaiseSuspiciousConnectionAlert(connection, count, connection.hostName.value_or(L"Unknown"),
                                            connection.accountName.value_or(L"Unknown"), std::move(files), result);
    statistics_.RegisterEventSuspiciousConnection(
        Statistics::EventResult::BLOCKED, connection.address, connection.sid,
        connection.hostName ? std::optional<std::wstring>(*connection.hostName) : std::nullopt,
        connection.accountName ? std::optional<std::wstring>(*connection.accountName) : std::nullopt);
}

void SuspiciousProcessManager::MarkSuspiciousProcess(const ProcessInfo& process, const Flags<4, FileIOContext>& flags,
                                                     DetectionEventKind kind, const HeuristicResult& result,
                                                     std::uint64_t elapsedMilliseconds)
{
    if (DecidedByEarlierRun(process)) {
        LOG_INFO << "Process " << process << " was decided by an earlier run of the service in this driver session: "
                 << "its notices delivered again do not make it suspicious again";
        return;
    }
    const bool injected = flags.Test(FileIOContext::InjectedCode);
    if (injected) {
        if (IsThreadInjectionBlackListed(process)) {
            // Held first: code that cannot be ended alone stays held, and goes with its host when
            // the service stops or dies, as for a decision that ends it.
            const bool held = suspender_.SuspendInjectedThreads(process);
            if (held && suspender_.TerminateInjectedThreads(process)) {
                LOG_INFO << "Process " << process
                         << " is found in thread injection process black list.         Process is not marked as "
                            "suspicious and suspicious threads within process is terminated";
            } else if (held && suspender_.HoldsInjectedCodeToEnd(process)) {
                LOG_WARNING << "Process " << process << " is found in thread injection process black list: it is "
                            << "not marked as suspicious, and its injected threads, which cannot be ended alone, "
                            << "stay held; the process is ended when the service stops";
            } else {
                LOG_WARNING << "Process " << process << " is found in thread injection process black list: it is "
                            << "not marked as suspicious, and its injected threads could not be held nor ended: "
                            << "they run on";
            }
            return;
        }
        if (!InjectedCodeToDecide(process)) {
            return;
        }
    } else if (!MarkForDecision(process)) {
        return;
    }
    ProtectSuspiciousProcess(DetectionContext{process, false, injected, kind, result, elapsedMilliseconds, {}}, flags);
}

bool SuspiciousProcessManager::DecidedByEarlierRun(const ProcessInfo& process)
{
    return suspensionRecord_ && suspensionRecord_->DecidedEarlier(process);
}

bool SuspiciousProcessManager::InjectedCodeToDecide(const ProcessInfo& host)
{
    {
        std::lock_guard guard(lock_);
        const bool decided = !injectedCodeDecided_.insert(host.internalId.Value()).second;
        if (!decided || Now() >= toldAgainUntil_) {
            return true;
        }
    }
    LOG_INFO << "The injected code of process " << host << " was decided already in this run: the notices the "
             << "driver delivers again after taking the earlier run's session over do not decide it again";
    return false;
}

bool SuspiciousProcessManager::MarkForDecision(const ProcessInfo& process, bool injector)
{
    const char* failedStop = nullptr;
    bool decided = false;
    {
        std::lock_guard guard(lock_);
        SuspiciousProcessEntry* entry = suspiciousProcesses_.Find(process.internalId.Value());
        if (entry != nullptr && entry->failedStop != nullptr) {
            std::swap(failedStop, entry->failedStop);
            decided = entry->decided;
            entry->injector = entry->injector || injector;
            injector = entry->injector;
        } else if (!suspiciousProcesses_.Insert(process.internalId.Value(),
                                                SuspiciousProcessEntry{process, false, 0, std::nullopt, false,
                                                                       nullptr, injector})) {
            LOG_WARNING << "Process " << process << " is already marked as suspicious";
            return false;
        }
    }
    if (failedStop == nullptr) {
        NoteEndedAlready(process);
    }
    if (failedStop != nullptr) {
        RetryStop(process, decided, failedStop, injector);
        return false;
    }
    return true;
}

void SuspiciousProcessManager::SetStopOutcome(const ProcessInfo& process, std::optional<const char*> failedStop,
                                              bool decided)
{
    if (failedStop && suspensionRecord_) {
        // Only a stop that took effect makes the process decided for a run that follows.
        suspensionRecord_->StopOutcome(process, *failedStop == nullptr);
    }
    NoteStopOutcome(process, failedStop, decided);
}

void SuspiciousProcessManager::NoteStopOutcome(const ProcessInfo& process, std::optional<const char*> failedStop,
                                               bool decided)
{
    {
        std::lock_guard guard(lock_);
        SuspiciousProcessEntry* entry = suspiciousProcesses_.Find(process.internalId.Value());
        if (entry == nullptr) {
            return;
        }
        if (failedStop) {
            entry->failedStop = *failedStop;
        }
        entry->decided = entry->decided || decided;
    }
    if (failedStop && *failedStop != nullptr) {
        LOG_WARNING << "The " << *failedStop << " of suspicious process " << process
                    << " failed: its changes are judged again, and the next detection tries to stop it again";
    }
}

void SuspiciousProcessManager::RetryStop(const ProcessInfo& process, bool decided, const char* failedStop,
                                         bool injector)
{
    LOG_WARNING << "Process " << process << " is detected again after its " << failedStop
                << " failed: trying to stop it again";
    const DecisionFlags flags = FileProtectionFlags();
    if (decided && injector && flags.waitForUser && std::string_view(failedStop) == HoldOfInjectedCode) {
        // Held for the user's answer, but a host's injected code ran on: the injector and the
        // hosts' injected code are held again (the restore as the decision did it).
        HostsActedOn hostsActedOn;
        DecideInjector(process, nullptr, flags, true, hostsActedOn, nullptr);
        return;
    }
    if (!decided || flags.waitForUser) {
        // Held for the decision under way, or for the user's answer to the threat offered.
        if (flags.waitForUser || flags.autoTerminate) {
            const bool suspended = SuspendNoted(process, Protection::SuspensionCause::SuspiciousProcess);
            SetStopOutcome(process, suspended ? nullptr : "suspension", false);
        }
        return;
    }
    if (!flags.autoTerminate) {
        // The settings no longer stop a suspicious process: there is nothing to try again.
        return;
    }
    if (injector) {
        // Decided as the injection it is: the hosts' injected threads held and ended, the
        // hosts' files restored (listed anew, with what changed since), the injector ended.
        HostsActedOn hostsActedOn;
        DecideInjector(process, nullptr, flags, true, hostsActedOn, nullptr);
        return;
    }
    // As the decision does: the restore is owed before the end, and runs whatever the end gave,
    // listing the files anew so that the changes made since the first attempt come back too.
    if (flags.autoRestore && suspensionRecord_) {
        suspensionRecord_->OweRestore(process);
    }
    TerminateDecided(process);
    if (flags.autoRestore) {
        fileRestoration_->AddRestorationProcess(process, {});
        RestoreNoted(process, {});
    }
}

void SuspiciousProcessManager::ProtectSuspiciousProcess(DetectionContext context, const Flags<4, FileIOContext>& flags)
{
    NoteImageDeleted(context.process);
    const ProcessInfo& process = context.process;
    bool hasDocument = false;
    {
        std::lock_guard guard(lock_);
        hasDocument = static_cast<bool>(fileProtection_);
    }
    const DecisionFlags decision = FileProtectionFlags();
    if (context.injected) {
        context.suspended = HoldInjectedNoted(process);
        if (context.suspended && decision.autoTerminate) {
            // The settings end it: asked at once, so that code held is marked to end with the
            // service before anything else is done, and a death from here on does not let it go.
            context.injectedEnded = EndInjectedCodeNoted(process, decision.autoRestore);
        }
    } else if (hasDocument && (decision.waitForUser || decision.autoTerminate)) {
        if (flags.Test(FileIOContext::UntrustedProcess)) {
            context.suspended = SuspendNoted(process, Protection::SuspensionCause::SuspiciousProcess);
            if (!context.suspended) {
                // The decision goes on (a termination may still end it); meanwhile the process
                // is not held, so its next change is judged and tries the stop again.
                SetStopOutcome(process, "suspension", false);
            }
        } else {
            LOG_ERROR << "Process " << process << " is not suspended due to unknown flags: " << flags.Value();
        }
    }

    ListAffectedFiles(context);

    if (!context.injected) {
        auto hash = HashImage(process);
        if (!hash) {
            LOG_INFO << "Calculating of hash through impersonation for Process " << process;
            hash = CalculateHashThroughImpersonation(process);
        }
        if (hash) {
            LOG_INFO << "Posting request to cloud white list for process " << process << " with a process hash: <"
                     << HashHexText(*hash) << ">";
            auto carried = std::make_shared<DetectionContext>(std::move(context));
            cloudWhiteList_.CheckProcess(*hash, [this, carried](bool found) {
                OnCloudWhiteListAnswer(std::move(*carried), found);
            });
            return;
        }
    }
    ApplyProtectionDecision(std::move(context));
}

boost::optional<Common::Sha256Hash> SuspiciousProcessManager::CalculateHashThroughImpersonation(
    const ProcessInfo& process) const
{
    Common::Windows::Impersonation impersonation = Common::Windows::ImpersonateProcessUser(process.systemWideId);
    if (impersonation.error != 0) {
        LOG_ERROR << "Failed to calculate hash through impersonation";
        return boost::none;
    }
    auto hash = HashImage(process);
    impersonation.token.Reset();
    return hash;
}

void SuspiciousProcessManager::NoteImageDeleted(ProcessInfo& process)
{
    // Its record was taken at its start: the file may have gone since.
    process.imageDeleted = ProcessImage::Open(process).deleted;
    if (process.imageDeleted) {
        LOG_WARNING << "The image file of process " << process << " was deleted or replaced while it runs: "
                    << "nothing is left at that path of the program it runs, and it is judged by its own image";
    }
}

boost::optional<Common::Sha256Hash> SuspiciousProcessManager::HashImage(const ProcessInfo& process) const
{
    // The running image, not what lies at its path now: a file put there after the process's own
    // was deleted must not answer for it in the cloud white list.
    const ProcessImage image = ProcessImage::Open(process);
    const std::filesystem::path path = image.PathToRead(process);
    if (path.empty()) {
        return boost::none;
    }
    return hashCalculator_->HashFileSha256(path, HashBlockSize);
}

void SuspiciousProcessManager::OnCloudWhiteListAnswer(DetectionContext context, bool found)
{
    LOG_INFO << "Process " << context.process << " is " << (found ? "found" : "not found")
             << " in the cloud white list.";
    auto carried = std::make_shared<DetectionContext>(std::move(context));
    const bool posted = serviceExecutor_.Post([this, carried, found] {
        DetectionContext& detection = *carried;
        if (!found) {
            ApplyProtectionDecision(std::move(detection));
            return;
        }
        if (detection.result) {
            RecordHeuristicType(detection.process, *detection.result);
        }
        TrustProcess(detection.process);
        Metrics::RegisterProcessOutcome(statistics_, Metrics::DetectedAs::SuspiciousProcess,
                                        Statistics::EventResult::TRUSTED, detection.process);
        analytics_.RegisterRealTimeEvent(detection.process, static_cast<std::int32_t>(detection.kind),
                                         detection.elapsedMilliseconds, std::move(detection.affectedFiles));
    });
    if (!posted) {
        LOG_WARNING << "Process " << carried->process << " is not decided: the service is stopping";
        ReleaseUndecided(*carried);
    }
}

void SuspiciousProcessManager::ReleaseUndecided(const DetectionContext& context)
{
    if (!context.suspended) {
        return;
    }
    if (FileProtectionFlags().autoTerminate) {
        LOG_WARNING << "Terminating undecided process " << context.process;
        suspender_.Terminate(context.process);
    } else {
        LOG_WARNING << "Resuming undecided process " << context.process;
        suspender_.Resume(context.process);
    }
}

void SuspiciousProcessManager::TrustProcess(const ProcessInfo& process)
{
    LOG_INFO << "Unmarking suspicious process " << process;
    processMonitor_.SetProcessTrustStatus(process, Protection::TrustStatus::WhiteListed);
    UnmarkSuspiciousProcess(process);
    if (suspensionRecord_) {
        suspensionRecord_->DecisionDone(process.internalId);
    }
    suspender_.Resume(process);
}

void SuspiciousProcessManager::RecordHeuristicType(const ProcessInfo& process, HeuristicType type)
{
    std::lock_guard guard(lock_);
    if (SuspiciousProcessEntry* entry = suspiciousProcesses_.Find(process.internalId.Value())) {
        entry->heuristic = type;
    }
}

void SuspiciousProcessManager::ApplyProtectionDecision(DetectionContext context)
{
    const DecisionFlags flags = FileProtectionFlags();
    if (context.result) {
        RecordHeuristicType(context.process, *context.result);
    }
    std::optional<std::uint64_t> threatId;
    if (flags.waitForUser) {
        threatId = userActions_.AddSuspiciousProcessAction(context.process.internalId);
    }
    const std::uint64_t alertId = AlertSuspiciousProcess(threatId, context, flags);
    const bool restore = flags.autoRestore;
    if (restore && suspensionRecord_) {
        // Before the end of the process: a service killed in between restores its files next run.
        suspensionRecord_->OweRestore(context.process);
    }
    if (flags.autoTerminate) {
        TerminateDecided(context.process, context.injectedEnded);
    } else if (flags.waitForUser) {
        // Held for the user, or still to be held when its suspension failed: that stays noted.
        SetStopOutcome(context.process, std::nullopt, true);
    } else {
        if (context.injected || context.suspended) {
            // Also a process suspended under settings that changed before this decision.
            suspender_.Resume(context.process);
        }
        // Nothing to stop under these settings.
        SetStopOutcome(context.process, nullptr, true);
    }
    if (restore) {
        RestoreNoted(context.process, [this, alertId] {
            serviceExecutor_.Post([this, alertId] { analytics_.RegisterSendRealTimeEvent(alertId); });
        });
        return;
    }
    if (suspensionRecord_) {
        // Decided without a restore: a process that ended while held owes nothing any more.
        suspensionRecord_->DecisionDone(context.process.internalId);
    }
    if (!flags.waitForUser) {
        // No restore, and no threat for the user to ask one: the driver keeps nothing for it.
        fileRestoration_->ReleaseSnapshots(context.process);
        analytics_.RegisterSendRealTimeEvent(alertId);
    }
}

std::uint64_t SuspiciousProcessManager::AlertSuspiciousProcess(std::optional<std::uint64_t> threatId,
                                                               const DetectionContext& context,
                                                               const DecisionFlags& flags)
{
    const FileInfo info = fileInfo_->GetFileInfo(context.process);
    const boost::optional<PngIcon> icon = fileInfo_->GetIcon(context.process);
    std::uint64_t detectionCount = 0;
    {
        std::lock_guard guard(lock_);
        detectionCount = ++imageDetectionCounts_[context.process.imagePath];
    }
    const boost::optional<Protection::MonitoredReason> monitoredReason =
        processes_.GetMonitoredReason(context.process.internalId);
    SuspiciousProcessAlertData details{threatId,
                                       context.injected,
                                       context.suspended,
                                       flags.autoRestore,
                                       flags.autoTerminate,
                                       detectionCount,
                                       context.result,
                                       monitoredReason,
                                       context.affectedFiles};
    const std::uint64_t alertId =
        alerter_.RaiseSuspiciousProcessAlert(context.process, info, icon, std::move(details));
    analytics_.RegisterSuspiciousProcess(threatId.value_or(alertId), context.process,
                                         static_cast<std::int32_t>(context.kind), context.affectedFiles,
                                         context.elapsedMilliseconds);
    return alertId;
}

void SuspiciousProcessManager::MarkMultiProcessInjection(const ProcessInfo& target,
                                                         std::span<const InternalProcessId> injectors,
                                                         DetectionEventKind kind, const HeuristicResult& result,
                                                         std::uint64_t elapsedMilliseconds)
{
    // Each injector is decided on its own: one that cannot be decided here (gone, decided by an
    // earlier run, already under a decision of its own, without records) leaves the others to
    // theirs. They are marked before anything is held: a detection with none to decide holds nothing.
    std::vector<ProcessInfo> due;
    for (const InternalProcessId id : injectors) {
        const boost::optional<ProcessInfo> injector = processes_.FindProcessInfo(id, nullptr);
        if (!injector) {
            LOG_WARNING << "Injector process id '" << id.Value() << " (internal)" << "' is not available";
            continue;
        }
        if (DecidedByEarlierRun(*injector)) {
            // Neither marked nor held: what the record keeps of it is decided by the record's
            // entry, whether that decision came before these notices or comes after them.
            LOG_INFO << "Process " << *injector << " was decided by an earlier run of the service in this driver "
                     << "session: the notices of its injected threads in process " << target
                     << " delivered again do not make it suspicious again";
            continue;
        }
        // An injector already marked has its own decision under way (or has its failed stop tried again).
        if (MarkForDecision(*injector, true)) {
            due.push_back(*injector);
        }
    }
    if (due.empty()) {
        return;
    }
    const DecisionFlags flags = FileProtectionFlags();
    const bool suspend = flags.waitForUser || flags.autoTerminate;
    // Before anything is held, the record knows each injector with its hosts: a death from here
    // on leaves the decision, and the hosts' files, to the next run.
    bool targetNamed = false;
    for (const ProcessInfo& injector : due) {
        const std::vector<ProcessInfo> hosts = HostsOf(injector);
        targetNamed = targetNamed || std::any_of(hosts.begin(), hosts.end(), [&](const ProcessInfo& host) {
                          return host.internalId == target.internalId;
                      });
        if (suspensionRecord_ && !hosts.empty()) {
            suspensionRecord_->InjectedInto(injector, hosts);
        }
    }
    // A host named by several records (or by several injectors) is restored and ended once.
    HostsActedOn hostsActedOn;
    bool targetSuspended = true;
    if (suspend) {
        // Holds the target's injected threads while the injectors are decided on. The driver
        // counts stops per thread and every stop needs its own resume, so this one is let go at
        // the end: the stops that stay are those of the records below, one per target listed in
        // a threat (or in a termination), which the answer to that threat resumes one by one.
        targetSuspended = suspender_.SuspendInjectedThreads(target);
    }
    if (targetSuspended && targetNamed && flags.autoTerminate && target.running) {
        // The decision below ends it: asked at once, so that the code held is marked to end with
        // the service before the injectors are decided on.
        EndInjectedCodeNoted(target, flags.autoRestore);
        hostsActedOn.ended.insert(target.internalId.Value());
    }
    bool targetKept = false;
    const InjectionDetection detection{kind, result, elapsedMilliseconds};
    for (const ProcessInfo& injector : due) {
        targetKept = DecideInjector(injector, &target, flags, targetSuspended, hostsActedOn, &detection) ||
                     targetKept;
    }
    if (suspend) {
        if (!targetKept) {
            LOG_WARNING << "Injected threads of process " << target
                        << " are let go: no threat or termination of this detection holds them";
        }
        suspender_.ResumeInjectedThreads(target);
    }
}

std::vector<ProcessInfo> SuspiciousProcessManager::HostsOf(const ProcessInfo& injector)
{
    std::vector<ProcessInfo> hosts;
    const boost::optional<Protection::InjectedThreads> records = processes_.GetInjectedThreadsBySource(injector);
    if (!records) {
        return hosts;
    }
    for (const auto& [thread, targetId] : *records) {
        const boost::optional<ProcessInfo> host = processes_.FindProcessInfo(targetId, nullptr);
        if (host && std::none_of(hosts.begin(), hosts.end(),
                                 [&](const ProcessInfo& known) { return known.internalId == host->internalId; })) {
            hosts.push_back(*host);
        }
    }
    return hosts;
}

bool SuspiciousProcessManager::DecideInjector(const ProcessInfo& injector, const ProcessInfo* target,
                                              const DecisionFlags& flags, bool targetSuspended,
                                              HostsActedOn& hostsActedOn,
                                              const InjectionDetection* detection)
{
    const bool suspend = flags.waitForUser || flags.autoTerminate;
    // The alert reports the real result: suspended only when every hold asked for was taken.
    bool suspended = suspend && targetSuspended;
    // A host's injected code that could not be held (another process traces it) runs on, and its
    // changes are told as this injector's.
    bool hostHoldFailed = suspend && !targetSuspended;
    if (suspend) {
        const bool injectorSuspended = SuspendNoted(injector, Protection::SuspensionCause::SuspiciousProcess);
        if (!injectorSuspended) {
            SetStopOutcome(injector, "suspension", false);
        }
        suspended = injectorSuspended && suspended;
    }
    const boost::optional<Protection::InjectedThreads> records = processes_.GetInjectedThreadsBySource(injector);
    if (!records) {
        LOG_WARNING << "Unable to find injection threads by injector process " << injector;
        return false;
    }
    bool targetKept = false;
    std::vector<InternalProcessId> targets;
    std::vector<ProcessInfo> hosts;
    std::vector<std::wstring> files;
    std::set<std::uint64_t> listedHosts;
    for (const auto& [thread, targetId] : *records) {
        const boost::optional<ProcessInfo> injected = processes_.FindProcessInfo(targetId, nullptr);
        if (!injected) {
            LOG_WARNING << "Unable to find injected target process " << targetId.Value() << " (internal)"
                        << " that is being injected by " << injector;
            continue;
        }
        // One entry per record: each stands for one hold on the host's injected threads. The
        // host's files are listed, its threads ended and its files restored at its first record.
        targets.push_back(injected->internalId);
        const bool firstRecord = listedHosts.insert(injected->internalId.Value()).second;
        if (firstRecord) {
            hosts.push_back(*injected);
            fileRestoration_->AddRestorationProcess(
                *injected, [&files](const std::wstring& path) { files.push_back(path); });
        }
        if (suspend) {
            const bool held = suspender_.SuspendInjectedThreads(*injected);
            hostHoldFailed = hostHoldFailed || !held;
            suspended = held && suspended;
            targetKept = targetKept || (target != nullptr && injected->internalId == target->internalId);
        }
        if (!firstRecord) {
            continue;
        }
        const bool restore = flags.autoRestore && hostsActedOn.restored.insert(injected->internalId.Value()).second;
        if (restore && suspensionRecord_) {
            // Before its code is marked to end with the service, as a host: a death then leaves the
            // restore owed and its code to be held again.
            suspensionRecord_->OweHostRestore(*injected);
        }
        if (flags.autoTerminate && hostsActedOn.ended.insert(injected->internalId.Value()).second) {
            // Held code that cannot be ended alone stays held, and goes with its host when the
            // service stops (the suspender says so).
            suspender_.TerminateInjectedThreads(*injected);
        }
        if (restore) {
            RestoreNoted(*injected, {});
        } else if (!flags.autoRestore && !flags.waitForUser) {
            // Neither restored nor offered to the user: the driver keeps nothing for it.
            fileRestoration_->ReleaseSnapshots(*injected);
        }
    }
    if (flags.autoTerminate) {
        TerminateDecided(injector);
        if (hostHoldFailed) {
            // Not decided while that code runs: its changes are judged again, and the next
            // detection holds, ends and restores the hosts anew.
            SetStopOutcome(injector, HoldOfInjectedCode, true);
        }
    } else if (flags.waitForUser && hostHoldFailed) {
        // Held for the user, but a host's injected code runs on: its changes are judged again,
        // and the next detection holds it again. The record keeps the threat as offered.
        NoteStopOutcome(injector, HoldOfInjectedCode, true);
    } else {
        // Held for the user (or still to be held when its suspension failed), or nothing to stop.
        SetStopOutcome(injector, flags.waitForUser ? std::nullopt : std::optional<const char*>(nullptr), true);
    }
    if (suspensionRecord_) {
        if (flags.waitForUser && !hosts.empty()) {
            // A run that follows a kill offers the threat again with its hosts.
            suspensionRecord_->InjectedInto(injector, hosts);
        }
        // Its hosts' files are what this decision restores, not its own.
        suspensionRecord_->DecisionDone(injector.internalId);
        if (!flags.waitForUser && !flags.autoTerminate) {
            // Let run as the settings say: nothing of it is left to decide.
            suspensionRecord_->Remove(injector.internalId);
        }
    }
    if (detection == nullptr) {
        // A stop tried again: the threat or alert of its first decision stands.
        return targetKept;
    }
    std::optional<std::uint64_t> threatId;
    if (flags.waitForUser) {
        threatId = userActions_.AddSuspiciousMultiInjectionAction(injector.internalId, targets);
    }
    AlertSuspiciousProcess(threatId,
                           DetectionContext{injector, suspended, true, detection->kind, detection->result,
                                            detection->elapsedMilliseconds, std::move(files)},
                           flags);
    return targetKept;
}

void SuspiciousProcessManager::MarkSuspectedCryptominer(const ProcessInfo& process,
                                                        const CryptominingProtection::Rules::RuleMetadata& rule,
                                                        CryptominingProtection::Rules::RuleTelemetry&& telemetry)
{
    {
        std::lock_guard guard(lock_);
        if (!suspectedCryptominers_.Insert(process.internalId.Value(), MarkedProcessEntry{process})) {
            LOG_WARNING << "Process " << process << " is already marked as suspected cryptominer";
            return;
        }
    }
    NoteEndedAlready(process);
    const DecisionFlags flags = CryptominerFlags();
    bool suspended = false;
    if (flags.waitForUser || flags.autoTerminate) {
        suspended = SuspendNoted(process, Protection::SuspensionCause::SuspectedCryptominer,
                                 Platform::Text::Utf8ToWide(rule.Name));
    }
    ApplyCryptominerDecision(process, flags, suspended, rule.Name, std::move(telemetry));
}

void SuspiciousProcessManager::ApplyCryptominerDecision(const ProcessInfo& process, const DecisionFlags& flags,
                                                        bool suspended, const std::string& ruleName,
                                                        CryptominingProtection::Rules::RuleTelemetry&& telemetry)
{
    std::optional<std::uint64_t> threatId;
    if (flags.waitForUser) {
        threatId = userActions_.AddSuspiciousCryptominingProcessAction(process.internalId);
    }
    SuspectedCryptominerAlertData details{threatId, suspended, flags.autoTerminate,
                                          Platform::Text::Utf8ToWide(ruleName)};
    boost::optional<PngIcon> icon = fileInfo_->GetIcon(process);
    const FileInfo info = fileInfo_->GetFileInfo(process);
    const std::uint64_t alertId = alerter_.RaiseSuspectedCryptominerAlert(process, info, std::move(icon), std::move(details));
    analytics_.RegisterSuspectedCryptominer(threatId.value_or(alertId), process, std::move(telemetry));
    if (!threatId) {
        analytics_.SendCryptominingProtectionEvent(alertId);
    }
    if (suspended && flags.autoTerminate && suspender_.Terminate(process)) {
        Metrics::RegisterProcessOutcome(statistics_, Metrics::DetectedAs::SuspectedCryptominer,
                                        Statistics::EventResult::BLOCKED, process);
    } else if (suspended && !flags.waitForUser && !flags.autoTerminate) {
        // Held by an earlier run under settings that no longer hold a suspected cryptominer.
        suspender_.Resume(process);
    }
}

void SuspiciousProcessManager::TerminateDecided(const ProcessInfo& process, std::optional<bool> ended)
{
    if (ended ? *ended : suspender_.Terminate(process)) {
        Metrics::RegisterProcessOutcome(statistics_, Metrics::DetectedAs::SuspiciousProcess,
                                        Statistics::EventResult::BLOCKED, process);
        SetStopOutcome(process, nullptr, true);
    } else if (suspender_.HoldsInjectedCodeToEnd(process)) {
        // Injected code that cannot be ended alone stays held, and goes with its host when the
        // service stops: the stop took effect.
        SetStopOutcome(process, nullptr, true);
    } else {
        SetStopOutcome(process, "termination", true);
    }
}

bool SuspiciousProcessManager::EndInjectedCodeNoted(const ProcessInfo& host, bool restore)
{
    if (restore && suspensionRecord_) {
        // Owed first, as a host: a death that ends the host with the service leaves its restore to
        // the next run, and one that lets its code go leaves that code to be held again.
        suspensionRecord_->OweHostRestore(host);
    }
    return suspender_.TerminateInjectedThreads(host);
}

bool SuspiciousProcessManager::HoldInjectedNoted(const ProcessInfo& host)
{
    if (suspensionRecord_) {
        suspensionRecord_->HoldInjectedCode(host);
    }
    const bool held = suspender_.Suspend(host, false);
    if (suspensionRecord_) {
        if (held) {
            suspensionRecord_->Stopped(host.internalId);
        } else {
            suspensionRecord_->Remove(host.internalId);
        }
    }
    return held;
}

bool SuspiciousProcessManager::SuspendNoted(const ProcessInfo& process, Protection::SuspensionCause cause,
                                            const std::wstring& detail)
{
    if (suspensionRecord_) {
        suspensionRecord_->Add(process, cause, detail);
    }
    const bool suspended = suspender_.Suspend(process, true);
    if (!suspended && suspensionRecord_) {
        suspensionRecord_->Remove(process.internalId);
    }
    return suspended;
}

void SuspiciousProcessManager::RestoreNoted(const ProcessInfo& process, std::function<void()> completion)
{
    fileRestoration_->RestoreFiles(
        process, true, [record = suspensionRecord_, id = process.internalId, completion = std::move(completion)] {
            if (record) {
                record->RestoreDone(id);
            }
            if (completion) {
                completion();
            }
        });
}

void SuspiciousProcessManager::ListAffectedFiles(DetectionContext& context)
{
    fileRestoration_->AddRestorationProcess(
        context.process, [&files = context.affectedFiles](const std::wstring& path) { files.push_back(path); });
}

std::optional<std::wstring> SuspiciousProcessManager::SignerNameOf(const FileInfo& info) const
{
    if (info.SignerVerified && info.Issuee && !info.Issuee->empty()) {
        return *info.Issuee;
    }
    return std::nullopt;
}

void SuspiciousProcessManager::MarkArchiveAccessor(const ProcessInfo& process, const boost::filesystem::path& archive)
{
    {
        std::lock_guard guard(lock_);
        if (!archiveAccessors_.Insert(process.internalId.Value(), MarkedProcessEntry{process})) {
            LOG_WARNING << "Process " << process << " is already marked as having accessed Morvane archive file";
            return;
        }
    }
    NoteEndedAlready(process);
    const FileInfo info = fileInfo_->GetFileInfo(process);
    const boost::optional<PngIcon> icon = fileInfo_->GetIcon(process);
    const bool trusted = processes_.IsInterpreterImage(info);
    const std::wstring archivePath = archive.wstring();
    std::optional<std::uint64_t> threatId;
    if (FileProtectionFlags().waitForUser) {
        threatId = userActions_.AddArchiveAccessProcessAction(process.internalId);
    }
    alerter_.RaiseMorvaneArchiveFileAccessedAlert(info, icon, process, archivePath, threatId);
    statistics_.RegisterEventSelfDefense(Statistics::SelfDefenseType::BACKUP_ACCESS, process.imagePath,
                                         trusted ? SignerNameOf(info) : std::nullopt, archivePath, trusted);
    analytics_.RegisterBackupArchiveAccess(process, archivePath);
}

void SuspiciousProcessManager::ReportProcessEvent(const ProcessInfo& process, const std::wstring& path)
{
    const FileInfo info = fileInfo_->GetFileInfo(process);
    const bool trusted = processes_.IsInterpreterImage(info);
    statistics_.RegisterEventSelfDefense(Statistics::SelfDefenseType::FILE_ACCESS, process.imagePath,
                                         trusted ? SignerNameOf(info) : std::nullopt, path, trusted);
    analytics_.RegisterBackupArchiveAccess(process, path);
}

bool SuspiciousProcessManager::HeldProcessRan(const ProcessInfo& process, const std::wstring& path)
{
    if (!suspender_.HoldAgain(process)) {
        return false;
    }
    bool first = false;
    {
        std::lock_guard guard(lock_);
        if (SuspiciousProcessEntry* entry = suspiciousProcesses_.Find(process.internalId.Value())) {
            first = !std::exchange(entry->ranWhileHeld, true);
        }
    }
    if (first) {
        // The notice may also be of a change made before the hold and told since.
        LOG_WARNING << "A change of " << Common::Windows::QuotedForLog(path) << " by process " << process
                    << " was told while the service holds it: it is held again, should anything have let it "
                       "run; what it changes belongs to its threat";
    }
    return true;
}

void SuspiciousProcessManager::UnmarkSuspiciousConnection(const ConnectionInfo& connection)
{
    std::lock_guard guard(lock_);
    suspiciousConnections_.erase(connection.connectionId);
}

void SuspiciousProcessManager::UnmarkSuspiciousProcess(const ProcessInfo& process)
{
    bool erased = false;
    {
        std::lock_guard guard(lock_);
        erased = suspiciousProcesses_.Erase(process.internalId.Value());
    }
    if (!erased) {
        LOG_WARNING << "Can't remove suspicious process " << process << " since it's not marked as suspicious";
        return;
    }
    fileRestoration_->RemoveRestorationProcess(process);
}

void SuspiciousProcessManager::UnmarkSuspectedCryptominer(const ProcessInfo& process)
{
    std::lock_guard guard(lock_);
    if (!suspectedCryptominers_.Erase(process.internalId.Value())) {
        LOG_WARNING << "Can't remove suspected cryptominer " << process << " since it's not marked as cryptominer";
    }
}

void SuspiciousProcessManager::UnmarkArchiveAccessor(const ProcessInfo& process)
{
    std::lock_guard guard(lock_);
    if (!archiveAccessors_.Erase(process.internalId.Value())) {
        LOG_WARNING << "Can't remove suspicious Morvane archive file accessed process " << process
                    << " since it's not marked as having accessed Morvane archive file";
    }
}

void SuspiciousProcessManager::ForgetProcess(const ProcessInfo& process)
{
    const std::uint64_t id = process.internalId.Value();
    std::lock_guard guard(lock_);
    MarkEnded(suspiciousProcesses_, id, Now());
    MarkEnded(suspectedCryptominers_, id, Now());
    MarkEnded(archiveAccessors_, id, Now());
}

void SuspiciousProcessManager::NoteEndedAlready(const ProcessInfo& process)
{
    // After the mark: an end told from now on marks the entry itself (ForgetProcess), one told
    // before it shows in the collection, which notes an end before its handlers hear of it.
    const boost::optional<ProcessInfo> known = processes_.FindProcessInfo(process.internalId, nullptr);
    if (known && !known->running) {
        ForgetProcess(process);
    }
}

void SuspiciousProcessManager::RemoveDeadProcesses(std::uint32_t minutes)
{
    LOG_INFO << "Removing dead suspicious process from suspicious process caches...";
    const std::int64_t age = MinutesInNanoseconds(minutes);
    std::lock_guard guard(lock_);
    EraseEnded(suspiciousProcesses_, Now(), age);
    EraseEnded(suspectedCryptominers_, Now(), age);
    EraseEnded(archiveAccessors_, Now(), age);
}

void SuspiciousProcessManager::OnSessionDeleted()
{
    LOG_INFO << "Session deleted, clearing suspicious processes.";
    if (suspensionRecord_) {
        suspensionRecord_->SessionDeleted();
    }
    std::lock_guard guard(lock_);
    suspiciousProcesses_.Clear();
    suspectedCryptominers_.Clear();
    archiveAccessors_.Clear();
    injectedCodeDecided_.clear();
}

void SuspiciousProcessManager::Update(std::shared_ptr<FileProtectionDocument>,
                                      std::shared_ptr<FileProtectionDocument> current)
{
    if (!current) {
        return;
    }
    std::lock_guard guard(lock_);
    fileProtection_ = current;
    threadInjectionBlackList_ = {};
    threadInjectionBlackList_.max_load_factor(1.0f);
    threadInjectionBlackList_.rehash(8);
    pathExtractionVisitor_->ExtractedPaths() = {};
    for (const auto& path : current->ThreadInjection.BlackList) {
        if (path) {
            path->Accept(*pathExtractionVisitor_);
        }
    }
    for (const ExtractedPathInfo& extracted : pathExtractionVisitor_->ExtractedPaths()) {
        threadInjectionBlackList_.insert(extracted.Path);
    }
}

void SuspiciousProcessManager::Update(std::shared_ptr<CryptominerRulesDocument>,
                                      std::shared_ptr<CryptominerRulesDocument> current)
{
    std::lock_guard guard(lock_);
    cryptominerRules_ = std::move(current);
}

}  // namespace Morvane::Dravik::Tervalis::Detection
