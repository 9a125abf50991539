#pragma once

// The service's lasting record of the processes it holds stopped, so that a run that follows a
// crash or a kill finds the processes the dead run left stopped and decides on them again,
// rather than leaving them stopped for ever (protection/suspension/SuspensionRecordFile.h).
//
//   record.Add(process, SuspensionCause::SuspectedCryptominer, L"rule name");  // before the stop
//   record.Remove(process.internalId);                          // resumed, terminated or ended
//   ...the next run...
//   for (const LeftSuspension& left : record.TakeLeftSuspensions()) { ...decide again... }
//
// A process is known by its internal id; the record also keeps what tells it apart from a later
// process with the same pid. The writes answer false when the record could not be kept (a
// warning says so); the caller goes on, its suspension stands.

#include "common/identity/ProcessID.h"
#include "common/identity/ProcessInfo.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

// Why the process was stopped: which decision to take again. Unknown for a process stopped for
// another's sake (a suspicious parent, the black list): such a process is resumed.
enum class SuspensionCause : std::uint8_t { Unknown, SuspiciousProcess, SuspectedCryptominer };

// A process an earlier run of the service stopped and that is still stopped.
struct LeftSuspension {
    ProcessInfo process;  // as the earlier run knew it, running
    SuspensionCause cause = SuspensionCause::Unknown;
    std::wstring detail;  // the rule's name of a suspected cryptominer
};

class SuspensionRecordInterface {
public:
    virtual ~SuspensionRecordInterface() = default;

    // Notes the process as stopped by the service, for the cause. A process noted already keeps
    // its entry; only an Unknown cause is replaced by a known one (the decision that stops a
    // process notes why before the suspender notes that it stops it).
    virtual bool Add(const ProcessInfo& process, SuspensionCause cause, const std::wstring& detail) = 0;
    // Forgets the process; nothing happens for a process not noted.
    virtual bool Remove(Common::ProcessID<Common::InternalTag> id) = 0;
    // The processes that an earlier run left stopped, found when the record was read; given once,
    // an empty list after. They stay noted until removed, so that a run killed while deciding on
    // them leaves them to the next one.
    virtual std::vector<LeftSuspension> TakeLeftSuspensions() = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
