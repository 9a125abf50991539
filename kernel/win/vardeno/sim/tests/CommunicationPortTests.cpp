/*
 * Opens the simulated driver's port and connects to it from the same process, so the test thread
 * plays the client while port_ plays the driver. The fixture's handlers note the key of each
 * connection that comes and goes, and the tests compare those notes with what the port itself
 * reports. Covered are who is admitted, the sizes a notification carries, and how waiting
 * notifications end when the client or the port closes first.
 */
#include "common/testing/ScopedMachineRoot.h"
#include "contracts/vardeno/ConnectionContext.h"
#include "kernel/win/vardeno/sim/CommunicationPort.h"
#include "platform/errors/Win32Error.h"
#include "platform/filter_port/CommunicationPort.h"
#include "platform/filter_port/PortRecords.h"
#include "platform/filter_port/PortStatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <unistd.h>

namespace Morvane::Platform::DriverSim {
namespace {

namespace Api = Morvane::Kernel::Vardeno::Driver::Api;
namespace Dll = Morvane::Kernel::Vardeno::Dll;
using namespace std::chrono_literals;

// Lays the context out as the raw bytes a client passes when connecting. The default magic is the
// accepted one; a test passes another to be refused.
std::vector<std::byte> Context(std::uint64_t processId, std::uint64_t connectionId,
                               std::uint32_t magic = Dll::kConnectionContextMagic)
{
    Dll::ConnectionContext context;
    context.ProcessId.Set(processId);
    context.ConnectionId.Set(connectionId);
    context.Magic.Set(magic);
    std::vector<std::byte> bytes(sizeof(context));
    std::memcpy(bytes.data(), &context, sizeof(context));
    return bytes;
}

class CommunicationPortTest : public ::testing::Test {
protected:
    // The handlers are set before Open, so no connection can be admitted unnoticed. When Open
    // fails, the ASSERT keeps the test body from running.
    void SetUp() override
    {
        port_.SetConnectionHandlers(
            [this](const PortConnection& c) {
                std::lock_guard guard(lock_);
                connected_.push_back(c.key);
            },
            [this](const PortConnection& c) {
                std::lock_guard guard(lock_);
                disconnected_.push_back(c.key);
            });
        ASSERT_EQ(port_.Open(), 0u);
    }

    std::uint32_t Connect(std::span<const std::byte> context, std::unique_ptr<FilterPort::CommunicationPortInterface>& client)
    {
        return FilterPort::ConnectCommunicationPort(kCommunicationPortName, context, client);
    }

    // Members are destroyed in reverse order: port_ goes first, while the lists and the lock its
    // handlers use still exist, and root_ goes last. Anything the handlers touch has to be
    // declared above port_.
    Testing::ScopedMachineRoot root_;
    std::mutex lock_;
    std::vector<ConnectionKey> connected_;
    std::vector<ConnectionKey> disconnected_;
    CommunicationPort port_;
};

TEST_F(CommunicationPortTest, OnlyAContextNamingTheConnectingProcessIsAdmittedOnce)
{
    const auto self = static_cast<std::uint64_t>(::getpid());
    struct Case {
        const char* what;
        std::vector<std::byte> context;
        std::uint32_t status;
    };
    // A valid context with one byte too many. It repeats connection 7, yet the expected status is
    // InvalidParameter and not AlreadyExists, so the size has to be judged before the duplicate.
    std::vector<std::byte> longer = Context(self, 7);
    longer.push_back(std::byte{0});
    const Case cases[] = {
        {"admitted", Context(self, 7), 0},
        {"the same connection again", Context(self, 7), FilterPort::PortStatusFromWin32(Error::AlreadyExists)},
        {"another process's id", Context(self + 1, 8), FilterPort::PortStatusFromWin32(Error::AccessDenied)},
        {"a wrong magic", Context(self, 9, 0x5664436E), FilterPort::PortStatusFromWin32(Error::InvalidParameter)},
        {"a longer context", longer, FilterPort::PortStatusFromWin32(Error::InvalidParameter)},
    };
    // Keeps the admitted client open through the loop. If it were released after the first case,
    // connection 7 would no longer be a duplicate in the second, and the port would not list it at
    // the end.
    std::vector<std::unique_ptr<FilterPort::CommunicationPortInterface>> clients;
    for (const Case& c : cases) {
        std::unique_ptr<FilterPort::CommunicationPortInterface> client;
        EXPECT_EQ(Connect(c.context, client), c.status) << c.what;
        clients.push_back(std::move(client));
    }
    {
        std::lock_guard guard(lock_);
        EXPECT_EQ(connected_, (std::vector<ConnectionKey>{{self, 7}}));
    }
    ASSERT_EQ(port_.Connections().size(), 1u);
    EXPECT_EQ(port_.Connections()[0].peerPid, ::getpid());
}

TEST_F(CommunicationPortTest, NotificationsGoOutWithTheReplySpaceOfTheirKindAndFailWhenTheClientLeaves)
{
    std::unique_ptr<FilterPort::CommunicationPortInterface> client;
    ASSERT_EQ(Connect(Context(::getpid(), 1), client), 0u);
    const ConnectionKey key = LocalConnection(1);

    Api::FileAccessNotification access;
    access.desiredAccess = 0x80;
    // SendAsync returns before there is an answer, which lets this same thread go on to read the
    // message as the client.
    PendingNotification pending = port_.SendAsync(key, access);
    std::vector<std::byte> buffer(FilterPort::kMaxMessageSize);
    std::uint32_t received = 0;
    ASSERT_EQ(client->GetMessage(buffer, received), 0u);
    FilterPort::MessageHeader header;
    std::memcpy(&header, buffer.data(), sizeof(header));
    // replyLength is the room for the answer, not the size of the message: 16 + 12 + 12 is 40
    // bytes, while the message arrives as 16 + 12 + 66576, that is 66604 bytes.
    EXPECT_EQ(header.replyLength, 16u + 12u + 12u);
    EXPECT_EQ(header.messageId, pending.MessageId());
    EXPECT_EQ(received, 16u + 12u + 66576u);

    client->Shutdown();
    const NotificationResult result = pending.Wait();
    EXPECT_EQ(result.outcome, NotificationOutcome::PortClosed);
    // Without an answer the driver allows what was asked.
    EXPECT_EQ(result.answer, (DriverReply{0, 0x80, 1, 0}));
    // The driver's side may notice the departure on another thread, so the test waits for it
    // before it reads disconnected_. The 60 s are an upper bound, not a delay.
    EXPECT_TRUE(port_.WaitForDisconnect(key, 60s));
    {
        std::lock_guard guard(lock_);
        EXPECT_EQ(disconnected_, (std::vector<ConnectionKey>{key}));
    }
    // A notification begun after the departure ends as NotConnected; the one caught waiting above
    // ended as PortClosed.
    EXPECT_EQ(port_.Send(key, access).outcome, NotificationOutcome::NotConnected);
}

TEST_F(CommunicationPortTest, ClosingThePortFailsTheWaitingNotifications)
{
    std::unique_ptr<FilterPort::CommunicationPortInterface> client;
    ASSERT_EQ(Connect(Context(::getpid(), 2), client), 0u);
    PendingNotification pending = port_.SendAsync(LocalConnection(2), Api::ProcessDeleteNotification{5});
    // Sent with 0 as its first option, this one waits for no answer. Closing the port therefore
    // cannot fail it, and its outcome stays Sent while the one before it becomes PortClosed.
    PendingNotification unanswered = port_.SendAsync(LocalConnection(2), Api::ProcessDeleteNotification{6},
                                                     SendOptions{0u, std::nullopt});
    port_.Close();
    EXPECT_EQ(pending.Wait().outcome, NotificationOutcome::PortClosed);
    EXPECT_EQ(unanswered.Wait().outcome, NotificationOutcome::Sent);
    EXPECT_TRUE(port_.Connections().empty());
}

}  // namespace
}  // namespace Morvane::Platform::DriverSim
