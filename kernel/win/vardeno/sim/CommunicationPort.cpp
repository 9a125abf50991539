/*
 * Keeps track of the programs connected to a filter port and sends them notifications. The port
 * server calls Admit and Release on its own threads; these keep two maps that lead from a
 * connection's key to the server's client number and back. A send looks up the client by key,
 * hands the bytes to the server and wraps the pending reply with what is needed to read it later.
 * One lock guards the maps and is let go before the server or a connection handler is called.
 */
#include "kernel/win/vardeno/sim/CommunicationPort.h"

#include "kernel/win/vardeno/sim/NotificationEncoder.h"
#include "platform/errors/Win32Error.h"
#include "platform/filter_port/PortRecords.h"
#include "platform/filter_port/PortServer.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace Morvane::Platform::DriverSim {

namespace Api = Morvane::Kernel::Vardeno::Driver::Api;

namespace {

// The access a notification asks for, which a missing answer grants.
std::uint32_t DesiredAccessOf(const Api::Notification& notification)
{
    return std::visit(
        [](const auto& fields) -> std::uint32_t {
            // Decided at compile time for each notification type in the variant, so a new type
            // with a desiredAccess field is picked up without a change here; one without it yields
            // 0.
            if constexpr (requires { fields.desiredAccess; }) {
                return fields.desiredAccess;
            } else {
                return 0;
            }
        },
        notification);
}

}  // namespace

struct CommunicationPort::State {
    explicit State(CommunicationPortOptions portOptions) : options(std::move(portOptions)) {}

    struct Entry {
        std::uint64_t clientId = 0;
        PortConnection connection;
    };

    // Runs for each connecting program, and its status is the server's answer to the connection. A
    // key that is already present is refused before byClient is touched, so the two maps stay in
    // step. The connected handler runs after the entry is stored and the lock released, so it can
    // already find the connection and use methods that take the lock.
    std::uint32_t Admit(const FilterPort::PortPeer& peer)
    {
        const auto key = ReadConnectionContext(peer.context);
        if (!key) {
            return Error::InvalidParameter;
        }
        // The context names the connecting process; it must be the one on the socket.
        if (key->processId != static_cast<std::uint64_t>(peer.pid)) {
            return Error::AccessDenied;
        }
        Entry entry{peer.clientId, PortConnection{*key, peer.pid, peer.uid}};
        {
            std::lock_guard guard(lock);
            if (!byKey.emplace(*key, entry).second) {
                return Error::AlreadyExists;
            }
            byClient[peer.clientId] = *key;
        }
        if (connected) {
            connected(entry.connection);
        }
        return Error::Success;
    }

    // Looks the connection up, runs the handler without the lock, and only then erases both
    // entries and wakes the waiters. Until the erase the key still counts as connected, so a
    // program that returns with the same key while the handler runs is refused with AlreadyExists.
    // A client number that was never admitted is ignored.
    void Release(std::uint64_t clientId)
    {
        std::optional<PortConnection> ended;
        {
            std::lock_guard guard(lock);
            if (const auto client = byClient.find(clientId); client != byClient.end()) {
                ended = byKey.at(client->second).connection;
            }
        }
        if (!ended) {
            return;
        }
        // The handler runs before the connection is gone, so whoever waits for its end sees
        // what the handler did.
        if (disconnected) {
            disconnected(*ended);
        }
        {
            std::lock_guard guard(lock);
            byKey.erase(ended->key);
            byClient.erase(clientId);
        }
        changed.notify_all();
    }

    // The number is a copy, and the connection may end as soon as the lock is released, so callers
    // must be ready for the server not to know it any more.
    std::optional<std::uint64_t> ClientOf(const ConnectionKey& key) const
    {
        std::lock_guard guard(lock);
        const auto found = byKey.find(key);
        return found == byKey.end() ? std::nullopt : std::optional(found->second.clientId);
    }

    PendingNotification Send(const ConnectionKey& key, std::span<const std::byte> body, std::uint32_t type,
                             std::uint32_t desiredAccess, const SendOptions& sendOptions)
    {
        // The default makes room for the reply header as well as the type's reply packet. An
        // explicit 0 is kept as 0, since value_or replaces only a missing value.
        const std::uint32_t replyLength =
            sendOptions.replyLength.value_or(FilterPort::kReplyHeaderSize + ReplySpaceOf(type));
        const auto timeout = sendOptions.timeout.value_or(options.replyTimeout);
        const auto client = ClientOf(key);
        // With no such connection or no open port, the caller still gets a pending reply, already
        // completed as NotConnected, so failures arrive by the same way as answers.
        FilterPort::PendingReply reply = client && server
                                             ? server->SendMessage(*client, body, replyLength)
                                             : FilterPort::PendingReply::Completed(FilterPort::ReplyOutcome::NotConnected);
        return PendingNotification(std::move(reply), type, desiredAccess, timeout);
    }

    const CommunicationPortOptions options;
    std::function<void(const PortConnection&)> connected;
    std::function<void(const PortConnection&)> disconnected;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    // Both maps change under the same lock and hold the same connections, which is what lets
    // Release use at() without a check.
    std::map<ConnectionKey, Entry> byKey;
    std::map<std::uint64_t, ConnectionKey> byClient;
    // Declared last and so destroyed first: its handlers use the maps, the lock and the callbacks
    // above.
    std::unique_ptr<FilterPort::PortServer> server;  // set and reset only by Open and Close
};

CommunicationPort::CommunicationPort(CommunicationPortOptions options)
    : state_(std::make_shared<State>(std::move(options)))
{
}

CommunicationPort::~CommunicationPort()
{
    Close();
}

std::uint32_t CommunicationPort::Open()
{
    if (state_->server) {
        return Error::AlreadyExists;
    }
    FilterPort::PortServer::Handlers handlers;
    // A plain pointer is enough because the state owns the server and so outlives its handlers. A
    // shared_ptr here would make the state own itself through the server and never be freed.
    State* state = state_.get();
    handlers.onConnect = [state](const FilterPort::PortPeer& peer) { return state->Admit(peer); };
    handlers.onDisconnect = [state](std::uint64_t clientId) { state->Release(clientId); };
    FilterPort::PortServerOptions serverOptions;
    serverOptions.extraAllowedUsers = state_->options.extraAllowedUsers;
    return FilterPort::PortServer::Create(state_->options.portName, std::move(handlers), serverOptions,
                                          state_->server);
}

// The options and connection handlers stay in the state, so Open can be called again afterwards.
void CommunicationPort::Close()
{
    // Waits for the port's handlers, so none runs once this returns.
    state_->server.reset();
}

void CommunicationPort::SetConnectionHandlers(std::function<void(const PortConnection&)> connected,
                                              std::function<void(const PortConnection&)> disconnected)
{
    // Written without the lock, and read without it by Admit and Release on the port's threads,
    // hence the rule to call this before Open.
    state_->connected = std::move(connected);
    state_->disconnected = std::move(disconnected);
}

std::vector<PortConnection> CommunicationPort::Connections() const
{
    std::lock_guard guard(state_->lock);
    std::vector<PortConnection> connections;
    for (const auto& [key, entry] : state_->byKey) {
        connections.push_back(entry.connection);
    }
    return connections;
}

std::optional<PortConnection> CommunicationPort::FindConnection(const ConnectionKey& key) const
{
    std::lock_guard guard(state_->lock);
    const auto found = state_->byKey.find(key);
    return found == state_->byKey.end() ? std::nullopt : std::optional(found->second.connection);
}

bool CommunicationPort::WaitForDisconnect(const ConnectionKey& key, std::chrono::nanoseconds timeout) const
{
    std::unique_lock guard(state_->lock);
    // A key that is not connected, or never was, returns true at once. Called from the
    // disconnected handler for the same key, this would use up its whole time-out, because Release
    // erases the key only after that handler returns.
    return state_->changed.wait_for(guard, timeout, [&] { return !state_->byKey.contains(key); });
}

void CommunicationPort::Disconnect(const ConnectionKey& key)
{
    if (const auto client = state_->ClientOf(key); client && state_->server) {
        state_->server->Disconnect(*client);
    }
}

NotificationResult CommunicationPort::Send(const ConnectionKey& key, const Api::Notification& notification,
                                           const SendOptions& options)
{
    return SendAsync(key, notification, options).Wait();
}

PendingNotification CommunicationPort::SendAsync(const ConnectionKey& key, const Api::Notification& notification,
                                                 const SendOptions& options)
{
    // The packet has been sent once Send returns: the thread keeps its storage for its next
    // notification.
    thread_local std::vector<std::byte> packet;
    EncodeNotification(notification, packet);
    // The type and desired access are taken out now, as the pending result keeps no reference to
    // the notification, which the caller may then discard.
    return state_->Send(key, packet, static_cast<std::uint32_t>(Api::TypeOf(notification)),
                        DesiredAccessOf(notification), options);
}

PendingNotification CommunicationPort::SendBody(const ConnectionKey& key, std::span<const std::byte> body,
                                                std::uint32_t type, const SendOptions& options)
{
    // The bytes are not interpreted, so there is no desired access to pass on and 0 stands in for
    // it.
    return state_->Send(key, body, type, 0, options);
}

std::uint32_t CommunicationPort::SendRecord(const ConnectionKey& key, std::span<const std::byte> record)
{
    const auto client = state_->ClientOf(key);
    if (!client || !state_->server) {
        return Error::PipeNotConnected;
    }
    return state_->server->SendRecord(*client, record);
}

std::uint64_t CommunicationPort::UnmatchedReplyCount() const
{
    return state_->server ? state_->server->UnmatchedReplyCount() : 0;
}

}  // namespace Morvane::Platform::DriverSim
