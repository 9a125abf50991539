#include "platform/device/ControlDeviceServer.h"

#include "platform/device/ControlFrames.h"
#include "platform/device/RunFolder.h"
#include "platform/errors/Win32Error.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Morvane::Platform::Device {

// A thread that handles one request, and whether it has finished (so that it can be joined
// without waiting).
struct RequestThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

struct ControlDeviceServer::Connection {
    int socket = -1;
    PeerCredentials peer;
    std::atomic<bool> finished{false};
    std::mutex sendMutex;
    std::thread reader;
    std::list<RequestThread> requests;  // touched by the reader thread only

    // Joins the request threads that have ended.
    void ReapRequests()
    {
        requests.remove_if([](RequestThread& request) {
            if (!request.finished->load()) {
                return false;
            }
            request.thread.join();
            return true;
        });
    }

    ~Connection()
    {
        if (socket >= 0) {
            ::close(socket);
        }
    }
};

namespace {

bool FillAddress(const std::string& path, sockaddr_un& address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether a server answers on the endpoint.
bool IsServed(const sockaddr_un& address)
{
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const bool served = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    return served;
}

}  // namespace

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
    const std::string path = EndpointPath(name).string();
    sockaddr_un address;
    if (!FillAddress(path, address)) {
        return Error::FilenameExceedRange;
    }
    // Replace a stale endpoint, never another server's or a file that is not an endpoint.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode) || IsServed(address)) {
            return Error::AlreadyExists;
        }
        ::unlink(path.c_str());
    }

    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return Win32ErrorFromErrno(errno);
    }
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), options.endpointMode) != 0 || ::listen(listener, 64) != 0) {
        const int error = errno;
        ::close(listener);
        ::unlink(path.c_str());
        return Win32ErrorFromErrno(error);
    }
    wakeup_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeup_ < 0) {
        const int error = errno;
        ::close(listener);
        ::unlink(path.c_str());
        return Win32ErrorFromErrno(error);
    }
    name_ = name;
    handler_ = &handler;
    options_ = std::move(options);
    listener_ = listener;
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
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeup_, &one, sizeof(one));
    }
    acceptor_.join();

    std::list<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    // Stop reading; requests being handled still send their answers before the connection
    // closes.
    for (const auto& connection : connections) {
        ::shutdown(connection->socket, SHUT_RD);
    }
    for (const auto& connection : connections) {
        if (connection->reader.joinable()) {
            connection->reader.join();
        }
    }

    std::lock_guard lock(mutex_);
    ::unlink(EndpointPath(name_).c_str());
    ::close(listener);
    ::close(wakeup_);
    listener_ = -1;
    wakeup_ = -1;
}

bool ControlDeviceServer::IsAllowed(const PeerCredentials& peer) const
{
    return peer.uid == ::geteuid() ||
           std::find(options_.allowedUsers.begin(), options_.allowedUsers.end(), peer.uid) != options_.allowedUsers.end();
}

void ControlDeviceServer::AcceptLoop()
{
    for (;;) {
        pollfd waits[2] = {{listener_, POLLIN, 0}, {wakeup_, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (waits[1].revents != 0) {
            return;
        }
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        const auto peer = PeerOf(socket);
        if (!peer || !IsAllowed(*peer)) {
            continue;  // the connection closes with its last reference
        }
        connection->peer = *peer;
        std::lock_guard lock(mutex_);
        connections_.remove_if([](const std::shared_ptr<Connection>& old) {
            if (!old->finished) {
                return false;
            }
            old->reader.join();
            return true;
        });
        connections_.push_back(connection);
        connection->reader = std::thread([this, connection] { Serve(connection); });
    }
}

ControlAnswer ControlDeviceServer::Answer(const Message& request, const PeerCredentials& peer)
{
    RequestBody body;
    if (!DecodeRequestBody(request.body, body)) {
        return ControlAnswer{Error::InvalidParameter, 0, {}};
    }
    try {
        ControlAnswer answer = handler_->HandleControlRequest({body.ioControlCode, body.input, body.outputCapacity, peer});
        if (answer.output.size() > body.outputCapacity) {
            return ControlAnswer{Error::InsufficientBuffer, 0, {}};
        }
        return answer;
    } catch (...) {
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
        auto request = std::make_shared<Message>();
        if (ReceiveMessage(connection->socket, kRequestMagic, kMaxRequestBody, *request) != ReceiveResult::Received) {
            break;
        }
        connection->ReapRequests();
        RequestThread thread;
        try {
            thread.thread = std::thread([reply, request, finished = thread.finished] {
                reply(*request);
                *finished = true;
            });
            connection->requests.push_back(std::move(thread));
        } catch (const std::system_error&) {
            reply(*request);  // no thread to spare: handled here, in order
        }
    }
    // The client went away (or the server stops): wait for the requests being handled.
    for (RequestThread& request : connection->requests) {
        request.thread.join();
    }
    connection->requests.clear();
    ::shutdown(connection->socket, SHUT_RDWR);
    connection->finished = true;
}

}  // namespace Morvane::Platform::Device
