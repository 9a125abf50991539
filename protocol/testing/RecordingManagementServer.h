/*
 * Appends a line to the given log for each call and for its own destruction, and does nothing
 * else: no thread is started and no port opened. It keeps no state between calls, so a Stop
 * without a Start is recorded like any other and the order is for the test to check.
 */
#pragma once

// Test double of the management server's ServerInterface: records "ManagementServer::Start",
// "ManagementServer::Stop", "ManagementServer::ForwardToHandler",
// "ManagementServer::SetAuthenticationRequired(true|false)" and "~ManagementServer" into a shared log.

#include "common/testing/SharedCallLog.h"
#include "protocol/server/ServerInterface.h"

#include <memory>
#include <string>
#include <mutex>
#include <thread>

namespace Morvane::Dravik::Tervalis::Protocol::Testing {

class RecordingManagementServer final : public ServerInterface {
public:
    explicit RecordingManagementServer(std::shared_ptr<Morvane::Testing::SharedCallLog> log) : log_(std::move(log)) {}
    ~RecordingManagementServer() override { Morvane::Testing::RecordCall(log_, "~ManagementServer"); }

    void Start() override { Morvane::Testing::RecordCall(log_, "ManagementServer::Start"); }
    void Stop() override { Morvane::Testing::RecordCall(log_, "ManagementServer::Stop"); }
    void ForwardToHandler() override { Morvane::Testing::RecordCall(log_, "ManagementServer::ForwardToHandler"); }
    void SetAuthenticationRequired(bool required) override
    {
        // The argument becomes part of the line, so true and false can be told apart in the log.
        Morvane::Testing::RecordCall(log_, std::string("ManagementServer::SetAuthenticationRequired(") +
                                               (required ? "true" : "false") + ")");
    }

private:
    std::shared_ptr<Morvane::Testing::SharedCallLog> log_;
};

}  // namespace Morvane::Dravik::Tervalis::Protocol::Testing
