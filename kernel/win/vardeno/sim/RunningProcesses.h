#pragma once

// The processes the driver has reported started and not yet ended, with their parents, by their
// ids (DriverProcessId.h): a session that starts later hears of each of them as of a process
// start, since the processes that already run are no less its business than those that start
// after it; and a process the driver meets before it reported its start (one of the user's,
// named by a scenario by its pid) is reported started before anything else of it (and ended once
// it ends: MetProcessEnds.h).
//
//   RunningProcesses running;
//   running.Note(ProcessCreateNotification{id, parentId});   // before the start is sent
//   ... the start is sent to the started sessions ...
//   running.Told(ProcessCreateNotification{id, parentId});   // after it was
//   for (const auto& start : running.Running()) notify(newSession, start);
//   if (const auto start = running.FirstMeeting(otherId)) { Note, send, Told as above }
//
// A start is being told from its Note (or the FirstMeeting that gave it) until its Told, on the
// thread that noted it. Meanwhile every other thread that meets the process (FirstMeeting) or
// reports its end (Note) waits until it is told: two threads that meet a new process at once
// cannot send anything of it ahead of its start, whichever meets it first. The thread telling it
// does not wait for itself (a reply that leads back to the process on that thread goes on).
//
// Any thread; one lock of its own, never held while a notification is sent.

#include "contracts/vardeno/Notification.h"
#include "platform/process/ProcessHandle.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Morvane::Platform::DriverSim {

class RunningProcesses {
public:
    // Keeps a process start, being told by this thread until Told; forgets a process end, once no
    // other thread is telling its start. Other notifications change nothing. A start of an id that
    // names no running process is not kept; one of a process that cannot be opened now (no
    // descriptor free) is, and is opened when the running processes are next listed.
    void Note(const Kernel::Vardeno::Driver::Api::Notification& notification);
    // The start this thread noted has been sent: the threads waiting for it go on. Other
    // notifications change nothing.
    void Told(const Kernel::Vardeno::Driver::Api::Notification& notification);
    // The starts of the processes that still run, in id order; the ones that have ended without
    // a report are forgotten. Each process is pinned when its start is noted (or, when it could
    // not be opened then, here); one that cannot be opened yet is listed as running.
    std::vector<Kernel::Vardeno::Driver::Api::ProcessCreateNotification> Running();
    // The start to report of the process with the id, when it runs and no start of it was noted:
    // noted now, as being told by this thread, so that it is reported once. Nothing for a process
    // whose start was noted (once another thread has told it), or an id that names no running
    // process (made up, or its process has ended). ProcessOpenFailure when the process, or its
    // parent, cannot be opened (no descriptor free): it may run, and nothing of it is noted.
    std::optional<Kernel::Vardeno::Driver::Api::ProcessCreateNotification> FirstMeeting(std::uint64_t processId);

private:
    struct Started {
        std::uint64_t parentProcessId = 0;
        std::optional<ProcessHandle> process;  // none while it cannot be opened (no descriptor free)
        std::vector<std::thread::id> tellers;  // the threads telling its start now
    };
    // Waits until no thread but this one tells the start of the process.
    void WaitUntilTold(std::unique_lock<std::mutex>& lock, std::uint64_t processId);

    std::mutex mutex_;
    std::condition_variable told_;
    std::map<std::uint64_t, Started> processes_;  // by id
};

}  // namespace Morvane::Platform::DriverSim
