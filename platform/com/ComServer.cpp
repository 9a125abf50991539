/*
 * Serves objects over Unix sockets, with one listening thread per class and one thread per
 * connection. Start opens the endpoints, Accept turns a new socket into a Connection, and Serve
 * runs its activation, its calls and the release of its object. mutex_ guards the connections, the
 * object count, the time of last activity and the stopped flag; changed_ wakes RunUntilIdle and
 * Wait. Stop ends the listeners before the connections, so none is added while it takes the list
 * apart.
 */
#include "platform/com/ComServer.h"

#include "platform/com/ClassRegistration.h"
#include "platform/device/UnixListener.h"
#include "platform/errors/Win32Error.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Morvane::Platform::Com {

struct LocalServer::Listener {
    // Points into classes_, which therefore must not change while the server listens.
    const ServedClass* served = nullptr;
    Device::UnixListener endpoint;
    std::thread thread;
};

// Lives in a std::list so that its address holds while its thread uses it, even when Stop splices
// the node into another list.
struct LocalServer::Connection {
    int socket = -1;
    std::thread thread;
    std::atomic<bool> done{false};
};

namespace {

bool SendMessage(int socket, const Message& message)
{
    const std::vector<std::uint8_t> bytes = EncodeMessage(message);
    ssize_t sent = 0;
    do {
        sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(bytes.size());
}

bool Reply(int socket, std::uint32_t hresult, std::vector<Value> outs = {})
{
    Message reply;
    reply.kind = MessageKind::Reply;
    reply.hresult = hresult;
    reply.values = std::move(outs);
    return SendMessage(socket, reply);
}

// The next message, or nothing when the connection ended or sent bytes that are not a message.
std::optional<Message> Receive(int socket, std::vector<std::uint8_t>& buffer, bool& broken)
{
    ssize_t received = 0;
    do {
        received = ::recv(socket, buffer.data(), buffer.size(), 0);
    } while (received < 0 && errno == EINTR);
    // An ended or failed connection is not broken: nobody is left to answer. broken means that
    // bytes came but did not decode, which Serve answers with BadStub.
    if (received <= 0) {
        broken = false;
        return std::nullopt;
    }
    std::optional<Message> message = DecodeMessage(std::span(buffer.data(), static_cast<std::size_t>(received)));
    broken = !message;
    return message;
}

// Compares the user that the kernel recorded for the peer with this process's effective user. A
// failed query counts as another user.
bool PeerIsOwnUser(int socket)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == ::geteuid();
}

}  // namespace

LocalServer::LocalServer(std::vector<ServedClass> classes)
    : classes_(std::move(classes)), lastActivity_(std::chrono::steady_clock::now())
{
}

LocalServer::~LocalServer()
{
    Stop();
}

std::uint32_t LocalServer::Start()
{
    // Must come first, as the endpoints opened below are sockets in that folder.
    if (const std::uint32_t status = PrepareEndpointFolder(); status != Error::Success) {
        return status;
    }
    for (const ServedClass& served : classes_) {
        auto listener = std::make_unique<Listener>();
        listener->served = &served;
        const std::uint32_t status =
            Device::OpenUnixListener(ClassEndpoint(served.clsid), SOCK_SEQPACKET, 0600, 16, listener->endpoint);
        if (status != Error::Success) {
            // The listener that failed is not in listeners_ yet, so Stop closes just those opened
            // before it.
            Stop();
            return status;
        }
        // Taken before the move, which leaves the local pointer null. The Listener itself stays
        // where it is on the heap when listeners_ grows, so the thread may keep the reference.
        Listener& raw = *listener;
        listeners_.push_back(std::move(listener));
        raw.thread = std::thread([this, &raw] {
            Device::AcceptUntilWoken(raw.endpoint.listener, raw.endpoint.wakeup, [this, &raw](int socket) {
                Accept(raw, socket);
                return true;
            });
        });
    }
    const std::lock_guard lock(mutex_);
    stopped_ = false;
    // Idle time counts from here, not from construction.
    lastActivity_ = std::chrono::steady_clock::now();
    return Error::Success;
}

void LocalServer::Accept(Listener& listener, int socket)
{
    const std::lock_guard lock(mutex_);
    // Threads of connections that have ended are joined here, so that they do not pile up.
    for (auto it = connections_.begin(); it != connections_.end();) {
        // done is set after Serve has returned, when the thread needs mutex_ no more. Joining it
        // with the lock held therefore cannot deadlock and is brief.
        if (it->done) {
            it->thread.join();
            ::close(it->socket);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
    if (stopped_) {
        ::close(socket);
        return;
    }
    // Entry and thread are set up under the lock, so Stop never finds a connection whose thread is
    // not yet assigned.
    Connection& connection = connections_.emplace_back();
    connection.socket = socket;
    // The thread gets the class and not the listener, because Stop destroys the listeners before
    // it joins the connections' threads.
    const ServedClass* served = listener.served;
    connection.thread = std::thread([this, served, &connection] {
        Serve(*served, connection);
        connection.done = true;
    });
}

// Runs on the connection's own thread and leaves the socket open when it returns. Accept or Stop
// closes it after the join, so Stop cannot shut down a descriptor number that has been reused
// meanwhile.
void LocalServer::Serve(const ServedClass& served, Connection& connection)
{
    const int socket = connection.socket;
    std::vector<std::uint8_t> buffer(kMaxMessageSize + 1);
    bool broken = false;
    const std::optional<Message> activate = Receive(socket, buffer, broken);
    if (!activate || activate->kind != MessageKind::Activate) {
        if (activate || broken) {
            Reply(socket, HResult::BadStub);
        }
        return;
    }
    if (!PeerIsOwnUser(socket)) {
        Reply(socket, HResult::AccessDenied);
        return;
    }
    if (!(activate->clsid == served.clsid)) {
        Reply(socket, HResult::ClassNotRegistered);
        return;
    }
    if (!(activate->iid == served.iid)) {
        Reply(socket, HResult::NoInterface);
        return;
    }
    std::shared_ptr<ServerObject> object = served.create ? served.create() : nullptr;
    if (!object) {
        Reply(socket, HResult::OutOfMemory);
        return;
    }
    {
        // Counted before the Ok goes out, so a client that has its reply is already included in
        // objects_ and RunUntilIdle does not take the server for idle.
        const std::lock_guard lock(mutex_);
        ++objects_;
        lastActivity_ = std::chrono::steady_clock::now();
    }
    if (Reply(socket, HResult::Ok)) {
        while (true) {
            const std::optional<Message> message = Receive(socket, buffer, broken);
            // Release and a plain disconnect end the loop without an answer; undecodable bytes or
            // a message of another kind get BadStub first.
            if (!message || message->kind != MessageKind::Call) {
                if (broken || (message && message->kind != MessageKind::Release)) {
                    Reply(socket, HResult::BadStub);
                }
                break;
            }
            std::vector<Value> outs;
            const std::uint32_t hresult = object->Invoke(message->slot, message->values, outs);
            if (!Reply(socket, hresult, std::move(outs))) {
                break;
            }
        }
    }
    // The object's reference is dropped before the count goes down, so its cleanup here is not
    // overtaken by an idle shutdown.
    object.reset();
    ObjectGone();
}

void LocalServer::ObjectGone()
{
    {
        const std::lock_guard lock(mutex_);
        --objects_;
        lastActivity_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

// May be called again: the lists are empty then, and stopMutex_ makes a concurrent caller wait for
// the first. It joins the threads, so it must not be called from one of them, for instance inside
// Invoke.
void LocalServer::Stop()
{
    const std::lock_guard stopping(stopMutex_);
    for (auto& listener : listeners_) {
        const std::uint64_t one = 1;
        // Wakes the accept loop so that the join can return. The descriptors are closed after it,
        // as the thread uses them until then.
        [[maybe_unused]] const ssize_t written = ::write(listener->endpoint.wakeup, &one, sizeof(one));
        if (listener->thread.joinable()) {
            listener->thread.join();
        }
        ::close(listener->endpoint.listener);
        ::close(listener->endpoint.wakeup);
        // The endpoint goes with the server, so no client connects to a socket nobody serves.
        ::unlink(ClassEndpoint(listener->served->clsid).c_str());
    }
    listeners_.clear();
    std::list<Connection> connections;
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        for (Connection& connection : connections_) {
            ::shutdown(connection.socket, SHUT_RDWR);
        }
        // The threads are joined outside mutex_ because ObjectGone needs it on their way out;
        // joining under the lock would deadlock. The shutdown above ends a recv they may be
        // blocked in.
        connections.splice(connections.end(), connections_);
    }
    for (Connection& connection : connections) {
        connection.thread.join();
        ::close(connection.socket);
    }
    changed_.notify_all();
}

void LocalServer::RunUntilIdle(std::chrono::milliseconds delay, std::chrono::milliseconds pause)
{
    {
        std::unique_lock lock(mutex_);
        while (!stopped_) {
            // Say the delay is 5 s and the last object went at 12 s: the wait runs to 17 s. If an
            // object came at 15 s, the loop sees it at 17 s and waits for a change; once that
            // object goes at 20 s, the new deadline is 25 s.
            const auto idleSince = lastActivity_;
            if (objects_ == 0 && std::chrono::steady_clock::now() - idleSince >= delay) {
                break;
            }
            if (objects_ == 0) {
                changed_.wait_until(lock, idleSince + delay);
            } else {
                changed_.wait(lock);
            }
        }
    }
    // Called after the lock's scope has ended, since Stop takes mutex_ itself.
    Stop();
    std::this_thread::sleep_for(pause);
}

void LocalServer::Wait()
{
    std::unique_lock lock(mutex_);
    // stopped_ is set before Stop joins the connections' threads, so a return from here does not
    // mean that they have ended.
    changed_.wait(lock, [this] { return stopped_; });
}

std::size_t LocalServer::ObjectCount() const
{
    const std::lock_guard lock(mutex_);
    return objects_;
}

}  // namespace Morvane::Platform::Com
