#pragma once

// Test double of ExecutorInterface: posted tasks wait in a queue until the test runs them on
// its own thread.
//
//   Async::Testing::ManualExecutor executor;
//   component.Start();          // posts
//   executor.RunPending();      // runs everything queued, also what the tasks post meanwhile

#include "common/async/ExecutorInterface.h"

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace Morvane::Dravik::Async::Testing {

class ManualExecutor final : public ExecutorInterface {
public:
    bool Post(std::function<void()>&& task) override
    {
        std::lock_guard guard(lock_);
        if (closed_) {
            return false;
        }
        tasks_.push_back(std::move(task));
        return true;
    }
    void Run() override { RunPending(); }
    void Stop() override { close(); }

    void close() override
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    bool closed() override
    {
        std::lock_guard guard(lock_);
        return closed_;
    }
    void submit(work&& closure) override { Post([closure = std::move(closure)]() mutable { closure(); }); }
    bool try_executing_one() override
    {
        std::function<void()> task;
        {
            std::lock_guard guard(lock_);
            if (tasks_.empty()) {
                return false;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        return true;
    }

    // Runs tasks until none is queued; the number run.
    int RunPending()
    {
        int run = 0;
        while (try_executing_one()) {
            ++run;
        }
        return run;
    }

private:
    std::mutex lock_;
    std::deque<std::function<void()>> tasks_;
    bool closed_ = false;
};

}  // namespace Morvane::Dravik::Async::Testing
