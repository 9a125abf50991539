#pragma once

// The processes the driver has reported started and not yet ended, with their parents: a session
// that starts later hears of each of them as of a process start, since the processes that already
// run are no less its business than those that start after it.
//
//   RunningProcesses running;
//   running.Note(ProcessCreateNotification{4242, 1});   // reported to the started sessions
//   for (const auto& start : running.Running()) notify(newSession, start);
//
// Any thread; one lock of its own, never held while a notification is sent.

#include "contracts/vardeno/Notification.h"
#include "platform/process/ProcessHandle.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace Morvane::Platform::DriverSim {

class RunningProcesses {
public:
    // Keeps a process start, forgets a process end; other notifications change nothing.
    void Note(const Kernel::Vardeno::Driver::Api::Notification& notification);
    // The starts of the processes that still run, in pid order; the ones that have ended without
    // a report are forgotten. Each process is pinned when its start is noted, so that a later
    // process with the same pid is not taken for it.
    std::vector<Kernel::Vardeno::Driver::Api::ProcessCreateNotification> Running();

private:
    std::mutex mutex_;
    struct Started {
        std::uint64_t parentProcessId = 0;
        ProcessHandle process;
    };
    std::map<std::uint64_t, Started> processes_;  // by pid
};

}  // namespace Morvane::Platform::DriverSim
