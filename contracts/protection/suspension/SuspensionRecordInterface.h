#pragma once

// The service's lasting record of the processes it holds stopped, so that a run that follows a
// crash or a kill finds the processes the dead run left stopped and decides on them again,
// rather than leaving them stopped for ever (protection/suspension/SuspensionRecordFile.h).
//
//   record.Add(process, SuspensionCause::SuspectedCryptominer, L"rule name");  // before the stop
//   record.Stopped(process.internalId);                         // the stop went through
//   record.StopOutcome(process, false);                         // the decision's stop failed: not decided
//   record.OweRestore(process);                                 // the decision restores its files
//   record.OweHostRestore(host);                                // ...an injector's host, held by its code
//   record.AwaitUser(process);                                  // the user ends it; the restore is theirs
//   record.AwaitUser(injector, hosts);                          // ...an injector: the restore is of its hosts
//   record.InjectedInto(injector, hosts);                       // an injector held for the user's answer
//   record.HoldInjectedCode(host);                              // before a hold of its injected code
//   record.InjectedCodeHeld(host, true);                        // its injected code held, to end with it
//   record.Remove(process.internalId);                          // resumed or terminated
//   record.EndedWhileHeld(process.internalId);                  // ended by itself while held
//   record.DecisionDone(process.internalId);                    // decided, nothing to restore
//   record.RestoreDone(process.internalId);                     // its files were restored
//   ...the next run, once its driver session is started...
//   for (const LeftSuspension& left : record.TakeLeftSuspensions({sessionId, tookOverEarlier})) { ... }
//   if (record.DecidedEarlier(process)) { ...an earlier run decided on it: not again... }
//
// A process is known by its internal id, the driver's, which no later process takes: an ended
// process keeps its entry, and the driver its files, under that id whatever process holds its pid
// now. The record also keeps the pid's start time, which tells whether the process still runs. An
// entry whose restore is owed outlives the process: a service killed between the end of an
// attacker and the restore of its files restores them in its next run; so does an entry that
// waits for the user's restore after the user's termination. Each entry names the driver session
// that keeps the snapshots of its files, so that the next run knows whether they can still be
// restored. The writes answer false when the record could not be kept (a warning says so); the
// caller goes on, its suspension stands.

#include "common/identity/ProcessID.h"
#include "common/identity/ProcessInfo.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

// Why the process was stopped: which decision to take again. Unknown for a process stopped for
// another's sake (a suspicious parent, the black list): such a process is resumed.
enum class SuspensionCause : std::uint8_t { Unknown, SuspiciousProcess, SuspectedCryptominer };

// What became of a recorded process while no service ran.
enum class LeftState : std::uint8_t {
    Stopped,  // still stopped: the earlier run held it
    Running,  // continued by someone, or the earlier run died before it stopped it
    Ended,    // ended by itself, by its user, or by the earlier run just before it died
};

// The driver session of the run that takes what is left: its id ("0000001A-0002-..."), and whether
// its creation took over the session of the run that wrote the record (the driver kept that one
// while no service ran, with the snapshots). An empty id: the session is not known (every entry
// is decided as if its session went on).
struct RunSession {
    std::string id;
    bool tookOverEarlier = false;
};

// What the next run knows of the driver session that keeps a left process's snapshots.
enum class LeftSession : std::uint8_t {
    Unknown,  // not recorded (a record of an older version), or the run's session is not known
    Kept,     // the run's session is that session, taken over: the files can be restored
    Ended,    // that session has ended (the driver was started again): the files are lost
};

// A process an earlier run of the service stopped, or whose files it still owed a restore.
// Besides those still stopped, the record gives suspicious processes whatever became of them
// (their files are still to be judged and restored) and every process whose restore is owed;
// other processes that are no longer stopped are dropped.
struct LeftSuspension {
    ProcessInfo process;  // as the earlier run knew it, running
    SuspensionCause cause = SuspensionCause::Unknown;
    std::wstring detail;  // the rule's name of a suspected cryptominer
    LeftState state = LeftState::Stopped;
    bool restoreOwed = false;  // the earlier run decided to restore its files and had not done so
    // The earlier run noted it before the stop and died before the stop was confirmed: when it is
    // not stopped now, the stop never came.
    bool stopConfirmed = true;
    // The user ended it at its threat and had not restored its files yet: the threat is offered again.
    bool userEnded = false;
    LeftSession session = LeftSession::Unknown;
    // For an injector whose threat awaits the user (ended at the user's answer, or held for it):
    // the processes it injected threads into, whose files the threat restores (running when they
    // still run with the recorded start time).
    std::vector<ProcessInfo> hosts{};
    // The stop the earlier run's decision asked for failed: it was not decided.
    bool stopFailed = false;
    // A host whose injected code the earlier run held for a termination that cannot end it alone:
    // that run ends the host when it stops or dies, so a host that runs has its code let go.
    bool injectedCodeHeld = false;
    // A host whose injected code the earlier run held for a decision on that code (the process
    // itself ran on); a death lets such a hold go, unless the code was marked to end with it.
    bool injectedCode = false;
};

class SuspensionRecordInterface {
public:
    virtual ~SuspensionRecordInterface() = default;

    // Notes the process as stopped by the service, for the cause. A process noted already keeps
    // its entry; only an Unknown cause is replaced by a known one (the decision that stops a
    // process notes why before the suspender notes that it stops it).
    virtual bool Add(const ProcessInfo& process, SuspensionCause cause, const std::wstring& detail) = 0;
    // The stop of a process noted by Add went through (written after the stop, never before).
    virtual bool Stopped(Common::ProcessID<Common::InternalTag> id) = 0;
    // Forgets the process; nothing happens for a process not noted. An entry whose restore is
    // owed, or that waits for the user, stays (it is no longer held) until RestoreDone or UserDone.
    virtual bool Remove(Common::ProcessID<Common::InternalTag> id) = 0;
    // The process ended while it was held. The entry of a suspicious process stays, noted as
    // ended, until its decision has run: until it owes the restore (OweRestore, then RestoreDone)
    // or needs none (DecisionDone), or the user completes its threat (UserDone); so a run that
    // dies meanwhile leaves it to the next, which decides on the files it changed. Another entry
    // goes as with Remove.
    virtual bool EndedWhileHeld(Common::ProcessID<Common::InternalTag> id) = 0;
    // The decision on the process has run and restores nothing of it: an entry kept only for that
    // decision (EndedWhileHeld) goes.
    virtual bool DecisionDone(Common::ProcessID<Common::InternalTag> id) = 0;
    // The user answered the process's threat with its termination, before it is ended: the entry
    // outlives the process until the user restores its files (OweRestore, then RestoreDone) or
    // completes the threat (UserDone), so that a run that follows offers the threat again. An
    // injector's threat names the hosts it injected threads into: those are the files it restores.
    virtual bool AwaitUser(const ProcessInfo& process, const std::vector<ProcessInfo>& hosts = {}) = 0;
    // An injector held for the user's answer names the hosts it injected threads into, whose
    // files its threat restores: a run that follows offers the threat again with them.
    virtual bool InjectedInto(const ProcessInfo& injector, const std::vector<ProcessInfo>& hosts) = 0;
    // The host's injected code, which a decision asked to end, is held because it cannot be ended
    // alone (true), or no longer held for that (false: the user let it go). While it is held the
    // entry stays, whatever becomes of the host, so that a run that follows knows what became of
    // it: the service ends such a host when it stops or dies.
    virtual bool InjectedCodeHeld(const ProcessInfo& host, bool held) = 0;
    // The host's injected code is about to be held for a decision on it (noted before the hold,
    // as Add is before a whole stop; Remove forgets it once the hold is let go): a run that follows
    // a death before the decision took effect holds that code again and decides on it, or decides
    // on the files the host changed when it has ended.
    virtual bool HoldInjectedCode(const ProcessInfo& host) = 0;
    // The user completed the process's threat: the entry no longer waits for the user.
    virtual bool UserDone(Common::ProcessID<Common::InternalTag> id) = 0;
    // Notes that the decision on the process restores its files, before it ends the process:
    // noted also when the process is not (the cause of a new entry is SuspiciousProcess), and
    // also when it has ended.
    virtual bool OweRestore(const ProcessInfo& process) = 0;
    // As OweRestore, of a host whose injected code the decision holds or ends (a decision on an
    // injector, or on that code): noted as a host (as HoldInjectedCode) in the same write, so
    // that whatever step a death comes at, a run that follows holds that code again rather than
    // taking the host for a process whose decision had run.
    virtual bool OweHostRestore(const ProcessInfo& host) = 0;
    // The restore of the process's files has run (whatever it achieved): forgets the process,
    // unless its stop failed and it still runs (StopOutcome): it stays noted for its stop; or its
    // injected code is held (InjectedCodeHeld): it stays noted until that is let go.
    virtual bool RestoreDone(Common::ProcessID<Common::InternalTag> id) = 0;
    // Whether the stop the decision on the process asked for took effect (it was held or ended,
    // or the settings or the user let it run). Only a decision that took effect counts as decided
    // for DecidedEarlier: after a failure the process is not decided, whatever the record noted
    // of it before, so that a next run judges its changes again; a later stop that works makes
    // it decided.
    virtual bool StopOutcome(const ProcessInfo& process, bool tookEffect) = 0;
    // What an earlier run left (LeftSuspension), found when the record was read, with what the
    // run's driver session tells of their snapshots; given once, an empty list after. The entries
    // noted from now on belong to that session. They stay noted until removed, so that a run
    // killed while deciding on them leaves them to the next one.
    virtual std::vector<LeftSuspension> TakeLeftSuspensions(const RunSession& session = {}) = 0;
    // Whether an earlier run already decided on the process (held it as suspicious, ended it,
    // restored its files, and no stop of it failed) in the driver session this run took over, within the time in which
    // the driver delivers again the notices the dead run had received: those notices do not make
    // it suspicious again. The same process: the same internal id (never another process's,
    // whatever process holds its pid now). False for what this run decides itself.
    virtual bool DecidedEarlier(const ProcessInfo& process) = 0;
    // The run's driver session has ended (deleted at the stop, or lost): the record no longer
    // names it as a session the next run could take over, so a start after a clean stop finds no
    // earlier session. Its entries keep their session: the next run knows their snapshots ended.
    virtual bool SessionDeleted() = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
