#pragma once

// The processes the driver has reported started and not yet ended, with their parents, by their
// ids (DriverProcessId.h): a session that starts later hears of each of them as of a process
// start, since the processes that already run are no less its business than those that start
// after it; and a process the driver meets before it reported its start (one of the user's,
// named by a scenario by its pid) is reported started before anything else of it.
//
//   RunningProcesses running;
//   running.Note(ProcessCreateNotification{id, parentId});   // reported to the started sessions
//   for (const auto& start : running.Running()) notify(newSession, start);
//   if (const auto start = running.FirstMeeting(otherId)) broadcast(*start);
//
// Any thread; one lock of its own, never held while a notification is sent.

#include "contracts/vardeno/Notification.h"
#include "platform/process/ProcessHandle.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace Morvane::Platform::DriverSim {

class RunningProcesses {
public:
    // Keeps a process start, forgets a process end; other notifications change nothing. A start
    // of an id that names no running process is not kept.
    void Note(const Kernel::Vardeno::Driver::Api::Notification& notification);
    // The starts of the processes that still run, in id order; the ones that have ended without
    // a report are forgotten. Each process is pinned when its start is noted.
    std::vector<Kernel::Vardeno::Driver::Api::ProcessCreateNotification> Running();
    // The start to report of the process with the id, when it runs and no start of it was noted:
    // noted now, so that it is reported once. Nothing for a process whose start was noted, or an
    // id that names no running process (made up, or its process has ended).
    std::optional<Kernel::Vardeno::Driver::Api::ProcessCreateNotification> FirstMeeting(std::uint64_t processId);

private:
    std::mutex mutex_;
    struct Started {
        std::uint64_t parentProcessId = 0;
        ProcessHandle process;
    };
    std::map<std::uint64_t, Started> processes_;  // by id
};

}  // namespace Morvane::Platform::DriverSim
