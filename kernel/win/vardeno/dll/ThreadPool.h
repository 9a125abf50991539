#pragma once

// A fixed set of threads that each run one callback from start to stop. The threads are created
// suspended and released together, and none enters the callback before all of them are running.
// The pool queues no work: its owner makes the threads look at IsStopping (by waking them) and
// then calls Shutdown, which waits for all of them.

#include "core/common/Error.h"
#include "kernel/win/framework/usermode/CriticalSection.h"
#include "kernel/win/vardeno/dll/SuspendedThread.h"
#include "kernel/win/vardeno/dll/ThreadPoolInterface.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Morvane::Kernel::UserMode::Threading {

class ThreadPool : public ThreadPoolInterface {
public:
    // Starts threadCount threads when status is empty. On failure the status gets code 1 with
    // "Can't create threads" or "Can't resume threads" and the Windows error attached, and the
    // pool keeps no thread. A count of 0 starts nothing and succeeds.
    ThreadPool(ThreadPoolCallback* callback, std::uint32_t threadCount, Common::Error& status,
               ThreadStarterInterface& starter = SystemThreadStarter());
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    bool IsStopping() const override;
    void Stop() override;
    std::uint32_t GetThreadCount() const { return threadCount_; }

    // Sets the stop flag, waits for every running thread and releases them all. Must not run on
    // a thread of the pool. A second call does nothing more.
    void Shutdown();

private:
    void StartRoutine();
    void ReleaseThreads();

    CriticalSection poolLock_;
    std::mutex startLock_;
    std::vector<std::unique_ptr<SuspendedThreadInterface>> createdThreads_;
    std::vector<SuspendedThreadInterface*> runningThreads_;
    std::vector<std::thread::id> startedThreadIds_;
    std::atomic<std::size_t> createdCount_{0};
    std::atomic<bool> stopping_{false};
    ThreadPoolCallback* callback_;
    std::uint32_t threadCount_;
};

}  // namespace Morvane::Kernel::UserMode::Threading
