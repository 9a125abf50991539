#pragma once

// The service's lasting record of the processes it holds stopped, so that a run that follows a
// crash or a kill finds the processes the dead run left stopped and decides on them again,
// rather than leaving them stopped for ever (protection/suspension/SuspensionRecordFile.h).
//
//   record.Add(process, SuspensionCause::SuspectedCryptominer, L"rule name");  // before the stop
//   record.OweRestore(process);                                 // the decision restores its files
//   record.Remove(process.internalId);                          // resumed, terminated or ended
//   record.RestoreDone(process.internalId);                     // its files were restored
//   ...the next run...
//   for (const LeftSuspension& left : record.TakeLeftSuspensions()) { ...decide again... }
//
// A process is known by its internal id; the record also keeps what tells it apart from a later
// process with the same pid. An entry whose restore is owed outlives the process: a service
// killed between the end of an attacker and the restore of its files restores them in its next
// run. The writes answer false when the record could not be kept (a warning says so); the caller
// goes on, its suspension stands.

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
};

class SuspensionRecordInterface {
public:
    virtual ~SuspensionRecordInterface() = default;

    // Notes the process as stopped by the service, for the cause. A process noted already keeps
    // its entry; only an Unknown cause is replaced by a known one (the decision that stops a
    // process notes why before the suspender notes that it stops it).
    virtual bool Add(const ProcessInfo& process, SuspensionCause cause, const std::wstring& detail) = 0;
    // Forgets the process; nothing happens for a process not noted. An entry whose restore is
    // owed stays (it is no longer held) until RestoreDone.
    virtual bool Remove(Common::ProcessID<Common::InternalTag> id) = 0;
    // Notes that the decision on the process restores its files, before it ends the process:
    // noted also when the process is not (the cause of a new entry is SuspiciousProcess), and
    // also when it has ended.
    virtual bool OweRestore(const ProcessInfo& process) = 0;
    // The restore of the process's files has run (whatever it achieved): forgets the process.
    virtual bool RestoreDone(Common::ProcessID<Common::InternalTag> id) = 0;
    // What an earlier run left (LeftSuspension), found when the record was read; given once, an
    // empty list after. They stay noted until removed, so that a run killed while deciding on
    // them leaves them to the next one.
    virtual std::vector<LeftSuspension> TakeLeftSuspensions() = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
