#pragma once

// Acting on a suspicious process itself: suspending it (the whole process, or only the threads
// other processes injected into it, through the driver), resuming only what was suspended here,
// terminating it and waiting for its end, and moving its image into the quarantine folder of
// its volume (protection/suspension/ProcessSuspender.h).
//
//   suspender.Suspend(process, true);          // stopped; remembered as suspended whole
//   suspender.Resume(process);                 // runs again; forgotten
//   suspender.Terminate(process);              // killed and waited for
//   suspender.QuarantineProcessImage(process); // C:\x\a.exe -> C:\Morvane Tervalis Storage\Quarantine\a.exe
//
// A process that no longer runs counts as done for Suspend and Terminate (true, with a
// warning); Resume of a process not suspended here fails. Every failure is logged and answered
// false, never thrown. Init, the service's own process, the processes it descends from and kernel
// threads are never suspended, terminated or held (WhyProtected).

#include "common/identity/ProcessInfo.h"
#include "common/identity/ProcessState.h"

#include <optional>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection {

class ProcessSuspenderInterface {
public:
    virtual ~ProcessSuspenderInterface() = default;

    // Resumes every process suspended here; those that fail stay remembered. A process whose
    // injected code is held for a termination that could not end it is ended instead, as a
    // whole: its injected threads never run again unattended.
    virtual void ResumeAll() = 0;
    // The three driver calls on the process's injected threads. Each hold that a suspension takes
    // is counted with the process's other holds of its injected threads, and each resume gives
    // one back: the threads run once none is left ("resumed successfully" says only that). A
    // resume with none held here asks the driver nothing.
    virtual bool ResumeInjectedThreads(const ProcessInfo& process) = 0;
    virtual bool SuspendInjectedThreads(const ProcessInfo& process) = 0;
    virtual bool TerminateInjectedThreads(const ProcessInfo& process) = 0;
    // Suspends the whole process, or only its injected threads, and remembers how.
    virtual bool Suspend(const ProcessInfo& process, bool wholeProcess) = 0;
    // Resumes the process the way it was suspended here.
    virtual bool Resume(const ProcessInfo& process) = 0;
    // Terminates the process and waits for its end; a process suspended here by its injected
    // threads loses only those threads.
    virtual bool Terminate(const ProcessInfo& process) = 0;
    // Whether the process's injected threads are held here for a termination that could not end
    // them (TerminateInjectedThreads, or Terminate of a process suspended by them, failed while
    // they were held): they stay held, and ResumeAll ends the process rather than let them go.
    // Takes no action and logs nothing.
    virtual bool HoldsInjectedCodeToEnd(const ProcessInfo& process) = 0;
    // Whether the process is held here: suspended (whole or by its injected threads) and not yet
    // resumed, terminated or seen to end. Takes no action and logs nothing.
    virtual bool IsHeld(const ProcessInfo& process) = 0;
    // A change was told of a process held whole here: it runs again (its user continued it, where
    // the hold is a stop). Holds it again at once, logging nothing, and answers true. False, doing
    // nothing, when it is not held whole here (nothing, or only its injected threads, is held).
    virtual bool HoldAgain(const ProcessInfo& process) = 0;
    // Moves the image into the quarantine folder at the root of the image's volume.
    virtual bool QuarantineProcessImage(const ProcessInfo& process) = 0;
    // A stopped process is forgotten without a resume.
    virtual void OnProcessStateChanged(const ProcessInfo& process, ProcessState state) = 0;
    // Takes over a process that an earlier run of the service left suspended whole: remembered as
    // suspended here, without stopping it again, so that Resume and Terminate act on it.
    virtual void Adopt(const ProcessInfo& process) = 0;
    // Why the service never suspends, terminates, holds or quarantines the process, whatever it is
    // asked (it is init, the service's own process, a process the service descends from or a kernel
    // thread), or nothing. Suspend, Terminate, the injected-thread suspensions and terminations and
    // QuarantineProcessImage of such a process answer false with a warning that says why, sending
    // nothing; Adopt does nothing. A process that no longer runs is never protected. Takes no action
    // and logs nothing.
    virtual std::optional<std::string> WhyProtected(const ProcessInfo& process) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
