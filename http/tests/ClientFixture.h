#pragma once

#include "common/async/Executor.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "http/ClientInterface.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace Morvane::Dravik::Http::Tests {

struct Outcome {
    boost::optional<Response> response;
    boost::system::error_code error;
    int calls = 0;
};

// An executor "client" run by a thread of its own, a machine root and a log capture; Exchange
// sends one request through a client and waits for its callback.
class ClientFixture : public ::testing::Test {
protected:
    ClientFixture() : runner_([this] { executor_.Run(); }) {}
    ~ClientFixture() override
    {
        executor_.Stop();
        runner_.join();
    }

    template <class Send>
    Outcome Exchange(Send&& send)
    {
        auto result = std::make_shared<std::promise<Outcome>>();
        send([result](const boost::optional<Response>& response, const boost::system::error_code& error) {
            result->set_value({response, error, 1});
        });
        return result->get_future().get();
    }

    Async::Executor& executor() { return executor_; }

    Morvane::Testing::ScopedMachineRoot root_;
    Morvane::Testing::ScopedLogCapture capture_;

private:
    Async::Executor executor_{"client"};
    std::thread runner_;
};

// The position of the first message containing the text, or -1.
inline int PositionOf(const Morvane::Testing::ScopedLogCapture& capture, std::string_view text)
{
    const auto messages = capture.Messages();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].find(text) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace Morvane::Dravik::Http::Tests
