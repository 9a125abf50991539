#include "common/async/Executor.h"

#include "common/logging/Logger.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/concurrent_queues/queue_op_status.hpp>

#include <atomic>
#include <cassert>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

namespace Morvane::Dravik::Async {

namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

}  // namespace

struct Executor::Impl {
    explicit Impl(std::string executorName) : name(std::move(executorName)) {}

    // Destroyed in reverse order: the guard first, then the loop with its queued tasks, then the name.
    std::string name;
    boost::asio::io_context context;
    std::optional<WorkGuard> workGuard;
    std::atomic<bool> stopping{false};
    // Guards the guard and the runner's place.
    std::shared_mutex lock;
    // A thread is inside Run.
    bool running = false;

    // Posted tasks wait here; one drain operation in the loop runs them in batches, which
    // spares an allocation per task. While tasks wait, a drain operation is queued or running,
    // so the loop counts them as outstanding work.
    std::mutex queueLock;
    std::deque<std::function<void()>> queued;
    bool drainScheduled = false;
    // The batch being run; touched only by the runner (checked in debug builds).
    std::deque<std::function<void()>> batch;
    // The thread inside Run, for that check.
    std::atomic<std::thread::id> runner{};

    void Enqueue(std::function<void()>&& task)
    {
        bool schedule = false;
        {
            std::lock_guard guard(queueLock);
            queued.push_back(std::move(task));
            schedule = !std::exchange(drainScheduled, true);
        }
        if (schedule) {
            ScheduleDrain();
        }
    }

    void ScheduleDrain()
    {
        boost::asio::post(context, [this] { Drain(); });
    }

    // Runs the tasks queued so far, then lets timers have their turn before the next batch.
    void Drain()
    {
        assert(runner.load(std::memory_order_relaxed) == std::this_thread::get_id());
        {
            std::lock_guard guard(queueLock);
            if (batch.empty()) {
                batch.swap(queued);
            } else {
                std::move(queued.begin(), queued.end(), std::back_inserter(batch));
                queued.clear();
            }
        }
        while (!batch.empty()) {
            auto task = std::move(batch.front());
            batch.pop_front();
            try {
                task();
            } catch (...) {
                // The rest of the batch runs after the failure has been reported.
                ScheduleDrain();
                throw;
            }
        }
        {
            std::lock_guard guard(queueLock);
            if (queued.empty()) {
                drainScheduled = false;
                return;
            }
        }
        ScheduleDrain();
    }

    // Runs the loop until it runs out of work. A task that throws is reported and the loop
    // goes on with the next task.
    void RunLoop()
    {
        const boost::system::error_code result;
        for (;;) {
            try {
                context.run();
                break;
            } catch (const std::exception& error) {
                DRAVIK_LOG_SEV(Logging::ToSeverityLevel(3))
                    << "Exception while processing task in executor '" << name << "'" << ": " << error.what();
            } catch (...) {
                DRAVIK_LOG_SEV(Logging::ToSeverityLevel(3))
                    << "Unknown exception while processing task in executor '" << name << "'";
            }
            LogExit(result);
        }
        LogExit(result);
    }

    void LogExit(const boost::system::error_code& result) const
    {
        DRAVIK_LOG_SEV(Logging::ToSeverityLevel(1)) << "Executor '" << name << "' has exited with error code = "
                                                    << result.category().name() << ':' << result.value();
    }
};

Executor::Executor(std::string name) : impl_(std::make_unique<Impl>(std::move(name))) {}

Executor::~Executor()
{
    std::unique_lock lock(impl_->lock);
    impl_->workGuard.reset();
}

bool Executor::Post(std::function<void()>&& task)
{
    if (impl_->stopping.load(std::memory_order_acquire)) {
        LOG_WARNING << "Not posting task to executor '" << impl_->name << "' since it's stopping";
        return false;
    }
    impl_->Enqueue(std::move(task));
    return true;
}

void Executor::Run()
{
    LOG_INFO << "Executor '" << impl_->name << "' has started";
    {
        std::unique_lock lock(impl_->lock);
        if (impl_->running) {
            // Another thread is this executor's runner.
            return;
        }
        impl_->running = true;
        // Stopped already: no guard, so the loop returns once what was queued has run.
        if (!impl_->stopping.load(std::memory_order_acquire)) {
            impl_->workGuard.emplace(impl_->context.get_executor());
        }
        impl_->runner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    impl_->context.restart();
    impl_->RunLoop();
    {
        std::unique_lock lock(impl_->lock);
        impl_->runner.store(std::thread::id(), std::memory_order_relaxed);
        impl_->running = false;
    }
    LOG_INFO << "Executor '" << impl_->name << "' has stopped";
}

void Executor::Stop()
{
    if (impl_->stopping.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    LOG_INFO << "Executor '" << impl_->name << "' is stopping";
    std::unique_lock lock(impl_->lock);
    impl_->workGuard.reset();
}

void Executor::close()
{
    Stop();
}

bool Executor::closed()
{
    return impl_->stopping.load(std::memory_order_acquire);
}

void Executor::submit(work&& closure)
{
    std::function<void()> task(std::move(closure));
    if (!Post(std::move(task))) {
        throw boost::sync_queue_is_closed();
    }
}

bool Executor::try_executing_one()
{
    return false;
}

const std::string& Executor::Name() const noexcept
{
    return impl_->name;
}

boost::asio::io_context& Executor::IoContext() noexcept
{
    return impl_->context;
}

}  // namespace Morvane::Dravik::Async
