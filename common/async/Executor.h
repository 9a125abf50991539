#pragma once

#include "common/async/ExecutorInterface.h"

#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace Morvane::Dravik::Async {

// An executor over one asio io_context. It owns no thread: a thread becomes its runner by
// calling Run, and a second thread that calls Run while there is a runner returns at once. A task
// that throws is logged and the runner goes on with the next task. Post and Stop may be called
// from any thread; debug builds check that the tasks run on the runner only.
class Executor final : public ExecutorInterface {
public:
    explicit Executor(std::string name);
    // Must not run while a thread is inside Run or while timers made on this executor exist.
    // Tasks still queued are destroyed without being run.
    ~Executor() override;

    bool Post(std::function<void()>&& task) override;
    void Run() override;
    void Stop() override;

    // boost::executors::executor
    void close() override;
    bool closed() override;
    // Throws boost::sync_queue_is_closed when the executor refuses the work.
    void submit(work&& closure) override;
    bool try_executing_one() override;

    const std::string& Name() const noexcept;

    // The completion loop, for timers whose handlers must run on this executor's thread.
    boost::asio::io_context& IoContext() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Morvane::Dravik::Async
