#pragma once

// The process that ran a service last, while it still runs after the service's stop: a start
// waits for it to end, so that two processes of one service never run side by side (they would
// share the service's endpoint, its files and whatever the program holds, such as a listening port).
//
//   auto previous = PreviousProcess::Find(*ReadServiceRecord(name));  // with the service's lock held
//   if (previous && previous->Running()) {
//       previous->FollowSupervisor();     // while it runs: its parent is the one to record its end
//       lock.Reset();                     // which that supervisor does under the lock
//       previous->WaitForEnd(deadline);   // false: it still runs (stopped by SIGSTOP, say)
//   }
//
// It is the process of the record, known by its pid and start time (a newcomer with a reused pid
// is never taken for it), when the record says STOP_PENDING, or STOPPED with no end recorded by
// its supervisor, and the process has not been collected yet. Its supervisor collects it only
// after it has recorded the end under the service's lock, so under that lock a process the record
// still names is there to be found, ended or not, unless its supervisor has gone. Find gives
// nothing for a record of a service that runs (RUNNING, START_PENDING, ...), for a record whose
// end is recorded, and for a process that has gone. "Running" is the pidfd's answer: some thread
// of the process still runs, also when it is stopped; a process that has ended but is not yet
// collected runs no more.
//
// An object belongs to one thread at a time and takes no lock; the service's lock is the caller's.

#include "platform/fs/FileDescriptor.h"
#include "platform/process/ProcessHandle.h"
#include "platform/scm/ServiceFiles.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Platform::Scm {

class PreviousProcess {
public:
    static std::optional<PreviousProcess> Find(const ServiceRecord& record);

    // Whether the record still names this process with no end recorded (STOP_PENDING or STOPPED);
    // takes the record's state for Describe.
    bool Update(const std::optional<ServiceRecord>& record);

    pid_t Id() const noexcept { return static_cast<pid_t>(process_.Id()); }
    ServiceState ReportedState() const noexcept { return reportedState_; }
    bool Running() const;

    // Finds the manager's supervisor that waits for the process (its parent, named
    // SupervisorProcessName) and keeps a pidfd of it; nothing when the parent is another process
    // (the supervisor has gone) or the process has been collected. Call it with the service's lock
    // held, and again at will: a supervisor found once is kept.
    void FollowSupervisor();

    // Waits without any lock until the process has ended or the deadline has passed; true when it
    // has ended.
    bool WaitForEnd(std::chrono::steady_clock::time_point deadline) const;

    // With the service's lock held and the process ended: while its supervisor lives to record the
    // end, releases the lock (after it has begun to watch the service's state folder, so that no
    // record written after the release goes unseen) and waits until a record is written, the
    // supervisor has gone or the deadline has passed (true). False, with the lock still held, when
    // no supervisor of the process is known to live.
    bool WaitForRecordedEnd(std::string_view serviceName, FileDescriptor& lock,
                            std::chrono::steady_clock::time_point deadline) const;

    // "4242 (/opt/svc/program)": the pid and the program's path (only the pid once it is not known).
    std::string Describe() const;

private:
    PreviousProcess(ProcessHandle process, ServiceState reportedState);

    ProcessHandle process_;
    ServiceState reportedState_;
    FileDescriptor supervisor_;  // a pidfd
};

}  // namespace Morvane::Platform::Scm
