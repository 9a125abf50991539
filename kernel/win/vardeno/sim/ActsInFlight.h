#pragma once

// The acts the stand-in is making in processes' names (a file change, a question, a remote
// thread), each from the moment it begins until its notice has been sent and answered. A kernel
// driver sends an act's notice before the act returns to the process, so that process cannot end
// before the notice is sent. Here the end is told from a thread of its own (the watcher of the
// processes met by their pid, or a scenario's watcher of the processes it started), so before an
// end is told, it waits for the acts in that process's name that are in flight.
//
//   {
//       const ActsInFlight::Act act = acts.Begin(processId);
//       ... the file changes, its notice is sent and answered ...
//   }                                        // the act is over
//   acts.WaitForActsOf(processId);           // then the end is sent
//
// An end waits only for the acts that began before it started waiting, so acts that keep
// coming never hold it back for good; an act that begins after it is told (the stand-in acting
// in the name of a process it was told has ended) goes on, and its notice follows the end. Nor
// does it wait for an act of its own thread.
//
// Any thread; one lock of its own, never held while an act runs or an end waits to be sent.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace Morvane::Platform::DriverSim {

class ActsInFlight {
public:
    // One act in flight; over when destroyed. Moved, never copied.
    class Act {
    public:
        Act(Act&& other) noexcept;
        Act& operator=(Act&&) = delete;
        Act(const Act&) = delete;
        Act& operator=(const Act&) = delete;
        ~Act();

    private:
        friend class ActsInFlight;
        Act(ActsInFlight* acts, std::uint64_t processId, std::uint64_t serial) noexcept
            : acts_(acts), processId_(processId), serial_(serial)
        {
        }
        ActsInFlight* acts_;
        std::uint64_t processId_;
        std::uint64_t serial_;
    };

    [[nodiscard]] Act Begin(std::uint64_t processId);
    // Returns once every act in the process's name that other threads began before this call is over.
    void WaitForActsOf(std::uint64_t processId);

private:
    struct InFlight {
        std::uint64_t serial;
        std::thread::id thread;
    };
    void End(std::uint64_t processId, std::uint64_t serial);

    std::mutex mutex_;
    std::condition_variable over_;
    std::uint64_t lastSerial_ = 0;
    std::map<std::uint64_t, std::vector<InFlight>> acts_;  // by process id
};

}  // namespace Morvane::Platform::DriverSim
