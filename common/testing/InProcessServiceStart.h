#pragma once

// Test helper: plays the part of `sc start` for a service dispatcher that runs on a thread of
// the test, so that a service can be driven in-process (controls through ControlService).
//
//   InProcessServiceStart start("TestService", [&] { return RunServiceDispatcher(entry); });
//   ASSERT_TRUE(start.WaitForState(ServiceState::Running));
//   ControlService("TestService", Control::Stop, status);
//   EXPECT_EQ(start.Join(), 0u);

#include "platform/scm/ControlEndpoint.h"
#include "platform/scm/ServiceTypes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Testing {

class InProcessServiceStart {
public:
    // Installs the service under the current machine root (its program is never run), hands
    // the dispatcher a start channel and runs runDispatcher on a thread; then answers the
    // dispatcher's hello with the service name and arguments.
    InProcessServiceStart(std::string serviceName, std::function<std::uint32_t()> runDispatcher,
                          std::vector<std::string> arguments = {});
    // Joins the dispatcher thread when the test did not.
    ~InProcessServiceStart();
    InProcessServiceStart(const InProcessServiceStart&) = delete;
    InProcessServiceStart& operator=(const InProcessServiceStart&) = delete;

    // Reads the reported statuses until one has the state; false when the dispatcher closes
    // the channel first or reports nothing for ten seconds.
    bool WaitForState(Platform::Scm::ServiceState state);
    // The last status read.
    const Platform::Scm::ServiceStatus& LastStatus() const { return last_; }

    // Waits for the dispatcher to return and gives its result.
    std::uint32_t Join();

private:
    Platform::FileDescriptor manager_;
    Platform::Scm::ServiceStatus last_;
    std::thread thread_;
    std::atomic<std::uint32_t> result_{0xFFFFFFFF};
};

}  // namespace Morvane::Testing
