/*
 * Runs a port owner and its client in one process, joined by a Unix socket in the run folder, and
 * checks connecting, messages, replies and every way a wait can end. The fixture creates the
 * server and notes each connect and disconnect under a lock. A typical test connects, looks up its
 * client id, sends through the server, plays the client with Receive and Reply, then waits on the
 * pending reply. The last tests use no port and look up drive letters for volume device names.
 */
#include "common/testing/ScopedMachineRoot.h"
#include "platform/device/RunFolder.h"
#include "platform/errors/Win32Error.h"
#include "platform/filter_port/CommunicationPort.h"
#include "platform/filter_port/DosName.h"
#include "platform/filter_port/PortRecords.h"
#include "platform/filter_port/PortServer.h"
#include "platform/filter_port/PortStatus.h"
#include "platform/fs/VolumeTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Morvane::Platform::FilterPort {
namespace {

using namespace std::chrono_literals;

constexpr wchar_t kPortName[] = L"\\TestPort1";
// An upper limit for waits that should end much sooner; it is only used up when something fails.
constexpr auto kLongWait = 60s;

std::vector<std::byte> BytesOf(std::string_view text)
{
    const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    return {bytes.begin(), bytes.end()};
}

std::string TextOf(std::span<const std::byte> bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct ReceivedMessage {
    MessageHeader header;
    std::string body;
};

// Plays the client's side for one message, waiting until it comes. The buffer fits the largest
// message, so size is never the reason for a failure. The received count covers header and body,
// hence the subtraction for the body's length. The header is copied out because a byte buffer need
// not be aligned for it.
ReceivedMessage Receive(CommunicationPortInterface& port)
{
    std::vector<std::byte> buffer(kMaxMessageSize);
    std::uint32_t received = 0;
    EXPECT_EQ(port.GetMessage(buffer, received), kPortOk);
    ReceivedMessage message;
    EXPECT_GE(received, kMessageHeaderSize);
    std::memcpy(&message.header, buffer.data(), sizeof(message.header));
    message.body = TextOf(std::span(buffer.data() + kMessageHeaderSize, received - kMessageHeaderSize));
    return message;
}

// Sends a header followed directly by the data. The message id must be the one taken from the
// received header, since the owner matches replies by it and not by their order.
void Reply(CommunicationPortInterface& port, std::uint64_t messageId, std::uint32_t status, std::string_view data)
{
    std::vector<std::byte> reply(kReplyHeaderSize);
    ReplyHeader header;
    header.status = status;
    header.messageId = messageId;
    std::memcpy(reply.data(), &header, sizeof(header));
    const auto bytes = BytesOf(data);
    reply.insert(reply.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(port.ReplyMessage(reply), kPortOk);
}

class FilterPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PortServer::Handlers handlers;
        // The returned number decides the connection: Success accepts it, and another value
        // reaches the client as its port status. The peer is recorded before that, so a refused
        // client still leaves its id in peers_.
        handlers.onConnect = [this](const PortPeer& peer) {
            std::lock_guard lock(lock_);
            peers_.push_back(peer);
            return refusal_;
        };
        handlers.onDisconnect = [this](std::uint64_t clientId) {
            std::lock_guard lock(lock_);
            disconnected_.push_back(clientId);
        };
        ASSERT_EQ(PortServer::Create(kPortName, handlers, {}, server_), Error::Success);
    }

    // Tests ask for LastClientId right after this returns, so they rely on onConnect having run by
    // the time the client's connect call is done.
    std::unique_ptr<CommunicationPortInterface> Connect(std::string_view context = "context")
    {
        std::unique_ptr<CommunicationPortInterface> port;
        EXPECT_EQ(ConnectCommunicationPort(kPortName, BytesOf(context), port), kPortOk);
        return port;
    }

    std::uint64_t LastClientId()
    {
        std::lock_guard lock(lock_);
        return peers_.empty() ? 0 : peers_.back().clientId;
    }

    Testing::ScopedMachineRoot root_;
    std::mutex lock_;
    std::vector<PortPeer> peers_;
    std::vector<std::uint64_t> disconnected_;
    std::uint32_t refusal_ = Error::Success;
    // Declared last so that it is destroyed first: its handlers use lock_, peers_ and
    // disconnected_, which must still exist while it shuts down.
    std::unique_ptr<PortServer> server_;
};

TEST_F(FilterPortTest, ConnectHandsTheContextAndPeerToTheOwner)
{
    auto port = Connect("VdCm-context");
    std::lock_guard lock(lock_);
    ASSERT_EQ(peers_.size(), 1u);
    EXPECT_EQ(TextOf(peers_[0].context), "VdCm-context");
    // Client and owner are the same process here, so the peer's ids must equal our own.
    EXPECT_EQ(peers_[0].pid, ::getpid());
    EXPECT_EQ(peers_[0].uid, ::geteuid());
    EXPECT_EQ(std::filesystem::status(Device::RunFolder() / "TestPort1").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(FilterPortTest, ConnectFailures)
{
    std::unique_ptr<CommunicationPortInterface> port;
    // A port name is a backslash followed by one plain file name. A name without the backslash, a
    // parent folder and a name with a slash are refused as invalid, while a well-formed name
    // without a socket is simply not found.
    EXPECT_EQ(ConnectCommunicationPort(L"\\NoSuchPort", {}, port), PortStatusFromWin32(Error::FileNotFound));
    EXPECT_EQ(ConnectCommunicationPort(L"TestPort1", {}, port), PortStatusFromWin32(Error::InvalidName));
    EXPECT_EQ(ConnectCommunicationPort(L"\\..", {}, port), PortStatusFromWin32(Error::InvalidName));
    EXPECT_EQ(ConnectCommunicationPort(L"\\a/b", {}, port), PortStatusFromWin32(Error::InvalidName));
    const std::vector<std::byte> tooLarge(kMaxContextSize + 1);
    EXPECT_EQ(ConnectCommunicationPort(kPortName, tooLarge, port), PortStatusFromWin32(Error::InvalidParameter));

    refusal_ = Error::InvalidParameter;
    EXPECT_EQ(ConnectCommunicationPort(kPortName, {}, port), PortStatusFromWin32(Error::InvalidParameter));
    EXPECT_EQ(port, nullptr);
    // The refused client's id was recorded, but the server must not count it as connected, so
    // sending to it fails at once.
    EXPECT_EQ(server_->SendMessage(LastClientId(), BytesOf("x"), 0).Wait(0s).outcome, ReplyOutcome::NotConnected);
}

TEST_F(FilterPortTest, AFolderOthersCanWriteIsNotTrusted)
{
    // Adding the bit keeps the folder's other permissions, so group write is the only change. The
    // server already runs, which shows that the client checks the folder itself on connecting;
    // creating another port is refused for the same reason.
    std::filesystem::permissions(Device::RunFolder(), std::filesystem::perms::group_write,
                                 std::filesystem::perm_options::add);
    std::unique_ptr<CommunicationPortInterface> port;
    EXPECT_EQ(ConnectCommunicationPort(kPortName, {}, port), PortStatusFromWin32(Error::AccessDenied));
    std::unique_ptr<PortServer> other;
    EXPECT_EQ(PortServer::Create(L"\\TestPort2", {}, {}, other), Error::AccessDenied);
}

TEST_F(FilterPortTest, APlantedFileInPlaceOfTheSocketIsNotTrusted)
{
    std::ofstream(Device::RunFolder() / "Planted") << "x";
    std::unique_ptr<CommunicationPortInterface> port;
    EXPECT_EQ(ConnectCommunicationPort(L"\\Planted", {}, port), PortStatusFromWin32(Error::AccessDenied));
    std::unique_ptr<PortServer> other;
    // An ordinary file is left in place and reported, unlike a socket file left by a dead owner,
    // which the next test expects to be replaced.
    EXPECT_EQ(PortServer::Create(L"\\Planted", {}, {}, other), Error::FileExists);
}

TEST_F(FilterPortTest, ALivePortIsNotTakenOverButAStaleOneIs)
{
    std::unique_ptr<PortServer> second;
    EXPECT_EQ(PortServer::Create(kPortName, {}, {}, second), Error::AlreadyExists);

    // An orderly end removes the socket file, so the stale one has to be made by hand below:
    // binding creates the file, and closing the descriptor does not remove it.
    server_.reset();
    EXPECT_FALSE(std::filesystem::exists(Device::RunFolder() / "TestPort1"));
    // A socket file whose owner died without removing it.
    const int dead = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (Device::RunFolder() / "TestPort1").string();
    // Strictly less leaves room for the terminating zero that the copy below includes.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(dead, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(dead);
    EXPECT_EQ(PortServer::Create(kPortName, {}, {}, second), Error::Success);
    auto port = Connect();
    EXPECT_NE(port, nullptr);
}

TEST_F(FilterPortTest, RepliesAreMatchedByMessageId)
{
    auto port = Connect();
    const std::uint64_t client = LastClientId();
    // The last argument is the reply space announced to the client; 16 + 5 must arrive as a
    // replyLength of 21.
    PendingReply first = server_->SendMessage(client, BytesOf("first"), 16 + 5);
    PendingReply second = server_->SendMessage(client, BytesOf("second"), 16 + 6);
    EXPECT_NE(first.MessageId(), second.MessageId());

    const ReceivedMessage one = Receive(*port);
    const ReceivedMessage two = Receive(*port);
    EXPECT_EQ(one.body, "first");
    EXPECT_EQ(one.header.messageId, first.MessageId());
    EXPECT_EQ(one.header.replyLength, 21u);
    EXPECT_EQ(two.body, "second");
    // Answered in the other order.
    Reply(*port, two.header.messageId, 7, "answer2");
    Reply(*port, one.header.messageId, 0, "answer1");

    // The reply to the second message arrives first, so this wait must set it aside for its own
    // waiter rather than take it or drop it. The unmatched count of 0 at the end confirms that.
    const PortReply firstReply = first.Wait(kLongWait);
    EXPECT_EQ(firstReply.outcome, ReplyOutcome::Replied);
    EXPECT_EQ(firstReply.status, 0u);
    EXPECT_EQ(TextOf(firstReply.data), "answer1");
    const PortReply secondReply = second.Wait(kLongWait);
    EXPECT_EQ(secondReply.status, 7u);
    EXPECT_EQ(TextOf(secondReply.data), "answer2");
    EXPECT_EQ(server_->UnmatchedReplyCount(), 0u);
}

TEST_F(FilterPortTest, AMessageWithoutReplySpaceIsCompleteOnceSent)
{
    auto port = Connect();
    PendingReply pending = server_->SendMessage(LastClientId(), BytesOf("note"), 0);
    // With no reply space there is nothing to wait for: the result is settled by the send itself,
    // before the client has read the message.
    EXPECT_TRUE(pending.IsComplete());
    EXPECT_EQ(pending.Wait(0s).outcome, ReplyOutcome::Sent);
    EXPECT_EQ(Receive(*port).header.replyLength, 0u);
}

TEST_F(FilterPortTest, ALateReplyIsNotMatchedAfterTheWaitEnded)
{
    auto port = Connect();
    const std::uint64_t client = LastClientId();
    PendingReply expired = server_->SendMessage(client, BytesOf("a"), 16);
    // A wait that runs out settles the pending reply for good. The client's later answer is
    // counted as unmatched, and waiting again still reports TimedOut.
    EXPECT_EQ(expired.Wait(0s).outcome, ReplyOutcome::TimedOut);
    Reply(*port, Receive(*port).header.messageId, 0, "");
    // Replies are read in order: once the next one is matched, the late one has been seen.
    PendingReply next = server_->SendMessage(client, BytesOf("b"), 16);
    Reply(*port, Receive(*port).header.messageId, 0, "");
    EXPECT_EQ(next.Wait(kLongWait).outcome, ReplyOutcome::Replied);
    EXPECT_EQ(server_->UnmatchedReplyCount(), 1u);
    EXPECT_EQ(expired.Wait(kLongWait).outcome, ReplyOutcome::TimedOut);
}

TEST_F(FilterPortTest, AMessageLargerThanTheBufferIsLost)
{
    auto port = Connect();
    server_->SendMessage(LastClientId(), BytesOf("0123456789"), 0);
    // There is room for 4 bytes of a 10-byte body, so the receive must report the short buffer
    // instead of handing over a cut message.
    std::vector<std::byte> buffer(kMessageHeaderSize + 4);
    std::uint32_t received = 0;
    EXPECT_EQ(port->GetMessage(buffer, received), PortStatusFromWin32(Error::InsufficientBuffer));
    EXPECT_EQ(server_->SendMessage(LastClientId(), std::vector<std::byte>(kMaxMessageBodySize + 1), 0).Wait(0s).outcome,
              ReplyOutcome::Invalid);
}

// Messages travel without their runs of zeros; each must arrive exactly as it was sent, into a
// buffer whose earlier content is overwritten.
TEST_F(FilterPortTest, MessagesArriveByteForByteWhateverTheirZeros)
{
    const auto filled = [](std::size_t size, auto&& byteAt) {
        std::vector<std::byte> body(size);
        for (std::size_t i = 0; i < size; ++i) {
            body[i] = static_cast<std::byte>(byteAt(i));
        }
        return body;
    };
    struct Shape {
        const char* name;
        std::vector<std::byte> body;
    };
    // The shapes cover zeros at the start, in the middle and at the end, and none at all: 1 + i %
    // 251 stays between 1 and 251. The path shape has one run from index 120 to 65'700, which is
    // 65'581 zeros. The last has 400 blocks of 512 bytes, every other one zero, so 200 separate
    // runs.
    const Shape shapes[] = {
        {"empty", {}},
        {"one zero byte", std::vector<std::byte>(1)},
        {"all zeros, the largest", std::vector<std::byte>(kMaxMessageBodySize)},
        {"no zeros, the largest", filled(kMaxMessageBodySize, [](std::size_t i) { return 1 + i % 251; })},
        {"a path field: text, then zeros, then data",
         filled(74'805, [](std::size_t i) { return i < 120 || i > 65'700 ? 'a' + i % 26 : 0; })},
        {"zeros from the first byte and up to the last one",
         filled(9'000, [](std::size_t i) { return i >= 3'000 && i < 3'001 ? 7 : i == 8'999 ? 9 : 0; })},
        {"more zero runs than a record maps",
         filled(200 * 1'024, [](std::size_t i) { return (i / 512) % 2 == 0 ? 0 : 0x5A; })},
    };
    auto port = Connect();
    std::vector<std::byte> buffer(kMaxMessageSize);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // The filler makes a left-out zero visible: if the receiver skipped a run instead of
        // writing it, 0xEE would remain and the comparison would fail. It also shows a write
        // beyond the end.
        std::fill(buffer.begin(), buffer.end(), std::byte{0xEE});
        PendingReply sent = server_->SendMessage(LastClientId(), shape.body, 0);
        ASSERT_EQ(sent.Wait(0s).outcome, ReplyOutcome::Sent);
        std::uint32_t received = 0;
        ASSERT_EQ(port->GetMessage(buffer, received), kPortOk);
        ASSERT_EQ(received, kMessageHeaderSize + shape.body.size());
        MessageHeader header;
        std::memcpy(&header, buffer.data(), sizeof(header));
        EXPECT_EQ(header.messageId, sent.MessageId());
        EXPECT_TRUE(std::equal(shape.body.begin(), shape.body.end(), buffer.begin() + kMessageHeaderSize));
        // A message that fills the buffer has no byte after it to look at.
        if (received < buffer.size()) {
            EXPECT_EQ(buffer[received], std::byte{0xEE}) << "a byte past the message was written";
        }
    }
}

TEST_F(FilterPortTest, ClientShutdownWakesItsReceiversAndFailsTheOwnersWaits)
{
    auto port = Connect();
    const std::uint64_t client = LastClientId();
    std::uint32_t receiveStatus = 0;
    std::thread receiver([&] {
        std::vector<std::byte> buffer(kMaxMessageSize);
        std::uint32_t received = 0;
        // The first message is taken; the second receive waits until the shutdown.
        receiveStatus = port->GetMessage(buffer, received);
        // This overwrites the first status, so the check after the join sees only how the waiting
        // receive ended.
        receiveStatus = port->GetMessage(buffer, received);
    });
    PendingReply pending = server_->SendMessage(client, BytesOf("wait"), 32);
    port->Shutdown();
    receiver.join();
    EXPECT_EQ(receiveStatus, PortStatusFromWin32(Error::OperationAborted));
    EXPECT_EQ(pending.Wait(kLongWait).outcome, ReplyOutcome::Closed);
    EXPECT_NE(port->ReplyMessage(std::vector<std::byte>(kReplyHeaderSize)), kPortOk);
    // A second Shutdown has to be accepted.
    port->Shutdown();

    server_.reset();  // waits for its handlers
    // No lock is needed here, as the server and its handlers are gone.
    ASSERT_EQ(disconnected_.size(), 1u);
    EXPECT_EQ(disconnected_[0], client);
}

TEST_F(FilterPortTest, ClosingThePortFailsWaitsAndEndsTheClient)
{
    auto port = Connect();
    PendingReply pending = server_->SendMessage(LastClientId(), BytesOf("wait"), 32);
    // Taking the message first leaves nothing queued, so the later receive meets the end of the
    // connection. It reports BrokenPipe, whereas a client's own Shutdown gives OperationAborted.
    Receive(*port);
    server_.reset();
    // The pending reply outlives its server, and its wait must still return a result after the
    // reset.
    EXPECT_EQ(pending.Wait(kLongWait).outcome, ReplyOutcome::Closed);
    std::vector<std::byte> buffer(kMaxMessageSize);
    std::uint32_t received = 0;
    EXPECT_EQ(port->GetMessage(buffer, received), PortStatusFromWin32(Error::BrokenPipe));
    EXPECT_FALSE(std::filesystem::exists(Device::RunFolder() / "TestPort1"));
}

// Several threads wait at once: whichever reads the socket hands every other reply to its
// waiter, and the turn to read passes on when the reader's own reply has come.
TEST_F(FilterPortTest, EachOfSeveralWaitingThreadsGetsItsOwnReply)
{
    auto port = Connect();
    const std::uint64_t client = LastClientId();
    constexpr int kWaiters = 6;
    std::vector<PendingReply> pending;
    for (int i = 0; i < kWaiters; ++i) {
        pending.push_back(server_->SendMessage(client, BytesOf("m" + std::to_string(i)), 16 + 2));
    }
    std::vector<PortReply> replies(kWaiters);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // Each thread writes only its own slot of a vector sized beforehand, so the results need
        // no lock; they are read after the joins. The index is captured by value because the loop
        // goes on changing it.
        waiters.emplace_back([&, i] { replies[i] = pending[i].Wait(kLongWait); });
    }
    std::vector<ReceivedMessage> received;
    for (int i = 0; i < kWaiters; ++i) {
        received.push_back(Receive(*port));
    }
    // Answered last first, so most replies are read by a thread waiting for another.
    for (auto message = received.rbegin(); message != received.rend(); ++message) {
        // The answer carries the digit of its message, so m3 is answered with a3 and a mixed-up
        // reply shows in the text.
        Reply(*port, message->header.messageId, 0, "a" + message->body.substr(1));
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    for (int i = 0; i < kWaiters; ++i) {
        EXPECT_EQ(replies[i].outcome, ReplyOutcome::Replied);
        EXPECT_EQ(TextOf(replies[i].data), "a" + std::to_string(i));
    }
    EXPECT_EQ(server_->UnmatchedReplyCount(), 0u);
}

TEST_F(FilterPortTest, AWaitTimesOutWhileAnotherThreadWaitsOn)
{
    auto port = Connect();
    const std::uint64_t client = LastClientId();
    PendingReply answered = server_->SendMessage(client, BytesOf("answered"), 16);
    PendingReply unanswered = server_->SendMessage(client, BytesOf("unanswered"), 16);
    PortReply answeredReply;
    std::thread waiter([&] { answeredReply = answered.Wait(kLongWait); });
    // The other thread may be the one reading the socket, for up to 60 s. This wait must keep its
    // own limit of 10 ms all the same.
    EXPECT_EQ(unanswered.Wait(10ms).outcome, ReplyOutcome::TimedOut);
    // Messages arrive in the order sent, so this is the one the waiter expects. The next is
    // received but left unanswered.
    const ReceivedMessage first = Receive(*port);
    Receive(*port);
    Reply(*port, first.header.messageId, 0, "");
    waiter.join();
    EXPECT_EQ(answeredReply.outcome, ReplyOutcome::Replied);
}

TEST_F(FilterPortTest, TheEndOfTheConnectionWakesEveryWaitingThread)
{
    auto port = Connect();
    const std::uint64_t client = LastClientId();
    constexpr int kWaiters = 4;
    std::vector<PendingReply> pending;
    for (int i = 0; i < kWaiters; ++i) {
        pending.push_back(server_->SendMessage(client, BytesOf("wait"), 16));
    }
    // Starting from Replied means that a waiter that stores no result spoils the count of exactly
    // one below.
    std::vector<ReplyOutcome> outcomes(kWaiters, ReplyOutcome::Replied);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] { outcomes[i] = pending[i].Wait(kLongWait).outcome; });
    }
    // This reply goes out before the shutdown and must still reach its waiter, so of the four
    // waits one ends as Replied and three as Closed.
    Reply(*port, Receive(*port).header.messageId, 0, "");
    port->Shutdown();
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), ReplyOutcome::Replied), 1);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), ReplyOutcome::Closed), kWaiters - 1);
}

// Replies to messages nobody waits for are still read, so a client never blocks on a full
// socket: more replies than its send buffer holds all go out.
TEST_F(FilterPortTest, RepliesNobodyWaitsForAreStillRead)
{
    auto port = Connect();
    const std::uint64_t client = LastClientId();
    constexpr int kMessages = 1000;
    std::vector<PendingReply> pending;
    for (int i = 0; i < kMessages; ++i) {
        pending.push_back(server_->SendMessage(client, BytesOf("x"), 16));
        Reply(*port, Receive(*port).header.messageId, 0, "");
    }
    // The last reply was sent, so the rest have been read; one wait reads what is left.
    pending.back().Wait(kLongWait);
    for (PendingReply& reply : pending) {
        // A zero wait succeeds only if the reply has already been read and stored for this
        // message, so it proves that no reply was lost.
        EXPECT_EQ(reply.Wait(0s).outcome, ReplyOutcome::Replied);
    }
}

TEST(FilterPortDosName, VolumeDevicesGiveTheirDriveLetters)
{
    Testing::ScopedMachineRoot root;
    struct Case {
        const wchar_t* volume;
        std::uint32_t status;
        const wchar_t* dosName;
    };
    const Case cases[] = {
        {L"\\Device\\HarddiskVolume2", kPortOk, L"C:"},
        {L"\\device\\harddiskvolume2", kPortOk, L"C:"},
        {L"\\Device\\HarddiskVolume1", kPortOk, L"Z:"},
        {L"\\Device\\HarddiskVolume9", PortStatusFromWin32(Error::FileNotFound), L""},
        {L"", PortStatusFromWin32(Error::FileNotFound), L""},
    };
    for (const Case& c : cases) {
        // The old text shows that a failed lookup empties the result instead of leaving it
        // untouched.
        std::wstring dosName = L"old";
        EXPECT_EQ(GetDosName(c.volume, dosName), c.status);
        EXPECT_EQ(dosName, c.dosName);
    }
}

TEST(FilterPortDosName, AVolumeAddedLaterIsFound)
{
    Testing::ScopedMachineRoot root;
    std::wstring dosName;
    // This lookup comes before the volume is added, so the later success cannot come from a table
    // that already held it.
    ASSERT_EQ(GetDosName(L"\\Device\\HarddiskVolume5", dosName), PortStatusFromWin32(Error::FileNotFound));
    ASSERT_EQ(Fs::AddVolume({L'E', L"\\Device\\HarddiskVolume5", root.Path() / "drives" / "E", std::nullopt}),
              Error::Success);
    // The table is read again once the registry reports the change.
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    // The change arrives at some later moment, so the lookup is repeated every millisecond. If the
    // deadline passes, the last failed lookup leaves the name empty and the check below fails
    // instead of the test hanging.
    while (GetDosName(L"\\Device\\HarddiskVolume5", dosName) != kPortOk && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(dosName, L"E:");
}

}  // namespace
}  // namespace Morvane::Platform::FilterPort
