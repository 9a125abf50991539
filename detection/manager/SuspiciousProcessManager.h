#pragma once

// The service's record of everything found malicious, and what follows a finding: for a
// suspicious process its suspension, the files it changed, the hash of its image, the cloud
// white list's answer and then the decision of the file-protection settings (trust it, wait for
// the user, terminate, restore, alert); for the processes that injected threads into one, the
// same without a cloud query; for connections, suspected cryptominers and backup-archive
// accessors their own marks, alerts and events.
//
//   SuspiciousProcessManager manager(alerter, processes, fileInfo, suspender, monitor, analytics,
//                                    statistics, cloudWhiteList, userActions, hashes, serviceExecutor,
//                                    CreatePathExtractionVisitor(), clock, filteringLists, restoration);
//   fileProtectionUpdater.Subscribe(manager);       // Update: flags, thread-injection black list
//   manager.MarkSuspiciousProcess(process, context, DetectionEventKind::DataChange,
//                                 HeuristicType::Encryption, 1200);
//
// With a suspension record, the cause of every whole-process suspension is noted there before
// the process is stopped, a restore the decision owes before the process is ended, and
// DecideLeftSuspensions decides again on what an earlier run left: a suspicious process is
// decided again whatever became of it (one that ended is decided as an attacker that ended on its
// own: its files are restored as the settings say), an owed restore is done, and the threat of a
// process the user ended before restoring its files is offered again. What an earlier run decided
// in the driver session this run took over is not made suspicious again by the notices the driver
// delivers again (SuspensionRecordInterface::DecidedEarlier); a process whose files a session
// that has ended kept is named as no longer restorable.
//
// One lock guards the sets, the count maps, the documents and the black list; it is never held
// while a collaborator is called (the cloud continuation calls back into the manager). The
// continuation of a cloud answer and the restoration's completion run on the service executor.

#include "common/async/ExecutorInterface.h"
#include "common/crypto/HashCalculatorInterface.h"
#include "common/time/ClockInterface.h"
#include "config/settings/FileProtection.h"
#include "contracts/cryptomining/rules/cfg/CryptominerRules.h"
#include "detection/CloudWhiteListInterface.h"
#include "contracts/detection/SuspiciousProcessManagerInterface.h"
#include "detection/manager/InsertionOrderedSet.h"
#include "detection/manager/LeftOutcome.h"
#include "contracts/metrics/AnalyticsCollectorInterface.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "contracts/protection/paths/PathExtractionVisitor.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/processmonitor/ProcessMonitorInterface.h"
#include "contracts/protection/suspension/ProcessSuspenderInterface.h"
#include "contracts/protection/suspension/SuspensionRecordInterface.h"
#include "contracts/protocol/actions/UserActionManagerInterface.h"
#include "contracts/protocol/alerts/UserAlerterInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"
#include "contracts/restoration/restore/FileRestorationInterface.h"
#include "contracts/updates/UpdatableInterface.h"
#include "contracts/updates/filtering/FilteringListManagerInterface.h"

#include <boost/optional/optional.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection {

class SuspiciousProcessManager final
    : public SuspiciousProcessManagerInterface,
      public UpdatableInterface<Protection::Cfg::FileProtection>,
      public UpdatableInterface<CryptominingProtection::Rules::Cfg::CryptominerRules> {
public:
    using FileProtectionDocument = Protection::Cfg::FileProtection;
    using CryptominerRulesDocument = CryptominingProtection::Rules::Cfg::CryptominerRules;

    // Image hashes are read in blocks of this size.
    static constexpr std::size_t HashBlockSize = 32768;
    // After a takeover of an earlier run's driver session, how long notices may be delivered
    // again (as long as the suspension record keeps an earlier run's decisions): an injected-code
    // detection of a host whose injected code this run decided already decides nothing within it.
    static constexpr std::chrono::seconds ToldAgainWindow{60};

    SuspiciousProcessManager(UserAlerterInterface& alerter, Protection::ProcessInfoCollectionInterface& processes,
                             std::shared_ptr<FileInfoProviderInterface> fileInfo,
                             Protection::ProcessSuspenderInterface& suspender,
                             Protection::ProcessMonitorInterface& processMonitor,
                             Metrics::AnalyticsCollectorInterface& analytics,
                             Metrics::StatisticsCollectorInterface& statistics,
                             Protocol::CloudWhiteListInterface& cloudWhiteList,
                             Protocol::UserActionManagerInterface& userActions,
                             std::shared_ptr<Common::HashCalculatorInterface> hashCalculator,
                             Async::ExecutorInterface& serviceExecutor,
                             std::unique_ptr<Protection::PathExtractionVisitor> pathExtractionVisitor,
                             const Common::ClockInterface& clock, FilteringListManagerInterface& filteringLists,
                             std::shared_ptr<FileRestorationInterface> fileRestoration,
                             std::shared_ptr<Protection::SuspensionRecordInterface> suspensionRecord = nullptr);
    ~SuspiciousProcessManager() override;
    SuspiciousProcessManager(const SuspiciousProcessManager&) = delete;
    SuspiciousProcessManager& operator=(const SuspiciousProcessManager&) = delete;

    bool IsSuspiciousProcess(const ProcessInfo& process) override;
    bool IsSuspiciousConnection(const ConnectionInfo& connection) override;
    bool IsSuspectedCryptominer(const ProcessInfo& process) override;
    std::optional<HeuristicType> FindSuspiciousProcess(const ProcessInfo& process) override;

    void MarkSuspiciousConnection(const ConnectionInfo& connection, DetectionEventKind kind,
                                  const HeuristicResult& result, std::uint64_t elapsedMilliseconds) override;
    void MarkSuspiciousProcess(const ProcessInfo& process, const Flags<4, FileIOContext>& context,
                               DetectionEventKind kind, const HeuristicResult& result,
                               std::uint64_t elapsedMilliseconds) override;
    void MarkMultiProcessInjection(const ProcessInfo& target, std::span<const InternalProcessId> injectors,
                                   DetectionEventKind kind, const HeuristicResult& result,
                                   std::uint64_t elapsedMilliseconds) override;
    void MarkSuspectedCryptominer(const ProcessInfo& process, const CryptominingProtection::Rules::RuleMetadata& rule,
                                  CryptominingProtection::Rules::RuleTelemetry&& telemetry) override;
    void MarkArchiveAccessor(const ProcessInfo& process, const boost::filesystem::path& archive) override;
    void ReportProcessEvent(const ProcessInfo& process, const std::wstring& path) override;
    bool HeldProcessRan(const ProcessInfo& process, const std::wstring& path) override;

    void UnmarkSuspiciousConnection(const ConnectionInfo& connection) override;
    void UnmarkSuspiciousProcess(const ProcessInfo& process) override;
    void UnmarkSuspectedCryptominer(const ProcessInfo& process) override;
    void UnmarkArchiveAccessor(const ProcessInfo& process) override;

    void ForgetProcess(const ProcessInfo& process) override;
    void RemoveDeadProcesses(std::uint32_t minutes) override;
    void OnSessionDeleted() override;
    void DecideLeftSuspensions(const Protection::RunSession& session = {}) override;

    void Update(std::shared_ptr<FileProtectionDocument> previous,
                std::shared_ptr<FileProtectionDocument> current) override;
    void Update(std::shared_ptr<CryptominerRulesDocument> previous,
                std::shared_ptr<CryptominerRulesDocument> current) override;

private:
    struct SuspiciousProcessEntry {
        ProcessInfo process;
        bool ended = false;
        std::int64_t endedAt = 0;
        std::optional<HeuristicType> heuristic;
        // The decision has run (a threat offered, a termination, a resume).
        bool decided = false;
        // The stop the settings ask for that failed ("suspension", "termination"); null when none
        // did. While it is set the process is neither held nor decided: its changes are judged
        // again, and the detection they lead to tries the stop again.
        const char* failedStop = nullptr;
        // Marked as an injector: a stop tried again decides it with the hosts it injected into.
        bool injector = false;
        // A change of it was told while it was held, and logged (HeldProcessRan).
        bool ranWhileHeld = false;
    };
    struct MarkedProcessEntry {
        ProcessInfo process;
        bool ended = false;
        std::int64_t endedAt = 0;
    };
    // What a detection carries to its decision, also across the cloud query.
    struct DetectionContext {
        ProcessInfo process;
        bool suspended = false;
        bool injected = false;
        DetectionEventKind kind = DetectionEventKind::DataChange;
        HeuristicResult result;
        std::uint64_t elapsedMilliseconds = 0;
        std::vector<std::wstring> affectedFiles;
        // The termination of the injected code held, asked for at once at the hold (the settings
        // end it): whether it ended.
        std::optional<bool> injectedEnded{};
    };
    // What a detection through a host carries to each injector's alert.
    struct InjectionDetection {
        DetectionEventKind kind = DetectionEventKind::DataChange;
        HeuristicResult result;
        std::uint64_t elapsedMilliseconds = 0;
    };
    // The hosts one detection (or one stop tried again) restored, and whose injected code it asked
    // to end: each once, however many records or injectors name it.
    struct HostsActedOn {
        std::set<std::uint64_t> restored;
        std::set<std::uint64_t> ended;
    };
    // The three flags of one document, read at the moment of use.
    struct DecisionFlags {
        bool waitForUser = false;
        bool autoTerminate = false;
        bool autoRestore = false;
    };

    std::int64_t Now() const;
    DecisionFlags FileProtectionFlags() const;
    DecisionFlags CryptominerFlags() const;

    bool IsThreadInjectionBlackListed(const ProcessInfo& process) const;
    void ProtectSuspiciousProcess(DetectionContext context, const Flags<4, FileIOContext>& flags);
    boost::optional<Common::Sha256Hash> CalculateHashThroughImpersonation(const ProcessInfo& process) const;
    // Whether the process's image file is gone from its path now (the log line says so).
    static void NoteImageDeleted(ProcessInfo& process);
    // The SHA-256 of the process's own image (ProcessImage.h); nothing when it cannot be read.
    boost::optional<Common::Sha256Hash> HashImage(const ProcessInfo& process) const;
    void OnCloudWhiteListAnswer(DetectionContext context, bool found);
    // A detection that cannot reach its decision (the service stops) leaves nothing stopped:
    // what it suspended is terminated when the settings end suspicious processes, else resumed.
    void ReleaseUndecided(const DetectionContext& context);
    void ApplyProtectionDecision(DetectionContext context);
    // Held for the user (a threat and its alert), terminated, or resumed when it was suspended.
    void ApplyCryptominerDecision(const ProcessInfo& process, const DecisionFlags& flags, bool suspended,
                                  const std::string& ruleName,
                                  CryptominingProtection::Rules::RuleTelemetry&& telemetry);
    // Marks the process suspicious for a decision: true when it was not marked. A process marked
    // whose stop failed has that stop tried again here (RetryStop); one marked otherwise is
    // under a decision already (a warning). False in both cases: there is nothing more to decide.
    // Whether an injected-code detection of the host is decided: not when this run decided the
    // host's injected code already and the driver may still deliver notices again (ToldAgainWindow).
    bool InjectedCodeToDecide(const ProcessInfo& host);
    // Whether an earlier run decided the process (SuspensionRecordInterface::DecidedEarlier).
    bool DecidedByEarlierRun(const ProcessInfo& process);
    // An injector (named by a detection through a host) has its failed stop tried again as one.
    bool MarkForDecision(const ProcessInfo& process, bool injector = false);
    // A process just marked whose end was told before (the notice that led to the mark came
    // after the end): ended as of now, so that the dead-process sweep removes it.
    void NoteEndedAlready(const ProcessInfo& process);
    // Notes the stop that failed (null: none, or it worked at last; empty: as noted before);
    // `decided` also marks the decision as run. A failure is logged, with what follows from it.
    void SetStopOutcome(const ProcessInfo& process, std::optional<const char*> failedStop, bool decided);
    // As SetStopOutcome, for this run only: the suspension record keeps what it says.
    void NoteStopOutcome(const ProcessInfo& process, std::optional<const char*> failedStop, bool decided);
    // A new detection of a process whose stop failed: the stop its decision asks for is tried
    // again (the suspension the decision under way or the offered threat needs, or the
    // termination the settings ask for, with a new restore of its files).
    // An injector's termination, or its hosts' hold for the user's answer, is tried again with
    // its hosts (DecideInjector).
    void RetryStop(const ProcessInfo& process, bool decided, const char* failedStop, bool injector);
    // The processes the injector's injected-thread records name, each once, by the driver's ids:
    // an ended host is the one that ended, never the pid's later holder.
    std::vector<ProcessInfo> HostsOf(const ProcessInfo& injector);
    // Decides on an injector marked for it: the injector held, its hosts' injected threads held
    // (one hold per record), ended and the hosts' files restored as the settings say, the
    // injector ended; then, for a detection, its threat and alert. Null target: no detection
    // holds a target (a stop tried again); null detection: neither threat nor alert. True when a
    // hold of the target's injected threads is kept by this decision.
    bool DecideInjector(const ProcessInfo& injector, const ProcessInfo* target, const DecisionFlags& flags,
                        bool targetSuspended, HostsActedOn& hostsActedOn,
                        const InjectionDetection* detection);
    // Ends a decided suspicious process: counted as blocked when it ends, else its termination is
    // noted as failed (SetStopOutcome), so that it is judged again. `ended`: the outcome of a
    // termination of its injected code already asked for (at its hold), not asked again.
    void TerminateDecided(const ProcessInfo& process, std::optional<bool> ended = std::nullopt);
    // Holds the host's injected code, having noted in the suspension record that it is held for
    // a decision on it.
    bool HoldInjectedNoted(const ProcessInfo& host);
    // Asks the end of the host's held injected code (code that cannot be ended alone stays held,
    // marked to end with the service), its restore noted as owed first when `restore`.
    bool EndInjectedCodeNoted(const ProcessInfo& host, bool restore);
    // Suspends the whole process, having noted in the suspension record why.
    bool SuspendNoted(const ProcessInfo& process, Protection::SuspensionCause cause, const std::wstring& detail = {});
    // The collection's record of a process an earlier run recorded (left suspended, or a host),
    // else the recorded one, then known to the collection (so that the user's answer finds it),
    // running or ended as the record found it. An ended process is never signalled: it is known by
    // the driver's id, which no later process takes, whatever process holds its pid now.
    ProcessInfo KnownProcess(const ProcessInfo& recorded, bool running);
    void DecideLeftSuspiciousProcess(const ProcessInfo& process, const Protection::LeftSuspension& left);
    // Restores the files of a process whose restore an earlier run owed, without deciding again.
    void RestoreOwedFiles(const ProcessInfo& process, Protection::LeftState state);
    // Offers again the threat of a process the user ended before restoring its files, or of an
    // injector held for the user's answer (heldForUser: held again, and its hosts' injected code
    // too); an injector's (with the hosts it injected threads into) as a multi-injection threat.
    void OfferLeftThreat(const ProcessInfo& process, const Protection::LeftSuspension& left, bool heldForUser);
    // An injector an earlier run held for the user's answer: offered again while the settings
    // wait for the user, else decided as they say, its hosts' files restored with its own.
    void DecideLeftInjector(const ProcessInfo& process, const Protection::LeftSuspension& left,
                            const std::set<std::uint64_t>& entries);
    // A host whose injected code an earlier run held (for a decision, or to end it with the
    // service): one that runs has that code held again and decided on; one that ended has its
    // files decided on.
    void DecideLeftInjectedHost(const ProcessInfo& process, const Protection::LeftSuspension& left);
    // Carries out the outcome the table of LeftOutcome.h gives the entry; `entries`: the internal
    // ids of every left entry (a host with one of its own is not decided through its injector).
    void DecideLeftSuspension(const ProcessInfo& process, const Protection::LeftSuspension& left,
                              const std::set<std::uint64_t>& entries);
    // Names a left process whose files the earlier run's ended session kept.
    void NameLostFiles(const ProcessInfo& process, const Protection::LeftSuspension& left);
    // Has the restoration list the files the context's process changed, into its affected files.
    void ListAffectedFiles(DetectionContext& context);
    // Marks a process an earlier run left as suspicious; false, with a line naming what the
    // earlier run did to it, when a detection of this run marked it already (that detection
    // decides it). The record's entry is the one owner of what an earlier run decided: the
    // notices told again of such a process mark nothing, whether they come before, between or
    // after the record's decisions.
    bool MarkLeftProcess(const ProcessInfo& process, const char* earlierRun, bool injector = false);
    // Restores the process's files; the record forgets the restore it owed once it has run.
    void RestoreNoted(const ProcessInfo& process, std::function<void()> completion);
    void DecideLeftCryptominer(const ProcessInfo& process, const std::wstring& ruleName);
    std::uint64_t AlertSuspiciousProcess(std::optional<std::uint64_t> threatId, const DetectionContext& context,
                                         const DecisionFlags& flags);
    void TrustProcess(const ProcessInfo& process);
    void RecordHeuristicType(const ProcessInfo& process, HeuristicType type);
    // The verified signer's name of the image; empty when unsigned or nameless.
    std::optional<std::wstring> SignerNameOf(const FileInfo& info) const;

    UserAlerterInterface& alerter_;
    Protection::ProcessInfoCollectionInterface& processes_;
    std::shared_ptr<FileInfoProviderInterface> fileInfo_;
    Protection::ProcessSuspenderInterface& suspender_;
    Protection::ProcessMonitorInterface& processMonitor_;
    Metrics::AnalyticsCollectorInterface& analytics_;
    Metrics::StatisticsCollectorInterface& statistics_;
    Protocol::CloudWhiteListInterface& cloudWhiteList_;
    Protocol::UserActionManagerInterface& userActions_;
    std::shared_ptr<Common::HashCalculatorInterface> hashCalculator_;
    Async::ExecutorInterface& serviceExecutor_;
    std::unique_ptr<Protection::PathExtractionVisitor> pathExtractionVisitor_;
    const Common::ClockInterface& clock_;
    FilteringListManagerInterface& filteringLists_;
    std::shared_ptr<FileRestorationInterface> fileRestoration_;
    std::shared_ptr<Protection::SuspensionRecordInterface> suspensionRecord_;  // may be null

    mutable std::mutex lock_;
    std::shared_ptr<const FileProtectionDocument> fileProtection_;
    std::shared_ptr<const CryptominerRulesDocument> cryptominerRules_;
    std::unordered_set<std::uint64_t> suspiciousConnections_;
    InsertionOrderedSet<SuspiciousProcessEntry> suspiciousProcesses_;
    std::unordered_map<std::uint64_t, std::uint64_t> connectionDetectionCounts_;
    std::unordered_map<std::wstring, std::uint64_t> imageDetectionCounts_;
    InsertionOrderedSet<MarkedProcessEntry> suspectedCryptominers_;
    InsertionOrderedSet<MarkedProcessEntry> archiveAccessors_;
    std::unordered_set<std::wstring> threadInjectionBlackList_;
    std::unordered_set<std::uint64_t> injectedCodeDecided_;  // hosts whose injected code was decided
    std::int64_t toldAgainUntil_ = 0;                         // Now(); set at a takeover
};

}  // namespace Morvane::Dravik::Tervalis::Detection
