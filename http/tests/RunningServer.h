#pragma once

#include "common/async/Executor.h"
#include "http/Server.h"

#include <future>
#include <thread>

namespace Morvane::Dravik::Http::Tests {

// A Server on 127.0.0.1 and a free port, with its executor's runner thread started by Start.
// Routes are added before Start; the destructor stops the loop and joins the runner.
class RunningServer {
public:
    explicit RunningServer(ServerLimits limits = {}) : executor_("http"), server_(executor_, "127.0.0.1", 0, limits) {}
    ~RunningServer()
    {
        server_.Stop();
        if (runner_.joinable()) {
            runner_.join();
        }
    }

    void Start()
    {
        server_.Start();
        runner_ = std::thread([this] { executor_.Run(); });
        // Stop must come after the runner has (re)started the loop, or the loop would miss it.
        std::promise<void> running;
        executor_.Post([&running] { running.set_value(); });
        running.get_future().wait();
    }

    Server& server() { return server_; }
    std::uint16_t Port() const { return server_.LocalPort(); }

private:
    Async::Executor executor_;
    Server server_;
    std::thread runner_;
};

}  // namespace Morvane::Dravik::Http::Tests
