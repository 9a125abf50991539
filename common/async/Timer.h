#pragma once

#include "common/async/TimerInterface.h"

#include <cstdint>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace Morvane::Dravik::Async {

class Executor;

// A steady-clock timer on the io_context of an executor. Not meant for concurrent use: arm
// and cancel it from tasks of its own executor, before that executor runs, or while stopping.
// Must be destroyed before its executor. Made on an Executor, it is not armed once that
// executor is stopping (a wait is new work, which a stopped executor refuses): periodic work
// that arms the timer again from its handler ends with the executor.
class Timer final : public TimerInterface {
public:
    explicit Timer(boost::asio::io_context& context);
    explicit Timer(Executor& executor);
    ~Timer() override;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void ExpiresFromNow(std::chrono::nanoseconds duration, std::function<void()> handler) override;
    void Cancel() override;

    // The number that names this timer in log lines; unique in the process.
    std::int32_t Id() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Morvane::Dravik::Async
