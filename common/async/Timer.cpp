/*
 * Arms an asio steady timer so that a given function runs once in the loop of an io_context. A
 * timer made on an Executor also remembers that executor and asks it, each time it is armed,
 * whether it is stopping. Arming replaces a pending wait, and a flag lets a cancel return early
 * when nothing was armed since the last one. The destructor cancels too, so the completion
 * callback holds its own copy of what it needs.
 */
#include "common/async/Timer.h"

#include "common/async/Executor.h"
#include "common/logging/Logger.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

namespace Morvane::Dravik::Async {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::int32_t> lastTimerId{0};

// now + duration, clamped to the clock's range instead of overflowing.
Clock::time_point SaturatingExpiry(Clock::time_point now, std::chrono::nanoseconds duration)
{
    const auto since = now.time_since_epoch().count();
    const auto delta = std::chrono::duration_cast<Clock::duration>(duration).count();
    Clock::rep sum = 0;
    // A sum overflows only when both signs agree, so the sign of the duration tells which end was
    // passed: a huge positive duration gives time_point::max().
    if (__builtin_add_overflow(since, delta, &sum)) {
        return delta > 0 ? Clock::time_point::max() : Clock::time_point::min();
    }
    return Clock::time_point(Clock::duration(sum));
}

}  // namespace

struct Timer::Impl {
    explicit Impl(boost::asio::io_context& context) : timer(context), id(lastTimerId.fetch_add(1) + 1) {}

    boost::asio::steady_timer timer;
    std::int32_t id;
    // Set by arming and cleared only by a cancel that succeeded, so it stays true after the
    // handler has run.
    bool mayHavePendingWaits = false;
    // The executor whose loop the waits run in, when the timer was made on one.
    Executor* executor = nullptr;
};

Timer::Timer(boost::asio::io_context& context) : impl_(std::make_unique<Impl>(context)) {}

Timer::Timer(Executor& executor) : Timer(executor.IoContext())
{
    impl_->executor = &executor;
}

Timer::~Timer()
{
    Cancel();
}

void Timer::ExpiresFromNow(std::chrono::nanoseconds duration, std::function<void()> handler)
{
    if (impl_->executor != nullptr && impl_->executor->closed()) {
        // A wait is work for the loop; a stopped executor takes none, so periodic work that
        // arms itself again ends with it instead of keeping its runner forever.
        LOG_DEBUG << "Timer " << impl_->id << " is not armed since executor '" << impl_->executor->Name()
                  << "' is stopping";
        Cancel();
        return;
    }
    const auto expiry = SaturatingExpiry(Clock::now(), duration);
    std::size_t cancelled = 0;
    if (impl_->mayHavePendingWaits) {
        cancelled = impl_->timer.cancel();
    }
    impl_->timer.expires_at(expiry);
    if (cancelled > 0) {
        LOG_WARNING << "The expiration of timer " << impl_->id << " has changed and caused the cancellation of "
                    << cancelled << " pending asynchronous wait(s)";
    }
    impl_->mayHavePendingWaits = true;
    // The callback captures the id and the handler, not the Timer: a cancelled wait still
    // completes later through the loop, when the Timer may already be destroyed.
    impl_->timer.async_wait([id = impl_->id, handler = std::move(handler)](const boost::system::error_code& error) {
        if (error == boost::asio::error::operation_aborted) {
            LOG_DEBUG << "Timer " << id << " was cancelled (" << error.message() << ")";
            return;
        }
        if (error) {
            LOG_WARNING << "Timer " << id << " error: " << error.message();
            return;
        }
        handler();
    });
}

void Timer::Cancel()
{
    if (!impl_->mayHavePendingWaits) {
        return;
    }
    try {
        impl_->timer.cancel();
        // Reached only if cancel did not throw; after a failure the flag stays set and the next
        // Cancel tries again.
        impl_->mayHavePendingWaits = false;
    } catch (const boost::system::system_error& error) {
        LOG_ERROR << "Exception in cancelling timer operations: " << error.what();
    } catch (...) {
        LOG_ERROR << "Unknown exception when cancelling timer operations";
    }
}

std::int32_t Timer::Id() const noexcept
{
    return impl_->id;
}

}  // namespace Morvane::Dravik::Async
