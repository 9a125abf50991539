#pragma once

// Tasks run one after another, each after the wait that a function gives just before it runs.
// A task that finds nothing queued or running and no wait due runs at once on the caller's
// thread; any other waits its turn on the queue's own thread. A queued task may say when it is
// no longer wanted (its client has gone): it is then dropped, unrun and destroyed with what it
// holds, within a tenth of a second wherever it stands in the queue, and the next task does not
// wait on its behalf. So the queue holds no more tasks than there are clients waiting.
//
//   PacedTaskQueue checks([&pacer] { return pacer.NextWait(); });
//   checks.Run([session] { ... }, [session] { return session->PeerGone(); });
//
// The destructor wakes the thread, drops the tasks still queued (destroying them) and joins.

#include <chrono>
#include <condition_variable>
#include <cstddef>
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

    // `abandoned` (may be empty) is asked on the queue's thread, with the queue's lock held:
    // it must not call into the queue.
    void Run(std::function<void()> task, std::function<bool()> abandoned = {});
    // Tasks queued and not yet started.
    std::size_t Waiting() const;

private:
    void Work();
    // Drops the queued tasks from the one numbered `from` on that are no longer wanted; with the
    // lock held.
    void DropAbandoned(std::size_t from = 0);

    struct Task {
        std::function<void()> run;
        std::function<bool()> abandoned;
    };

    std::function<std::chrono::nanoseconds()> nextWait_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Task> tasks_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace Morvane::Dravik::Tervalis::Http
