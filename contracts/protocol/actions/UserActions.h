#pragma once

// The threats that wait for the user's answer, one class per kind, as the user action manager
// keeps them (protocol/actions/UserActionManager.h). Each is a plain value: the time after
// which the clean-up may drop it and the process (or processes) it names.
//
//   SuspiciousMultiInjectionUserAction action;
//   action.processId = InternalProcessId(7);          // the injecting process
//   action.targets = {InternalProcessId(8)};          // where it created threads

#include "common/identity/ProcessID.h"

#include <cstdint>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protocol {

using InternalProcessId = Common::ProcessID<Common::InternalTag>;
// Names one pending threat of one kind; given by the user action manager from 1 on.
using ThreatId = std::uint64_t;

class UserActionBase {
public:
    virtual ~UserActionBase() = default;

    // Nanoseconds on the manager's monotonic clock; the action counts as expired once the clock
    // has passed it.
    std::uint64_t expiryTime = 0;
};

class ProcessUserAction : public UserActionBase {
public:
    InternalProcessId processId;
    // Whether the statistics event of the user's answer was registered: a threat counts once, as
    // its first allow or terminate made it.
    bool outcomeRecorded = false;
    // Whether a terminate was carried out: what the detection held and could not be ended stays
    // held (the nearest there is to its end) also once the threat is closed or expires.
    bool terminated = false;
};

// The process is the suspicious process.
class SuspiciousProcessUserAction : public ProcessUserAction {};

// The process is the suspected cryptominer.
class SuspiciousCryptominingProcessUserAction : public ProcessUserAction {};

// The process is the injecting one; the targets are the processes it created threads in.
class SuspiciousMultiInjectionUserAction : public ProcessUserAction {
public:
    // A target listed once per injected-thread record the detection found, each entry one hold
    // of the target's injected threads.
    std::vector<InternalProcessId> targets;
    // Whether the holds of the targets' injected threads are still the threat's to let go: until
    // an allow (or the clean-up, or Completed before any terminate) resumed every entry.
    bool targetsHeld = true;
};

// The process accessed a backup archive file.
class ArchiveAccessProcessUserAction : public ProcessUserAction {};

}  // namespace Morvane::Dravik::Tervalis::Protocol
