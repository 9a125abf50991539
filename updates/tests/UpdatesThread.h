#pragma once

// Test helper: an "updates" executor run by a thread of its own, with real timers on it, and a
// way to run code there and wait for it.
//
//   UpdatesThread updates;
//   CURLUpdatesRetriever* retriever = nullptr;
//   updates.Call([&] { retriever = new CURLUpdatesRetriever(updates.TimerFactory(), bundle); });
//
// Objects whose timers live on the executor are destroyed through Call before the helper.

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "common/async/Executor.h"
#include "common/async/Timer.h"

namespace Morvane::Testing {

class UpdatesThread {
public:
    explicit UpdatesThread(const char* name = "updates") : executor_(name), thread_([this] { executor_.Run(); }) {}
    ~UpdatesThread()
    {
        executor_.Stop();
        thread_.join();
    }
    UpdatesThread(const UpdatesThread&) = delete;
    UpdatesThread& operator=(const UpdatesThread&) = delete;

    // Runs the function on the executor's thread and waits for it.
    void Call(std::function<void()> function)
    {
        std::promise<void> done;
        executor_.Post([&] {
            function();
            done.set_value();
        });
        done.get_future().wait();
    }

    std::function<std::unique_ptr<Dravik::Async::TimerInterface>()> TimerFactory()
    {
        return [this] { return std::make_unique<Dravik::Async::Timer>(executor_); };
    }

    Dravik::Async::Executor& Executor() { return executor_; }

private:
    Dravik::Async::Executor executor_;
    std::thread thread_;
};

}  // namespace Morvane::Testing
