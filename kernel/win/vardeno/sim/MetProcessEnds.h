#pragma once

// The ends of the processes the driver met by their pid (RunningProcesses::FirstMeeting: a
// scenario's actor named {"pid":N}, a user's own program), which nothing of the stand-in started
// and so nothing else reports ended. A thread of its own waits on a pidfd of each and hands each
// id, once, to the teller soon after its process ends: once every thread of it has ended, also
// while its parent has not collected it (a zombie counts as ended), and whether or not a
// scenario plays then.
//
//   MetProcessEnds ends([&](std::uint64_t id) { broadcast(ProcessDeleteNotification{id}); });
//   ... the start of the process met by its pid is told ...
//   ends.Watch(id);   // after its start: its end is never told before it
//
// The teller is called on the watcher's thread, outside the lock; the destructor ends the thread
// (ends not told by then are not told).

#include "platform/fs/FileDescriptor.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace Morvane::Platform::DriverSim {

class MetProcessEnds {
public:
    using Teller = std::function<void(std::uint64_t processId)>;
    explicit MetProcessEnds(Teller teller);
    ~MetProcessEnds();
    MetProcessEnds(const MetProcessEnds&) = delete;
    MetProcessEnds& operator=(const MetProcessEnds&) = delete;

    // Watches the process with the id until it ends; one that has ended already (or an id that
    // names no process) is told at the watcher's next round. An id already watched changes nothing.
    void Watch(std::uint64_t processId);

private:
    void Run();
    void Wake();

    Teller teller_;
    FileDescriptor wake_;  // an eventfd: a process to watch, or the end of the thread
    std::mutex mutex_;
    std::map<std::uint64_t, FileDescriptor> watched_;  // by id: a pidfd of the process, or none once it has ended
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace Morvane::Platform::DriverSim
