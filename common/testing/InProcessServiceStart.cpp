/*
 * Plays the manager's end of a start channel while the dispatcher runs on a thread of the same
 * process. The constructor makes a socket pair, names one end in an environment variable, waits
 * for the dispatcher's hello and answers with a start message. WaitForState then reads statuses
 * from the same socket.
 */
#include "common/testing/InProcessServiceStart.h"

#include "platform/scm/ServiceDispatcher.h"
#include "platform/scm/ServiceManager.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

namespace Morvane::Testing {

namespace Scm = Platform::Scm;

InProcessServiceStart::InProcessServiceStart(std::string serviceName, std::function<std::uint32_t()> runDispatcher,
                                             std::vector<std::string> arguments)
{
    Scm::ServiceConfig config;
    config.imagePath = "/bin/true";
    EXPECT_EQ(Scm::CreateService(serviceName, config), 0u);
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    manager_.Reset(fds[0]);
    // The dispatcher takes the other end over and closes it.
    ::setenv(Scm::StartChannelVariable, std::to_string(fds[1]).c_str(), 1);
    // Started after setenv, so that the dispatcher finds the variable set.
    thread_ = std::thread([this, run = std::move(runDispatcher)] { result_ = run(); });

    const auto hello = Scm::ReceiveControlMessage(manager_.Get(), 10000);
    EXPECT_TRUE(hello && hello->kind == Scm::MessageKind::Hello);
    Scm::ControlMessage start;
    start.kind = Scm::MessageKind::Start;
    start.serviceName = std::move(serviceName);
    start.arguments = std::move(arguments);
    EXPECT_TRUE(Scm::SendControlMessage(manager_.Get(), start));
}

InProcessServiceStart::~InProcessServiceStart()
{
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool InProcessServiceStart::WaitForState(Scm::ServiceState state)
{
    for (;;) {
        // The ten seconds begin anew with each message, so they limit the silence and not the
        // whole wait.
        const auto message = Scm::ReceiveControlMessage(manager_.Get(), 10000);
        if (!message) {
            return false;
        }
        if (message->kind != Scm::MessageKind::Status) {
            continue;
        }
        last_ = message->status;
        if (last_.currentState == state) {
            return true;
        }
    }
}

std::uint32_t InProcessServiceStart::Join()
{
    // Can be called once: joining a thread that was already joined throws.
    thread_.join();
    return result_;
}

}  // namespace Morvane::Testing
