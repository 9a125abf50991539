#pragma once

// The ends of the processes the driver met by their pid (RunningProcesses::FirstMeeting: a
// scenario's actor named {"pid":N}, a user's own program), which nothing of the stand-in started
// and so nothing else reports ended. A thread of its own waits on a pidfd of each and hands each
// id, once, to the teller soon after its process ends: once every thread of it has ended, also
// while its parent has not collected it (a zombie counts as ended), and whether or not a
// scenario plays then.
//
//   MetProcessEnds ends([&](std::uint64_t id) { broadcast(ProcessDeleteNotification{id}); },
//                       [&](const std::string& line) { log.Warning(line); });
//   ... the start of the process met by its pid is told ...
//   ends.Watch(id);   // after its start: its end is never told before it
//
// Only an end is told as an end. A process that cannot be looked at (its pidfd opened and its
// id checked: no descriptor free, no memory) is looked at again every kLookAgain until it can
// be, and a poll that fails is tried again as often; the observer hears a line when either
// begins to fail and when it works again, not one a round. Each process watched holds one
// descriptor until its end is told.
//
// The teller and the observer are called on the watcher's thread, outside the lock; the
// destructor ends the thread (ends not told by then are not told).

#include "platform/fs/FileDescriptor.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace Morvane::Platform::DriverSim {

class MetProcessEnds {
public:
    static constexpr std::chrono::milliseconds kLookAgain{100};

    using Teller = std::function<void(std::uint64_t processId)>;
    using Observer = std::function<void(const std::string& line)>;
    explicit MetProcessEnds(Teller teller, Observer observer = {});
    ~MetProcessEnds();
    MetProcessEnds(const MetProcessEnds&) = delete;
    MetProcessEnds& operator=(const MetProcessEnds&) = delete;

    // Watches the process with the id until it ends; one that has ended already (or an id that
    // names no process) is told at the watcher's next round. An id already watched changes nothing.
    void Watch(std::uint64_t processId);

private:
    // A watched process: its pidfd once looked at; ended once its end is known.
    struct Watched {
        FileDescriptor pidfd;
        bool ended = false;
    };
    // What the watcher could not do in a round: the error it met (0: nothing failed), and for how
    // many processes.
    struct Trouble {
        std::size_t count = 0;
        std::uint32_t error = 0;
    };

    void Run();
    void Wake();
    // Looks at the processes not looked at yet: the number that could not be, and the first error.
    Trouble LookAtNewcomers();
    // Tells the observer when a trouble begins or ends.
    void Report(Trouble& last, const Trouble& now, const char* what);
    // Waits kLookAgain, or less when the watcher is to end; whether it is to go on.
    bool Pause();

    Teller teller_;
    Observer observer_;
    FileDescriptor wake_;  // an eventfd: a process to watch, or the end of the thread
    std::mutex mutex_;
    std::condition_variable quitting_;
    std::map<std::uint64_t, Watched> watched_;  // by id
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace Morvane::Platform::DriverSim
