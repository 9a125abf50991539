/*
 * Accepts clients on a Unix socket and answers their requests through one handler. Start opens the
 * listener and launches AcceptLoop, which checks each client's user and gives it a Connection
 * whose reader thread runs Serve. Serve hands requests to requestThreads_, and an answer leaves
 * when its handler returns, so answers may overtake one another and are matched by id. Stop ends
 * the stages in the order work flows through them: accepting, reading, handling.
 */
#include "platform/device/ControlDeviceServer.h"

#include "platform/device/ControlFrames.h"
#include "platform/device/RunFolder.h"
#include "platform/device/UnixListener.h"
#include "platform/errors/Win32Error.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <sys/socket.h>
#include <unistd.h>

namespace Morvane::Platform::Device {

// Shared by the list, the reader thread and the requests in flight; the socket closes with the
// last reference. The list must keep it until the reader is joined, because destroying a joinable
// std::thread ends the program.
struct ControlDeviceServer::Connection {
    int socket = -1;
    PeerCredentials peer;
    std::atomic<bool> finished{false};
    // Answers come from several threads; holding this for a whole message keeps their fragments
    // from mixing.
    std::mutex sendMutex;
    std::thread reader;
    // The requests being handled, which the connection waits for when its client goes away.
    std::mutex requestsMutex;
    std::condition_variable requestsDone;
    std::size_t requests = 0;

    ~Connection()
    {
        if (socket >= 0) {
            ::close(socket);
        }
    }
};

ControlDeviceServer::ControlDeviceServer() = default;

ControlDeviceServer::~ControlDeviceServer()
{
    Stop();
}

bool ControlDeviceServer::IsServing() const
{
    std::lock_guard lock(mutex_);
    return listener_ >= 0;
}

std::uint32_t ControlDeviceServer::Start(const std::string& name, ControlRequestHandler& handler,
                                         ControlServerOptions options)
{
    if (!IsValidEndpointName(name)) {
        return Error::InvalidName;
    }
    std::lock_guard lock(mutex_);
    if (listener_ >= 0) {
        return Error::AlreadyExists;
    }
    if (const std::uint32_t status = PrepareRunFolder(); status != Error::Success) {
        return status;
    }
    UnixListener opened;
    if (const std::uint32_t status =
            OpenUnixListener(EndpointPath(name), SOCK_SEQPACKET, options.endpointMode, 64, opened);
        status != Error::Success) {
        return status;
    }
    // Set before the thread starts, since the accept loop, IsAllowed and Answer read these fields
    // without the lock. Only a pointer to the handler is kept, so the handler must live until Stop
    // has returned.
    name_ = name;
    handler_ = &handler;
    options_ = std::move(options);
    listener_ = opened.listener;
    wakeup_ = opened.wakeup;
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return Error::Success;
}

void ControlDeviceServer::Stop()
{
    int listener = -1;
    {
        std::lock_guard lock(mutex_);
        if (listener_ < 0) {
            return;
        }
        listener = listener_;
        // An eventfd takes writes of eight bytes, hence the 64-bit value.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeup_, &one, sizeof(one));
    }
    // Joined without mutex_, which the accept loop takes for a new client; holding it here could
    // block both. Since listener_ is still set, IsServing stays true and Start refuses until Stop
    // is through.
    acceptor_.join();

    std::list<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        // With the accept thread gone no connection can be added, so the swap takes them all.
        connections.swap(connections_);
    }
    // Stop reading; requests being handled still send their answers before the connection
    // closes.
    for (const auto& connection : connections) {
        ::shutdown(connection->socket, SHUT_RD);
    }
    // A reader ends only after the requests it handed out are done, so this also waits for the
    // handlers.
    for (const auto& connection : connections) {
        if (connection->reader.joinable()) {
            connection->reader.join();
        }
    }

    requestThreads_.Join();

    std::lock_guard lock(mutex_);
    ::unlink(EndpointPath(name_).c_str());
    ::close(listener);
    ::close(wakeup_);
    listener_ = -1;
    wakeup_ = -1;
}

bool ControlDeviceServer::IsAllowed(const PeerCredentials& peer) const
{
    // Root gets no exception: unless the server itself runs as root, uid 0 must be listed like
    // another user.
    return peer.uid == ::geteuid() ||
           std::find(options_.allowedUsers.begin(), options_.allowedUsers.end(), peer.uid) != options_.allowedUsers.end();
}

void ControlDeviceServer::AcceptLoop()
{
    AcceptUntilWoken(listener_, wakeup_, [this](int socket) {
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        const auto peer = PeerOf(socket);
        if (!peer || !IsAllowed(*peer)) {
            return true;  // the connection closes with its last reference
        }
        connection->peer = *peer;
        std::lock_guard lock(mutex_);
        // Ended connections are collected when the next accepted client arrives. Setting finished
        // is the last step of a reader, so joining it under the lock hardly waits.
        connections_.remove_if([](const std::shared_ptr<Connection>& old) {
            if (!old->finished) {
                return false;
            }
            old->reader.join();
            return true;
        });
        connections_.push_back(connection);
        connection->reader = std::thread([this, connection] { Serve(connection); });
        return true;
    });
}

ControlAnswer ControlDeviceServer::Answer(const Message& request, const PeerCredentials& peer)
{
    RequestBody body;
    if (!DecodeRequestBody(request.body, body)) {
        return ControlAnswer{Error::InvalidParameter, 0, {}};
    }
    try {
        ControlAnswer answer = handler_->HandleControlRequest({body.ioControlCode, body.input, body.outputCapacity, peer});
        // With a capacity of 16, an output of 20 bytes becomes InsufficientBuffer without data,
        // not a cut answer.
        if (answer.output.size() > body.outputCapacity) {
            return ControlAnswer{Error::InsufficientBuffer, 0, {}};
        }
        return answer;
    } catch (...) {
        // An exception fails this one request, and its client still gets an answer.
        return ControlAnswer{Error::GenFailure, 0, {}};
    }
}

void ControlDeviceServer::Serve(const std::shared_ptr<Connection>& connection)
{
    const auto reply = [this, connection](const Message& request) {
        const ControlAnswer result = Answer(request, connection->peer);
        Message answer;
        answer.id = request.id;
        answer.status = result.status;
        answer.body = EncodeAnswerBody({result.bytesReturned, result.output});
        std::lock_guard send(connection->sendMutex);
        SendMessage(connection->socket, kAnswerMagic, answer);
    };
    for (;;) {
        // Shared with the request's thread: the handler's input is a view into this message and
        // may be in use after the loop has moved on.
        auto request = std::make_shared<Message>();
        if (ReceiveMessage(connection->socket, kRequestMagic, kMaxRequestBody, *request) != ReceiveResult::Received) {
            break;
        }
        {
            std::lock_guard lock(connection->requestsMutex);
            // Counted before the request is handed over. Counted on its own thread, a request not
            // yet begun would be missed by the wait below.
            ++connection->requests;
        }
        const auto handle = [reply, request, connection] {
            reply(*request);
            std::lock_guard lock(connection->requestsMutex);
            if (--connection->requests == 0) {
                connection->requestsDone.notify_all();
            }
        };
        if (!requestThreads_.Run(handle)) {
            handle();  // no thread to spare: handled here, in order
        }
    }
    // The client went away (or the server stops): wait for the requests being handled.
    {
        std::unique_lock lock(connection->requestsMutex);
        connection->requestsDone.wait(lock, [&] { return connection->requests == 0; });
    }
    ::shutdown(connection->socket, SHUT_RDWR);
    // Set last, as it lets the accept loop join this thread. The descriptor may stay open until
    // the connection is collected, but the shutdown has already told the client.
    connection->finished = true;
}

}  // namespace Morvane::Platform::Device
