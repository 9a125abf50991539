#include "protocol/server/PacedTaskQueue.h"

#include "common/logging/Logger.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace Morvane::Dravik::Tervalis::Http {
namespace {

// How often a waiting task is asked whether it is still wanted.
constexpr std::chrono::milliseconds AbandonedTaskPoll{100};

void RunLogged(const std::function<void()>& task)
{
    try {
        task();
    } catch (const std::exception& error) {
        LOG_ERROR << "Exception while handling HTTP request: " << error.what();
    } catch (...) {
        LOG_ERROR << "Unknown exception while handling HTTP request";
    }
}

}  // namespace

PacedTaskQueue::PacedTaskQueue(std::function<std::chrono::nanoseconds()> nextWait)
    : nextWait_(std::move(nextWait)), thread_([this] { Work(); })
{
}

PacedTaskQueue::~PacedTaskQueue()
{
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    tasks_.clear();
}

void PacedTaskQueue::Run(std::function<void()> task, std::function<bool()> abandoned)
{
    {
        std::lock_guard guard(lock_);
        if (running_ || !tasks_.empty() || nextWait_() > std::chrono::nanoseconds::zero()) {
            tasks_.push_back({std::move(task), std::move(abandoned)});
            changed_.notify_all();
            return;
        }
        running_ = true;
    }
    RunLogged(task);
    std::lock_guard guard(lock_);
    running_ = false;
    changed_.notify_all();
}

std::size_t PacedTaskQueue::Waiting() const
{
    std::lock_guard guard(lock_);
    return tasks_.size();
}

void PacedTaskQueue::DropAbandoned(std::size_t from)
{
    if (from >= tasks_.size()) {
        return;
    }
    // Destroyed under the lock: a task holds only what it captured.
    const auto gone = std::remove_if(tasks_.begin() + static_cast<std::ptrdiff_t>(from), tasks_.end(),
                                     [](const Task& task) { return task.abandoned && task.abandoned(); });
    tasks_.erase(gone, tasks_.end());
}

void PacedTaskQueue::Work()
{
    std::unique_lock guard(lock_);
    while (true) {
        changed_.wait(guard, [this] { return stopping_ || (!tasks_.empty() && !running_); });
        if (stopping_) {
            return;
        }
        DropAbandoned();
        if (tasks_.empty()) {
            continue;
        }
        running_ = true;
        // The wait is taken when the task is next, after the outcome of the one before counted.
        // A task abandoned during its wait leaves at once, and the next one takes its own wait.
        const auto deadline = std::chrono::steady_clock::now() + nextWait_();
        bool abandoned = false;
        while (!abandoned && std::chrono::steady_clock::now() < deadline) {
            const auto wake = std::min(deadline, std::chrono::steady_clock::now() + AbandonedTaskPoll);
            if (changed_.wait_until(guard, wake, [this] { return stopping_; })) {
                return;
            }
            abandoned = tasks_.front().abandoned && tasks_.front().abandoned();
            // Those behind it whose clients have gone leave too, with what they hold.
            DropAbandoned(1);
        }
        if (abandoned) {
            tasks_.pop_front();
            running_ = false;
            continue;
        }
        std::function<void()> task = std::move(tasks_.front().run);
        tasks_.pop_front();
        guard.unlock();
        RunLogged(task);
        task = nullptr;
        guard.lock();
        running_ = false;
    }
}

}  // namespace Morvane::Dravik::Tervalis::Http
