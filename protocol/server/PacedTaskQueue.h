#pragma once

// Tasks run one after another, each after the wait that a function gives just before it runs.
// A task that finds nothing queued or running and no wait due runs at once on the caller's
// thread; any other waits its turn on the queue's own thread.
//
//   PacedTaskQueue checks([&pacer] { return pacer.NextWait(); });
//   checks.Run([session] { ... });   // at once, or later on the queue's thread
//
// The destructor wakes the thread, drops the tasks still queued (destroying them) and joins.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Morvane::Dravik::Tervalis::Http {

class PacedTaskQueue {
public:
    explicit PacedTaskQueue(std::function<std::chrono::nanoseconds()> nextWait);
    ~PacedTaskQueue();
    PacedTaskQueue(const PacedTaskQueue&) = delete;
    PacedTaskQueue& operator=(const PacedTaskQueue&) = delete;

    void Run(std::function<void()> task);
    // Tasks queued and not yet started.
    std::size_t Waiting() const;

private:
    void Work();

    std::function<std::chrono::nanoseconds()> nextWait_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace Morvane::Dravik::Tervalis::Http
