#pragma once

// The process suspender (contracts/protection/suspension/ProcessSuspenderInterface.h): suspends a whole
// process or, through the driver, only the threads other processes injected into it; resumes
// only what it suspended itself, the way it suspended it; terminates a process and waits for its
// end; moves a process image into the quarantine folder of its volume. It remembers the
// processes it suspended, and resumes them all when destroyed.
//
//   Windows::ProcessSuspender suspender(session, api, 5000, processes);
//   suspender.Suspend(process, true);     // "Process [...] suspended successfully"
//   suspender.Suspend(process, true);     // stopped again: someone may have continued it meanwhile
//   suspender.Resume(process);            // runs again
//   suspender.Terminate(process);         // killed, waited for up to 5000 ms
//
// A process suspended both ways (its injected threads, then the whole of it, or the other way
// round) is recorded with both, and its resume, its termination and ResumeAll act on both. The
// driver counts stops per thread, so each hold of the injected threads (by Suspend or by
// SuspendInjectedThreads) is counted: Resume gives back every one, ResumeInjectedThreads one, and
// only the last says "resumed successfully".
//
// Stand-in: Linux cannot end one thread of another process, so a termination of injected threads
// fails. When they were held, the hold stays and the process is marked for its end: ResumeAll
// (the service's stop, or the loss of its session) ends it as a whole, with a warning, rather than
// let that code run again unattended; the suspension record keeps it (InjectedCodeHeld) so that
// the next run knows, and the driver library has the kernel end it should the service die first.
// A process "exists" when the process information collection has its record with the running
// flag set and the process the driver names by its id still runs: every act opens the process by
// that id (ProcessControlInterface.h), never by its pid, so a process that has ended, told or
// not, is never acted on, and a later holder of its pid is never reached. The injected-thread
// operations need the driver session; without it they fail with ": Session not created". A
// failed resume or termination keeps the record, so that ResumeAll tries again. Quarantine:
// "<root of the image>\Morvane Tervalis Storage\Quarantine\<name>",
// the folders made for their owner only (0700), the image moved without replacing an earlier
// one (a time suffix then tells them apart) and without its execute permissions.
//
// Given a suspension record, the suspender notes there every process it stops whole before it
// stops it, and forgets it there once it has resumed it, seen it terminated or heard of its end;
// a record that cannot be written stops nothing from being suspended. Adopt takes over a
// process an earlier run left stopped (it stays noted).
//
// Whatever it is asked, the suspender never suspends, terminates, holds the injected threads of,
// quarantines the image of or takes over a protected process (ProcessControlInterface.h: init,
// the service's own process, a process the service descends from, a kernel thread): each such
// call answers false (Adopt does nothing) with a warning that says why ("Refusing to suspend
// process [...]: it is init (pid 1), ..."), and sends no signal, so nothing waits for an end that
// cannot come. Resume is allowed. WhyProtected tells a caller beforehand.
//
// A hold of injected threads takes for all of them or for none: when another process traces one
// of them (a debugger, or the injector itself), the driver library answers 170 (busy), gives back
// what it held and the suspension fails ("another process ... traces one of them, so none of them
// is held"); the host is not stopped as a whole instead (its tracer could continue it). A
// termination of injected threads that the driver answers with success ended none (Linux cannot):
// the line says that none ran.
//
// The termination of a whole process waits for its end for up to the termination time-out (5000
// ms in the service), on the calling thread: only a process stuck in the kernel (uninterruptible
// sleep) outlasts a SIGKILL that long, and the call answers false after it.
//
// Any thread: the record set has a mutex of its own, not held while a termination is waited for.

#include "contracts/protection/driver/VardenoAPIInterface.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/session/SessionInterface.h"
#include "protection/suspension/ProcessControlInterface.h"
#include "contracts/protection/suspension/ProcessSuspenderInterface.h"
#include "contracts/protection/suspension/SuspensionRecordInterface.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

class ProcessSuspender final : public ProcessSuspenderInterface {
public:
    // Throws std::runtime_error "Failed to initialize ProcessSuspender" when the process control
    // cannot open a process (this one is tried). The collection must outlive the suspender.
    ProcessSuspender(std::shared_ptr<SessionInterface> session, std::shared_ptr<VardenoAPIInterface> api,
                     std::uint64_t terminationTimeoutMilliseconds, ProcessInfoCollectionInterface& processes,
                     std::shared_ptr<ProcessControlInterface> control = nullptr,
                     std::shared_ptr<SuspensionRecordInterface> record = nullptr);
    ~ProcessSuspender() override;
    ProcessSuspender(const ProcessSuspender&) = delete;
    ProcessSuspender& operator=(const ProcessSuspender&) = delete;

    void ResumeAll() override;
    bool ResumeInjectedThreads(const ProcessInfo& process) override;
    bool SuspendInjectedThreads(const ProcessInfo& process) override;
    bool TerminateInjectedThreads(const ProcessInfo& process) override;
    bool Suspend(const ProcessInfo& process, bool wholeProcess) override;
    bool Resume(const ProcessInfo& process) override;
    bool Terminate(const ProcessInfo& process) override;
    bool IsHeld(const ProcessInfo& process) override;
    bool HoldAgain(const ProcessInfo& process) override;
    bool HoldsInjectedCodeToEnd(const ProcessInfo& process) override;
    bool QuarantineProcessImage(const ProcessInfo& process) override;
    void OnProcessStateChanged(const ProcessInfo& process, ProcessState state) override;
    void Adopt(const ProcessInfo& process) override;
    std::optional<std::string> WhyProtected(const ProcessInfo& process) override;

private:
    struct SuspensionRecord {
        ProcessInfo process;
        bool wholeProcess = false;
        std::uint32_t injectedStops = 0;  // holds of the injected threads not given back
        // A termination of the held injected threads failed: ended rather than let go.
        bool endInjected = false;
    };

    // A process opened for one act by the driver's id of it.
    struct Opened {
        std::unique_ptr<ControlledProcessInterface> process;  // null when not opened
        bool missing = false;      // it does not exist (see above)
        std::uint32_t error = 0;   // why it could not be opened otherwise (out of descriptors, say): the act fails
    };
    Opened OpenExisting(const ProcessInfo& process);
    bool Exists(const ProcessInfo& process);
    // True, with the warning, when the process is protected; action reads "suspend process ".
    // The first form opens the process to ask; the second asks the handle the caller acts through.
    bool Refuses(const ProcessInfo& process, const char* action);
    bool Refuses(const ProcessInfo& process, ControlledProcessInterface* opened, const char* action);
    void LogRefusal(const ProcessInfo& process, const char* action, const char* why);
    // Resumes what the record says was suspended and clears what resumed; true when nothing is
    // left suspended. The record is left to the caller. Mutex held.
    bool ResumeRecorded(SuspensionRecord& record);
    bool ResumeWhole(const ProcessInfo& process);
    // Mutex held. Takes one more hold of the process's injected threads; the driver's status.
    std::uint32_t HoldInjected(const ProcessInfo& process);
    // Logs a hold or let-go of the process's injected threads that the driver answered with success.
    void LogInjectedDone(const ProcessInfo& process, const char* action, const char* done,
                         int severity);  // a Logging::Severity
    // Mutex held. Gives one hold of the record's injected threads back; false when the driver
    // refused (the hold stays).
    bool GiveBackInjectedHold(SuspensionRecord& record);
    // Mutex held. The driver's termination of the injected threads; a failure while they are held
    // marks the process for its end.
    bool TerminateInjectedLocked(const ProcessInfo& process);
    // Kills the opened process and waits for its end; false (logged) when it was not opened (the
    // open's error), is refused, or does not end in time.
    bool TerminateWhole(const ProcessInfo& process, const Opened& opened);
    // Takes the process out of the suspension record: it is no longer held whole.
    void Forget(const ProcessInfo& process);
    // 0 or the Win32 error of the open or the signal.
    std::uint32_t ControlWhole(const ProcessInfo& process, bool (ControlledProcessInterface::*operation)());

    std::uint64_t terminationTimeout_;
    std::shared_ptr<SessionInterface> session_;
    std::shared_ptr<VardenoAPIInterface> api_;
    ProcessInfoCollectionInterface& processes_;
    std::shared_ptr<ProcessControlInterface> control_;
    std::shared_ptr<SuspensionRecordInterface> record_;  // may be null
    std::mutex lock_;
    std::unordered_map<std::uint64_t, SuspensionRecord> suspended_;  // by internal id; guarded by lock_
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
