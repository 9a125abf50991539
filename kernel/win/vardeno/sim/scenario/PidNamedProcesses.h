#pragma once

// The processes one replay names by their pid (an actor's "pid", a target's): a pid names, for
// the whole replay, the process that held it when a step first named it, by its id
// (DriverProcessId.h). A later holder of the pid is another process, which the replay never
// acts for or about.
//
//   PidNamedProcesses named;
//   named.IdOf(4242);                     // (start ticks << 32) | 4242 of the pid's holder now; the same id ever after
//   const PidProcessLook now = named.Look(4242);
//   if (now.state == PidProcessLook::State::Ended) ... now.end   // "was ended from outside (signal 9)"
//
// The first naming throws StepFailure ("no process has pid 4242") when no process holds the pid,
// and ProcessOpenFailure when its holder cannot be opened (no descriptor free); the pid is then
// not bound, and a later step names the holder it finds. A look throws ProcessOpenFailure when the
// process cannot be opened, and never takes it for ended then. A process that has ended is Ended
// also while its parent has not collected it (a zombie), and once its pid is another's. No
// descriptor is held between calls. One replay's, used on its player's thread only.

#include "kernel/win/vardeno/sim/scenario/ProcState.h"

#include <cstdint>
#include <map>
#include <string>

namespace Morvane::Platform::DriverSim::Scenario {

struct PidProcessLook {
    enum class State {
        Running,
        // Stopped (SIGSTOP) or frozen, or ending: killed, or every thread of it ending while a tracer holds
        // one (it acts no more, and its end comes once the tracer lets go).
        Stopped,
        Ended,
    };
    std::uint64_t id = 0;
    State state = State::Running;
    // Ended: how, for a step it can no longer act in: "was ended from outside (signal 9)",
    // "ended by itself (exit status 3)", "has ended", "has ended (pid 4242 is another process's now)".
    std::string end;
};

class PidNamedProcesses {
public:
    // The id of the process the pid names in this replay: its holder at the first call.
    std::uint64_t IdOf(std::uint32_t pid);

    // What the process the pid names is doing now; names it first when no step has.
    PidProcessLook Look(std::uint32_t pid);

private:
    const ProcFileReader readProcFile_ = ProcFileReading();
    std::map<std::uint32_t, std::uint64_t> ids_;  // by pid
};

}  // namespace Morvane::Platform::DriverSim::Scenario
