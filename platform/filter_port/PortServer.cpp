/*
 * Runs the owner's end of a port. One thread accepts connections, and each connection gets a
 * detached thread that admits it, watches for its end and takes it down. Senders on other threads
 * find a client by id under lock_, then hold its admission lock shared while they write to its
 * socket; replies are matched to messages by id in the client's ReplyWaiters. Close stops the
 * accepting first, then shuts the connections down and waits until no serving thread is left.
 */
#include "platform/filter_port/PortServer.h"

#include "platform/device/ControlEndpoint.h"
#include "platform/device/RunFolder.h"
#include "platform/device/UnixListener.h"
#include "platform/errors/Win32Error.h"
#include "platform/filter_port/PortName.h"
#include "platform/filter_port/PortRecords.h"
#include "platform/filter_port/detail/ReplyWaiters.h"
#include "platform/filter_port/detail/SeqPacketSocket.h"
#include "platform/filter_port/detail/SparseRecord.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Morvane::Platform::FilterPort {

namespace {

// How long a connecting program may take to send its context.
constexpr int kContextSeconds = 10;

// How often a connection's replies that nobody waits for are read.
constexpr int kUnclaimedReplyMilliseconds = 200;

// Room for the largest message in the socket's send buffer (the kernel may cap it).
void ReserveSendSpace(int socket, std::uint32_t recordSize)
{
    // For kMaxMessageSize, 262160 bytes, this asks for 524320. The result is not checked: if the
    // call fails, the socket keeps the buffer it had.
    const int size = static_cast<int>(2 * recordSize);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

// The result tells whether the answer could be sent, not which status it carried.
std::uint32_t SendAnswer(int socket, std::uint32_t status)
{
    ConnectAnswer answer;
    answer.status = status;
    const int error = Detail::SendRecord(socket, Detail::BytesOf(answer));
    return error == 0 ? Error::Success : Win32ErrorFromErrno(error);
}

}  // namespace

// The accept thread and the serving threads each hold a shared_ptr to this object, so it outlives
// them even when the PortServer is already gone.
class PortServer::Impl : public std::enable_shared_from_this<Impl> {
public:
    // Shared by the client map, the serving thread and senders. The descriptor is closed when the
    // last of them lets go, so a sender that has found the client does not write to a reused
    // descriptor number.
    struct Client {
        Client(int descriptor, std::shared_ptr<std::atomic<std::uint64_t>> unmatched)
            : socket(descriptor), waiters(std::make_shared<Detail::ReplyWaiters>(descriptor, std::move(unmatched)))
        {
        }
        ~Client() { ::close(socket); }
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        const int socket;
        PortPeer peer;
        const std::shared_ptr<Detail::ReplyWaiters> waiters;
        std::shared_mutex admission;  // held while the connection is being admitted
        bool admitted = false;        // guarded by admission
    };

    Impl(Handlers handlers, PortServerOptions options) : handlers_(std::move(handlers)), options_(std::move(options)) {}

    ~Impl()
    {
        if (listen_ >= 0) {
            ::close(listen_);
        }
        if (wake_ >= 0) {
            ::close(wake_);
        }
    }

    std::uint32_t Listen(const std::filesystem::path& path)
    {
        sockaddr_un address;
        if (!Detail::SocketAddressOf(path, address)) {
            return Error::FilenameExceedRange;
        }
        if (const std::uint32_t stale = RemoveStaleSocket(path, address); stale != Error::Success) {
            return stale;
        }
        listen_ = Detail::OpenSeqPacketSocket();
        // Close writes to this descriptor to wake the accept thread.
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (listen_ < 0 || wake_ < 0) {
            return Win32ErrorFromErrno(errno);
        }
        if (::bind(listen_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            return Win32ErrorFromErrno(errno);
        }
        // Set only once bind has created the file, so that RemoveSocketFile leaves alone a file
        // this server did not make.
        path_ = path;
        struct stat status {};
        // The mode is set before listening, so nobody can connect while it is wider.
        if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &status) != 0) {
            // Taken before unlink, which can change errno.
            const std::uint32_t error = Win32ErrorFromErrno(errno);
            ::unlink(path.c_str());
            path_.clear();
            return error;
        }
        // Lets RemoveSocketFile tell this server's file from one that another owner has since put
        // at the same path.
        inode_ = status.st_ino;
        if (::listen(listen_, 64) != 0) {
            return Win32ErrorFromErrno(errno);
        }
        acceptThread_ = std::thread([self = shared_from_this()] { self->AcceptLoop(); });
        return Error::Success;
    }

    // Must not run on a handler's thread: that thread counts in serving_ until the handler
    // returns, so the wait below would not end. A second call returns at once, even while the
    // first is still waiting.
    void Close()
    {
        {
            std::lock_guard lock(lock_);
            if (closed_) {
                return;
            }
            // Set before the wake-up and under the lock that AcceptLoop takes, so a connection
            // accepted from now on is not registered.
            closed_ = true;
        }
        if (acceptThread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof(one));
            // Joined without holding lock_, which the accept callback may be waiting for.
            // Afterwards no client can be added, so the loop below reaches all that are left.
            acceptThread_.join();
        }
        std::unique_lock lock(lock_);
        for (auto& [id, client] : clients_) {
            ::shutdown(client->socket, SHUT_RDWR);
        }
        // The wait gives lock_ up, which the serving threads need to erase their clients and lower
        // serving_.
        servingDone_.wait(lock, [this] { return serving_ == 0; });
        lock.unlock();
        RemoveSocketFile();
    }

    PendingReply SendMessage(std::uint64_t clientId, std::span<const std::byte> body, std::uint32_t replyLength)
    {
        // Taken before the checks, so a message that is not sent uses up a number too.
        const std::uint64_t messageId = nextMessageId_++;
        if (body.size() > kMaxMessageBodySize) {
            return PendingReply::Completed(ReplyOutcome::Invalid, messageId);
        }
        const auto client = Find(clientId);
        if (!client) {
            return PendingReply::Completed(ReplyOutcome::NotConnected, messageId);
        }
        // Waits while Admit holds the lock, so no message overtakes the connect answer; senders do
        // not block each other here. An onConnect handler must not send to the client it is
        // admitting, since its own thread holds this lock.
        std::shared_lock admission(client->admission);
        if (!client->admitted) {
            return PendingReply::Completed(ReplyOutcome::NotConnected, messageId);
        }
        // The slot is registered before the message goes out; a fast client could otherwise reply
        // before there is anything to match the reply to.
        auto slot = replyLength != 0 ? client->waiters->Add(messageId)
                                     : Detail::ReplyWaiters::Completed(messageId, ReplyOutcome::Sent);
        MessageHeader header;
        header.replyLength = replyLength;
        header.messageId = messageId;
        if (Detail::SendSparseRecord(client->socket, Detail::BytesOf(header), body) != 0) {
            // Without reply space the slot is already completed as Sent, so a failed send needs a
            // new result. A registered slot is failed in place instead.
            if (replyLength == 0) {
                return PendingReply::Completed(ReplyOutcome::Closed, messageId);
            }
            client->waiters->Fail(messageId, ReplyOutcome::Closed);
        }
        return PendingReply(std::move(slot));
    }

    // Sends the bytes as they are: no header is added, no message id is taken and no reply is
    // awaited.
    std::uint32_t SendRecord(std::uint64_t clientId, std::span<const std::byte> record)
    {
        const auto client = Find(clientId);
        // An empty record is refused because the client's GetMessage takes a size of 0 as the end
        // of the connection. An unknown client gives 233 even then.
        if (!client || record.empty()) {
            return client ? Error::InvalidParameter : Error::PipeNotConnected;
        }
        std::shared_lock admission(client->admission);
        if (!client->admitted) {
            return Error::PipeNotConnected;
        }
        const int error = Detail::SendSparseRecord(client->socket, record);
        return error == 0 ? Error::Success : Win32ErrorFromErrno(error);
    }

    // Only starts the end: the serving thread notices the shutdown, erases the client and calls
    // onDisconnect, possibly after this has returned. An unknown id is ignored.
    void Disconnect(std::uint64_t clientId)
    {
        if (const auto client = Find(clientId)) {
            ::shutdown(client->socket, SHUT_RDWR);
        }
    }

    std::uint64_t UnmatchedReplyCount() const { return unmatched_->load(); }

private:
    // The returned pointer keeps the client alive after lock_ is released, so a slow send does not
    // hold up the other clients.
    std::shared_ptr<Client> Find(std::uint64_t clientId)
    {
        std::lock_guard lock(lock_);
        const auto found = clients_.find(clientId);
        return found == clients_.end() ? nullptr : found->second;
    }

    // A socket file left by an owner that is gone is replaced; a live one is not.
    static std::uint32_t RemoveStaleSocket(const std::filesystem::path& path, const sockaddr_un& address)
    {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            return errno == ENOENT ? Error::Success : Win32ErrorFromErrno(errno);
        }
        // Anything but a socket is left in place and makes Listen fail with 80.
        if (!S_ISSOCK(status.st_mode)) {
            return Error::FileExists;
        }
        const int probe = Detail::OpenSeqPacketSocket();
        if (probe < 0) {
            return Win32ErrorFromErrno(errno);
        }
        // A connect succeeds only while some process listens on the file. A running PortServer
        // sees this probe as a client that leaves without sending a context, and refuses it.
        const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        ::close(probe);
        if (live) {
            return Error::AlreadyExists;
        }
        // ENOENT means that the file has gone in the meantime, which is the wanted result.
        return ::unlink(path.c_str()) == 0 || errno == ENOENT ? Error::Success : Win32ErrorFromErrno(errno);
    }

    void RemoveSocketFile()
    {
        struct stat status {};
        if (!path_.empty() && ::lstat(path_.c_str(), &status) == 0 && status.st_ino == inode_) {
            ::unlink(path_.c_str());
        }
    }

    bool IsAllowedUser(uid_t uid) const
    {
        return uid == ::geteuid() || uid == 0 ||
               std::find(options_.extraAllowedUsers.begin(), options_.extraAllowedUsers.end(), uid) !=
                   options_.extraAllowedUsers.end();
    }

    void AcceptLoop()
    {
        Device::AcceptUntilWoken(listen_, wake_, [this](int socket) {
            auto client = std::make_shared<Client>(socket, unmatched_);
            ReserveSendSpace(socket, kMaxMessageSize);
            {
                std::lock_guard lock(lock_);
                if (closed_) {
                    return false;
                }
                client->peer.clientId = nextClientId_++;
                clients_[client->peer.clientId] = client;
                // Counted together with the map entry and before the thread starts, so Close
                // cannot see 0 while a thread is about to run.
                ++serving_;
            }
            std::thread([self = shared_from_this(), client] { self->Serve(client); }).detach();
            return true;
        });
    }

    // Admits the connection, watches it until it ends and reads the replies left.
    void Serve(const std::shared_ptr<Client>& client)
    {
        if (Admit(*client)) {
            WatchUntilEnd(*client);
            // Replies the client sent before it closed are still in the socket. They are read
            // before CloseAll ends the waits that remain.
            client->waiters->ReadToEnd();
        }
        client->waiters->CloseAll();
        // Asks the client rather than Admit's result: when onConnect accepted but the answer could
        // not be sent, Admit returns false and onDisconnect is still due.
        bool admitted = false;
        {
            std::shared_lock admission(client->admission);
            admitted = client->admitted;
        }
        {
            // Erased before onDisconnect, so a handler that sends to this id gets NotConnected.
            std::lock_guard lock(lock_);
            clients_.erase(client->peer.clientId);
        }
        if (admitted && handlers_.onDisconnect) {
            handlers_.onDisconnect(client->peer.clientId);
        }
        // Comes last, so Close does not return while an onDisconnect handler is running.
        std::lock_guard lock(lock_);
        --serving_;
        servingDone_.notify_all();
    }

    bool Admit(Client& client)
    {
        std::vector<std::byte> record(sizeof(ConnectHeader) + kMaxContextSize + 1);
        Detail::SetReceiveTimeout(client.socket, kContextSeconds);
        int error = 0;
        const ssize_t size = Detail::ReceiveRecord(client.socket, record, error);
        Detail::SetReceiveTimeout(client.socket, Detail::ReplyWaiters::kReceiveWakeSeconds);
        // A time-out (negative size) and a client that has closed (0) end here too, like a record
        // shorter than the 8-byte header.
        if (size < static_cast<ssize_t>(sizeof(ConnectHeader)) || static_cast<std::size_t>(size) > record.size()) {
            SendAnswer(client.socket, Error::InvalidParameter);
            return false;
        }
        ConnectHeader header;
        std::memcpy(&header, record.data(), sizeof(header));
        // A record of 20 bytes must declare a context of 12.
        if (header.contextSize != static_cast<std::size_t>(size) - sizeof(header)) {
            SendAnswer(client.socket, Error::InvalidParameter);
            return false;
        }
        // The user is asked of the socket, not taken from the record, and is checked before
        // onConnect sees the context.
        const auto peer = Device::PeerOf(client.socket);
        if (!peer || !IsAllowedUser(peer->uid)) {
            SendAnswer(client.socket, Error::AccessDenied);
            return false;
        }
        client.peer.pid = peer->pid;
        client.peer.uid = peer->uid;
        client.peer.context.assign(record.begin() + sizeof(header), record.begin() + size);

        // Held until this method returns. The id is already in clients_, so a sender that learns
        // it from onConnect has to wait until the answer is out.
        std::unique_lock admission(client.admission);
        client.admitted = true;
        const std::uint32_t status = handlers_.onConnect ? handlers_.onConnect(client.peer) : Error::Success;
        if (status != Error::Success) {
            // Senders waiting for the lock then get NotConnected, and Serve skips onDisconnect for
            // a client that was refused.
            client.admitted = false;
        }
        if (SendAnswer(client.socket, status) != Error::Success) {
            return false;
        }
        return client.admitted;
    }

    // The replies are read by those who wait for them (ReplyWaiters.h). The socket reports its
    // end here but not the arrival of replies, so this thread does not wake for each of them.
    void WatchUntilEnd(Client& client)
    {
        for (;;) {
            pollfd end{client.socket, POLLRDHUP, 0};
            const int ready = ::poll(&end, 1, kUnclaimedReplyMilliseconds);
            // poll also reports errors and hang-ups that were not asked for, and they end the
            // watch as well. An interrupted poll is simply repeated.
            if (ready > 0 || (ready < 0 && errno != EINTR)) {
                return;
            }
            if (ready == 0) {
                // Reached after 200 ms without an event; replies that came too late for their
                // waiter would otherwise pile up in the socket.
                client.waiters->ReadWaitingReplies();
            }
        }
    }

    const Handlers handlers_;
    const PortServerOptions options_;
    // Guards clients_, serving_ and closed_.
    std::mutex lock_;
    std::condition_variable servingDone_;
    std::map<std::uint64_t, std::shared_ptr<Client>> clients_;
    // Serving threads not yet finished. The size of clients_ would not do, as a client is erased
    // before its onDisconnect runs.
    std::size_t serving_ = 0;
    bool closed_ = false;
    int listen_ = -1;
    int wake_ = -1;
    std::thread acceptThread_;
    std::filesystem::path path_;
    ino_t inode_ = 0;
    std::atomic<std::uint64_t> nextClientId_{1};
    std::atomic<std::uint64_t> nextMessageId_{1};
    // Shared with the ReplyWaiters of each client, so the counter stays valid for as long as any
    // of them exists.
    const std::shared_ptr<std::atomic<std::uint64_t>> unmatched_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

std::uint32_t PortServer::Create(std::wstring_view portName, Handlers handlers, const PortServerOptions& options,
                                 std::unique_ptr<PortServer>& server)
{
    server.reset();
    const auto path = PortSocketPath(portName);
    if (!path) {
        return Error::InvalidName;
    }
    if (const std::uint32_t folder = Device::PrepareRunFolder(); folder != Error::Success) {
        return folder;
    }
    auto impl = std::make_shared<Impl>(std::move(handlers), options);
    if (const std::uint32_t status = impl->Listen(*path); status != Error::Success) {
        // Listen may already have created the socket file; Close removes it. No accept thread runs
        // at this point, so there is nothing to join.
        impl->Close();
        return status;
    }
    server.reset(new PortServer(std::move(impl)));
    return Error::Success;
}

PortServer::PortServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Blocks until the connections have ended and their onDisconnect handlers have returned, so a
// handler must not destroy the server.
PortServer::~PortServer()
{
    impl_->Close();
}

PendingReply PortServer::SendMessage(std::uint64_t clientId, std::span<const std::byte> body, std::uint32_t replyLength)
{
    return impl_->SendMessage(clientId, body, replyLength);
}

std::uint32_t PortServer::SendRecord(std::uint64_t clientId, std::span<const std::byte> record)
{
    return impl_->SendRecord(clientId, record);
}

void PortServer::Disconnect(std::uint64_t clientId)
{
    impl_->Disconnect(clientId);
}

std::uint64_t PortServer::UnmatchedReplyCount() const
{
    return impl_->UnmatchedReplyCount();
}

}  // namespace Morvane::Platform::FilterPort
