#pragma once

// The service's record of everything found malicious: suspicious processes and network
// connections, suspected cryptominers, and processes that accessed one of the maker's backup
// archives. A new mark starts what follows a finding (suspension, user action, alert,
// termination, file restoration, statistics and analytics events).
//
//   manager.MarkSuspiciousProcess(process, context, DetectionEventKind::DataChange,
//                                 HeuristicType::Encryption, elapsedMilliseconds);
//   if (manager.IsSuspiciousProcess(accessor)) { ...its events are ignored... }
//
// A process is found by its internal id alone, a connection by its connection id alone. No
// operation reports failure to its caller.

#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessID.h"
#include "common/identity/ProcessInfo.h"
#include "contracts/cryptomining/rules/RuleMetadata.h"
#include "contracts/cryptomining/rules/RuleTelemetry.h"
#include "contracts/detection/DetectionEventKind.h"
#include "contracts/detection/HeuristicResult.h"
#include "contracts/detection/HeuristicType.h"
#include "contracts/protection/filemonitor/FileIOContext.h"
#include "contracts/protection/suspension/SuspensionRecordInterface.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Morvane::Dravik::Tervalis::Detection {

class SuspiciousProcessManagerInterface {
public:
    using InternalProcessId = Common::ProcessID<Common::InternalTag>;

    virtual ~SuspiciousProcessManagerInterface() = default;

    // Marked, ended or not, and held or decided: a process whose suspension or termination
    // failed is not, so that its next change is judged again and the stop tried again.
    virtual bool IsSuspiciousProcess(const ProcessInfo& process) = 0;
    virtual bool IsSuspiciousConnection(const ConnectionInfo& connection) = 0;
    virtual bool IsSuspectedCryptominer(const ProcessInfo& process) = 0;
    // The heuristic recorded for a marked process; empty when it is not marked or none was recorded.
    virtual std::optional<HeuristicType> FindSuspiciousProcess(const ProcessInfo& process) = 0;

    // The kind and the elapsed time are passed on for the record; the connection is marked once.
    virtual void MarkSuspiciousConnection(const ConnectionInfo& connection, DetectionEventKind kind,
                                          const HeuristicResult& result, std::uint64_t elapsedMilliseconds) = 0;
    // A process whose context holds InjectedCode is not entered into the suspicious set: its
    // injected threads are dealt with instead.
    virtual void MarkSuspiciousProcess(const ProcessInfo& process, const Flags<4, FileIOContext>& context,
                                       DetectionEventKind kind, const HeuristicResult& result,
                                       std::uint64_t elapsedMilliseconds) = 0;
    // A target into which several processes injected threads; the injectors by internal id,
    // each once.
    virtual void MarkMultiProcessInjection(const ProcessInfo& target, std::span<const InternalProcessId> injectors,
                                           DetectionEventKind kind, const HeuristicResult& result,
                                           std::uint64_t elapsedMilliseconds) = 0;
    virtual void MarkSuspectedCryptominer(const ProcessInfo& process,
                                          const CryptominingProtection::Rules::RuleMetadata& rule,
                                          CryptominingProtection::Rules::RuleTelemetry&& telemetry) = 0;
    virtual void MarkArchiveAccessor(const ProcessInfo& process, const boost::filesystem::path& archive) = 0;
    // A self-defense file access by the process: statistics and analytics only.
    virtual void ReportProcessEvent(const ProcessInfo& process, const std::wstring& path) = 0;

    virtual void UnmarkSuspiciousConnection(const ConnectionInfo& connection) = 0;
    virtual void UnmarkSuspiciousProcess(const ProcessInfo& process) = 0;
    virtual void UnmarkSuspectedCryptominer(const ProcessInfo& process) = 0;
    virtual void UnmarkArchiveAccessor(const ProcessInfo& process) = 0;

    // A change (of the file at the path) was told of a suspicious process the service holds whole:
    // it runs again. Holds it again at once and answers true; the change is its threat's, as its
    // other changes are (the driver keeps its snapshot by the process). The first such change
    // of a process is logged, the later ones not. False, doing nothing, when it is not held whole.
    virtual bool HeldProcessRan(const ProcessInfo& process, const std::wstring& path) = 0;

    // The process ended: its entries in the three process sets are marked ended, none erased.
    virtual void ForgetProcess(const ProcessInfo& process) = 0;
    // Erases the process entries that ended at least `minutes` ago.
    virtual void RemoveDeadProcesses(std::uint32_t minutes) = 0;
    // The driver session is gone: the process sets are emptied; connections stay marked.
    virtual void OnSessionDeleted() = 0;
    // Decides again on the processes an earlier run of the service left suspended: a suspicious
    // process (still stopped, continued, or ended since) or a suspected cryptominer still stopped
    // is marked and decided as the current settings say (held for the user under a new threat id,
    // terminated, or resumed; the files of an ended one restored as for an attacker that ended on
    // its own); a process held for another reason is resumed; a restore the earlier run owed is
    // done; a threat whose process the user ended before restoring its files is offered again.
    // Called when the driver session has started (the decisions need its records of changed
    // files), with that session: a process whose files were kept by a session that has ended is
    // named as no longer restorable, never restored. What it decides is given once.
    virtual void DecideLeftSuspensions(const Protection::RunSession& session = {}) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Detection
