#pragma once

// A named task queue. Components post their work to an executor; one thread, lent through
// Run, runs the tasks one after another in the order in which they were posted.

#include <boost/thread/executors/executor.hpp>

#include <functional>

namespace Morvane::Dravik::Async {

class ExecutorInterface : public boost::executors::executor {
public:
    // Queues the task. Returns false (and keeps the task with the caller) once the executor
    // is stopping.
    virtual bool Post(std::function<void()>&& task) = 0;

    // Runs the queued tasks on the calling thread until the executor has stopped. Called after
    // Stop, it runs what was queued before the stop and then returns, so nothing posted is lost
    // to a stop that came before the runner. Returns at once, running nothing, when another
    // thread already runs this executor (one runner at a time).
    virtual void Run() = 0;

    // Refuses further posts; Run returns once the tasks already queued and the pending timer
    // waits have finished. May be called from any thread, also from a task, and more than once.
    virtual void Stop() = 0;
};

}  // namespace Morvane::Dravik::Async
