/*
 * Tasks pass through one queue guarded by one mutex, which is released while a task runs. Run
 * queues a task, then wakes a waiting worker or starts a new one. A worker cannot join itself, so
 * on ending it lists itself in ended_ for the next Run or Join to reap.
 */
#include "platform/device/RequestThreads.h"

#include <system_error>
#include <utility>

namespace Morvane::Platform::Device {

RequestThreads::RequestThreads(std::chrono::milliseconds idleTime) : idleTime_(idleTime) {}

RequestThreads::~RequestThreads()
{
    Join();
}

std::size_t RequestThreads::ThreadCount() const
{
    std::lock_guard lock(mutex_);
    return threads_.size() - ended_.size();
}

std::size_t RequestThreads::IdleCount() const
{
    std::lock_guard lock(mutex_);
    return waiting_ > tasks_.size() ? waiting_ - tasks_.size() : 0;
}

bool RequestThreads::Run(std::function<void()> task)
{
    std::unique_lock lock(mutex_);
    ReapEnded(lock);
    tasks_.push_back(std::move(task));
    // Each task queued is taken by a thread that waits, or by one that has just finished its own.
    if (tasks_.size() <= waiting_) {
        // waiting_ still counts threads notified but not yet awake: with two waiting and one task
        // queued, a second task fits, a third starts a thread.
        work_.notify_one();
        return true;
    }
    try {
        // The new thread blocks on mutex_ until Run releases it, so *self is assigned before Work
        // can list it as ended.
        const auto self = threads_.emplace(threads_.end());
        try {
            *self = std::thread([this, self] { Work(self); });
        } catch (...) {
            threads_.erase(self);
            throw;
        }
    } catch (const std::system_error&) {
        tasks_.pop_back();
        return false;
    }
    return true;
}

void RequestThreads::Work(std::list<std::thread>::iterator self)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!tasks_.empty()) {
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // what the task holds goes before the thread waits again
            lock.lock();
            continue;
        }
        // Reached only with an empty queue, so Join drops no queued task.
        if (joining_) {
            break;
        }
        ++waiting_;
        const bool woken = work_.wait_for(lock, idleTime_, [this] { return !tasks_.empty() || joining_; });
        --waiting_;
        if (!woken) {
            break;  // idle for the idle time
        }
    }
    ended_.push_back(self);
    threadEnded_.notify_all();
}

void RequestThreads::ReapEnded(std::unique_lock<std::mutex>&)
{
    // A listed thread has already released the mutex for the last time, so joining it under the
    // lock cannot deadlock.
    for (const auto& thread : ended_) {
        thread->join();
        threads_.erase(thread);
    }
    ended_.clear();
}

void RequestThreads::Join()
{
    std::unique_lock lock(mutex_);
    joining_ = true;
    work_.notify_all();
    threadEnded_.wait(lock, [this] { return ended_.size() == threads_.size(); });
    ReapEnded(lock);
    joining_ = false;
}

}  // namespace Morvane::Platform::Device
