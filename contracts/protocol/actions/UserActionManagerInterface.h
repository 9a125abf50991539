#pragma once

// Threats parked until the user decides what happens to them: the suspicious-process manager
// adds each one and puts the threat id it gets into the alert; the management server passes
// the user's answer to PerformUserAction and asks FindThreat which processes a threat names.
//
//   ThreatId id = actions.AddSuspiciousProcessAction(process);              // 1, 2, 3, ...
//   actions.PerformUserAction(id, UserActionType::TerminateProcess);        // Success
//   actions.PerformUserAction(id, UserActionType::Completed);               // Success; id forgotten
//   actions.PerformUserAction(id, UserActionType::AllowProcess);            // IdNotFound
//
// The three callbacks are installed once, before the service starts, and read without a lock.
// A callback that is still empty when an action needs it throws std::bad_function_call to the
// caller of PerformUserAction.

#include "common/identity/ProcessInfo.h"
#include "contracts/protocol/actions/UserActions.h"
#include "contracts/protocol/types/Enumerations.h"
#include "contracts/restoration/restore/FilesToRestore.h"

#include <functional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protocol {

class UserActionManagerInterface {
public:
    using ProcessCallback = std::function<void(const ProcessInfo&)>;

    virtual ~UserActionManagerInterface() = default;

    // Arms the clean-up of expired actions; on the "userAction" executor.
    virtual void Start() = 0;
    // Ends the clean-up for good; pending actions stay. The last task of the "userAction" executor.
    virtual void Stop() = 0;

    // Each returns the threat id of the new pending action; any thread.
    virtual ThreatId AddSuspiciousProcessAction(InternalProcessId process) = 0;
    virtual ThreatId AddSuspiciousCryptominingProcessAction(InternalProcessId process) = 0;
    // The process is the injecting one; the targets are taken over (the caller's list is left empty).
    virtual ThreatId AddSuspiciousMultiInjectionAction(InternalProcessId process,
                                                       std::vector<InternalProcessId>& targets) = 0;
    virtual ThreatId AddArchiveAccessProcessAction(InternalProcessId process) = 0;

    // Carries out the user's answer on the threat; any thread.
    virtual UserActionResult PerformUserAction(ThreatId id, UserActionType action) = 0;
    // The processes of the threat: the targets of a multi-injection threat each once (never the injecting
    // process), else the one process; empty for an unknown id.
    virtual std::vector<InternalProcessId> FindThreat(ThreatId id) = 0;

    // Restores the files the process changed; done (when set) runs once the restore has run,
    // whatever it achieved, on any thread.
    std::function<void(const ProcessInfo&, std::function<void()> done)> RestoreFilesCallback;
    // What a restore of the process would find (files, none, or a listing the driver refused),
    // asked before RestoreFilesCallback, which runs only when there are files. When empty, every
    // restore goes ahead.
    std::function<FilesToRestore(const ProcessInfo&)> FilesToRestoreCallback;
    // No restore of the process's files is to come from its threat (the user let it run or closed
    // the threat, or the threat expired): what the driver keeps for one may go. When empty,
    // nothing is let go.
    ProcessCallback ReleaseSnapshotsCallback;
    // The process is no longer treated as suspicious.
    ProcessCallback RemoveSuspiciousProcessCallback;
    // The process is no longer treated as a backup-archive accessor.
    ProcessCallback RemoveArchiveAccessProcessCallback;
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
