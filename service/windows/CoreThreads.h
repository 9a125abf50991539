#pragma once

// The backend core's fifteen threads: one per executor, each running that executor's loop until
// the executor is stopped. The executors are borrowed; the core owns them and stops them.
//
//   CoreThreads threads(executors);
//   threads.Start([&] { windowsMonitor.Start(); });   // runs first on the "Visibility" thread
//   ... each executor's Stop ends its thread ...
//   threads.JoinAll();                                  // in the join order
//
// Start order: "ServiceProxy", "client", "cloud", "rules", "restore", "ml", "CPEngine",
// "Visibility", "perf", "updates", "analytics", "telemetry", "statistics", "http", "userAction".
// Join order: "ServiceProxy", "CPEngine", "Visibility", "client", "cloud", "rules", "restore",
// "ml", "perf", "updates", "analytics", "telemetry", "statistics", "http", "userAction".
//
// Threads: Start and JoinAll run on the thread that owns the core, which is none of these
// fifteen. Starting twice while the first threads still run ends the process (a joinable thread
// object is overwritten); the core starts once.

#include "common/async/ExecutorInterface.h"

#include <array>
#include <cstddef>
#include <functional>
#include <thread>

namespace Morvane::Dravik::Tervalis::Windows {

class CoreThreads {
public:
    // The executors in the start order.
    struct Executors {
        Async::ExecutorInterface& serviceProxy;
        Async::ExecutorInterface& client;
        Async::ExecutorInterface& cloud;
        Async::ExecutorInterface& rules;
        Async::ExecutorInterface& restore;
        Async::ExecutorInterface& ml;
        Async::ExecutorInterface& cpEngine;
        Async::ExecutorInterface& visibility;
        Async::ExecutorInterface& perf;
        Async::ExecutorInterface& updates;
        Async::ExecutorInterface& analytics;
        Async::ExecutorInterface& telemetry;
        Async::ExecutorInterface& statistics;
        Async::ExecutorInterface& http;
        Async::ExecutorInterface& userAction;
    };

    static constexpr std::size_t kCount = 15;

    explicit CoreThreads(const Executors& executors);
    CoreThreads(const CoreThreads&) = delete;
    CoreThreads& operator=(const CoreThreads&) = delete;

    // Creates the fifteen threads in the start order. The "Visibility" thread calls
    // beforeVisibility before it runs its executor.
    void Start(std::function<void()> beforeVisibility);

    // Joins every thread in the join order; threads never started are skipped.
    void JoinAll();

    // Joins one thread and empties its object. Nothing for an empty object. A thread that
    // cannot be joined (the calling thread itself, or a failed join) is logged at warning and
    // left as it is.
    static void JoinThread(std::thread& thread);

private:
    std::array<Async::ExecutorInterface*, kCount> executors_;
    std::array<std::thread, kCount> threads_;
};

}  // namespace Morvane::Dravik::Tervalis::Windows
