/*
 * Creates a fixed number of suspended threads, resumes them in turn and holds each in StartRoutine
 * until all have registered, then lets it enter the callback. A failed resume in the constructor
 * and Shutdown, which the destructor calls too, both set stopping_ and end in ReleaseThreads,
 * which joins the resumed threads before destroying them. The lock poolLock_ covers building and
 * tearing down, startLock_ only the list of started ids.
 */
#include "kernel/win/vardeno/dll/ThreadPool.h"

namespace Morvane::Kernel::UserMode::Threading {

ThreadPool::ThreadPool(ThreadPoolCallback* callback, std::uint32_t threadCount, Common::Error& status,
                       ThreadStarterInterface& starter)
    : callback_(callback), threadCount_(threadCount)
{
    CriticalSectionLock lock(poolLock_);
    if (!status.IsEmpty()) {
        return;
    }
    createdThreads_.reserve(threadCount);
    for (std::uint32_t i = 0; i < threadCount; ++i) {
        std::uint32_t error = 0;
        auto thread = starter.CreateSuspended([this] { StartRoutine(); }, error);
        if (!thread) {
            // The threads made so far were never resumed: releasing them ends them unrun.
            createdThreads_.clear();
            status = Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure, "Can't create threads")
                         .AddWindowsError(error);
            return;
        }
        createdThreads_.push_back(std::move(thread));
    }
    // Must be set before the first resume: against the initial 0 a thread would pass the barrier
    // alone, since 1 >= 0.
    createdCount_ = createdThreads_.size();

    for (auto& thread : createdThreads_) {
        std::uint32_t error = 0;
        if (!thread->Resume(error)) {
            // The resumed threads are held at the start barrier; the stop flag lets them end
            // there without running the callback.
            stopping_ = true;
            ReleaseThreads();
            status = Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure, "Can't resume threads")
                         .AddWindowsError(error);
            return;
        }
        runningThreads_.push_back(thread.get());
    }
}

ThreadPool::~ThreadPool()
{
    Shutdown();
}

bool ThreadPool::IsStopping() const
{
    return stopping_.load();
}

void ThreadPool::Stop()
{
    stopping_ = true;
}

void ThreadPool::Shutdown()
{
    CriticalSectionLock lock(poolLock_);
    stopping_ = true;
    ReleaseThreads();
}

void ThreadPool::ReleaseThreads()
{
    // Callers hold poolLock_ and have set stopping_; without the flag, a join could wait forever
    // on a thread still at the barrier.
    for (SuspendedThreadInterface* thread : runningThreads_) {
        thread->Join();
    }
    runningThreads_.clear();
    {
        std::lock_guard startLock(startLock_);
        startedThreadIds_.clear();
    }
    createdThreads_.clear();
}

void ThreadPool::StartRoutine()
{
    {
        // Not poolLock_: the thread joining this one holds that, and both would wait forever.
        std::lock_guard lock(startLock_);
        startedThreadIds_.push_back(std::this_thread::get_id());
    }
    // Start barrier: wait, yielding, until every created thread has begun to run.
    while (!stopping_) {
        std::size_t started = 0;
        {
            std::lock_guard lock(startLock_);
            started = startedThreadIds_.size();
        }
        if (started >= createdCount_) {
            break;
        }
        std::this_thread::yield();
    }
    // A stop that arrives during the wait, or just after the last thread registered, skips the
    // callback.
    if (stopping_) {
        return;
    }
    callback_->ThreadPoolRoutine(this);
}

}  // namespace Morvane::Kernel::UserMode::Threading
