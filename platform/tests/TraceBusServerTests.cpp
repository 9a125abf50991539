/*
 * Runs a TraceBusServer on its endpoint and talks to it as a peer would, one JSON message per send
 * and one 32-bit status per answer. The fixture starts the server, then a session with one
 * provider enabled, so a well-formed event travels from the socket through the bus to a consumer.
 * Refusals are checked at both ends: in the status the peer receives and in the lines the server
 * logs. The last test forks a child of another user, which must get no answer.
 */
#include "TraceTestSupport.h"

#include "platform/device/ControlEndpoint.h"
#include "platform/trace/TraceBus.h"
#include "platform/trace/TraceBusServer.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sys/socket.h>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Morvane::Platform::Trace {
namespace {

const TraceGuid kProvider = *ParseTraceGuid("1C95126E-7EEA-49A9-A3FE-A378B03DDB4D");

class TraceBusServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The bus keeps its state for the whole process, so sessions left by another test are
        // cleared before this one starts its own.
        ResetTraceBus();
        ASSERT_EQ(server_.Start(), 0u);
        auto properties = Testing::SessionProperties();
        ASSERT_EQ(StartTrace(&session_, u"Tervalis", &properties), 0u);
        // Level 0 and zero keyword masks filter nothing out, so events of kProvider reach the
        // session whatever their level.
        ASSERT_EQ(EnableTraceEx2(session_, &kProvider, kProviderControlEnable, 0, 0, 0, 0, nullptr), 0u);
    }
    void TearDown() override
    {
        // The server stops before the bus is reset, so it takes no more messages from peers while
        // the sessions are being removed.
        server_.Stop();
        ResetTraceBus();
    }

    // Sends one message and answers the bus's status.
    static std::uint32_t Send(int socket, const std::string& message)
    {
        // Starts as a value that is not success, so a failed recv can't be taken for the answer 0.
        std::uint32_t answer = ~0u;
        EXPECT_EQ(::send(socket, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
        EXPECT_EQ(::recv(socket, &answer, sizeof(answer), 0), static_cast<ssize_t>(sizeof(answer)));
        return answer;
    }

    std::vector<std::string> Logged()
    {
        // The server's callback appends under the same mutex; the caller gets a copy it can read
        // without the lock.
        std::lock_guard lock(mutex_);
        return logged_;
    }

    // Declaration order matters: the members down to logged_ are built before server_ and
    // destroyed after it, so the root, the mutex and the log outlive the server and its callback.
    Morvane::Testing::ScopedMachineRoot root_;
    std::mutex mutex_;
    std::vector<std::string> logged_;
    TraceBusServer server_{[this](std::string_view line) {
        std::lock_guard lock(mutex_);
        logged_.emplace_back(line);
    }};
    TraceHandle session_ = 0;
};

TEST_F(TraceBusServerTest, PublishesWellFormedMessagesAndRefusesMalformedOnesWholeAndThoseNoSessionTakes)
{
    struct stat status {};
    ASSERT_EQ(::stat(Device::EndpointPath(kTraceBusEndpoint).c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions: the owner alone may connect.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    Testing::RecordingConsumer consumer(u"Tervalis");
    consumer.StartProcessing();
    std::uint32_t code = 0;
    const int socket = Device::ConnectEndpoint(kTraceBusEndpoint, code);
    ASSERT_GE(socket, 0) << code;
    // Type 6 holds 16 bits, so 99999 is above its limit of 65535. Property "a" before it is valid,
    // yet the whole event is refused.
    EXPECT_EQ(Send(socket, R"({"provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D","event":1,"properties":[)"
                           R"({"name":"a","in":6,"value":1},{"name":"b","in":6,"value":99999}]})"),
              kTraceInvalidParameter);
    EXPECT_EQ(Send(socket, R"({"provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D","event":2,"pid":7})"), 0u);
    // A provider the session did not enable: well formed, but it reaches nobody.
    EXPECT_EQ(Send(socket, R"({"provider":"7DD42A49-5329-4832-8DFD-43D979153A88","event":10,"pid":7})"),
              kTraceInstanceNotFound);
    ::close(socket);
    // Had the refused event 1 been published, it would have arrived first; event 2 alone shows
    // that it was not.
    const auto events = consumer.WaitFor(1);
    ASSERT_EQ(events.size(), 1u) << "nothing of the refused message was published";
    EXPECT_EQ(events[0].header.EventDescriptor.Id, 2);
    EXPECT_EQ(events[0].header.ProcessId, 7u);
    EXPECT_EQ(Logged(), (std::vector<std::string>{
                            "Trace bus: refused an event from a peer: \"value\" is out of range",
                            "Trace bus: no running session takes event 10 of provider 7DD42A49-5329-4832-8DFD-43D979153A88"}));
}

TEST_F(TraceBusServerTest, RefusesAPeerOfAnotherUser)
{
    if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
    // Open the way to the endpoint so that the peer check itself is what refuses the peer.
    const std::string path = Device::EndpointPath(kTraceBusEndpoint).string();
    // The directory needs the search bit and the socket the write bit for others, or user 65534
    // would fail at connect and the child would exit with 12.
    ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Group before user, as setgid is no longer permitted once root is given up.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        // ConnectEndpoint would refuse a server of another user itself; connect by hand.
        const int socket = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The extra byte copies the terminating null of the path.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            ::_exit(12);
        const std::string message = R"({"provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D","event":3})";
        std::uint32_t answer = 0;
        // The child succeeds when it gets no complete answer, whether send already fails or recv
        // finds the connection closed.
        if (::send(socket, message.data(), message.size(), MSG_NOSIGNAL) > 0 &&
            ::recv(socket, &answer, sizeof(answer), 0) == static_cast<ssize_t>(sizeof(answer)))
            ::_exit(11);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no identity change, 11: answered, 12: no connection";
    ASSERT_EQ(Logged().size(), 1u);
    EXPECT_EQ(Logged()[0], "Trace bus: refused a peer of user 65534");
}

}  // namespace
}  // namespace Morvane::Platform::Trace
