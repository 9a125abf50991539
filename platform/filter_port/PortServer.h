#pragma once

// The owner's end of a filter communication port, as a driver holds it: it creates the port,
// admits connecting programs by their connect context, sends them messages and waits for the
// replies, which it matches by message id.
//
//   PortServer::Handlers handlers;
//   handlers.onConnect = [](const PortPeer& peer) { return CheckContext(peer.context); };  // 0 admits
//   std::unique_ptr<PortServer> server;
//   PortServer::Create(L"\\VardenoServer10061", handlers, {}, server);
//   PendingReply pending = server->SendMessage(clientId, body, replySpace);
//   PortReply reply = pending.Wait(std::chrono::seconds(10));
//
// The port's socket is created mode 0600 in the run folder, which must be owned by this user
// or root and writable by nobody else. Programs of other users than this one and root are
// refused unless the options name them.

#include "platform/filter_port/PendingReply.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Morvane::Platform::FilterPort {

// A program that connects: the process and user on the other end and its connect context.
struct PortPeer {
    std::uint64_t clientId = 0;  // the server's number for the connection, unique in the server
    pid_t pid = 0;
    uid_t uid = 0;
    std::vector<std::byte> context;
};

struct PortServerOptions {
    // Users besides the server's own and root whose programs may connect.
    std::vector<uid_t> extraAllowedUsers;
};

class PortServer {
public:
    struct Handlers {
        // Decides on a new connection: 0 admits it, any other Win32 status refuses it (the
        // program's connect fails with that status). Runs before the program's connect returns,
        // so a message sent once it has returned finds the connection.
        std::function<std::uint32_t(const PortPeer&)> onConnect;
        // An admitted connection has ended (closed by either side). Its waiting replies have
        // already failed.
        std::function<void(std::uint64_t clientId)> onDisconnect;
    };

    // Creates the port. Results: 0; 123 for a name that is not a port name; 183 when another
    // server owns the port; 5 when the run folder is not safe; other Win32 errors of the socket.
    static std::uint32_t Create(std::wstring_view portName, Handlers handlers, const PortServerOptions& options,
                                std::unique_ptr<PortServer>& server);

    // Closes every connection (failing their waiting replies), stops accepting, waits until no
    // handler runs any more, and removes the socket.
    ~PortServer();
    PortServer(const PortServer&) = delete;
    PortServer& operator=(const PortServer&) = delete;

    // Sends a message: a MessageHeader with a new message id and replyLength, then the body (at
    // most kMaxMessageBodySize bytes). With replyLength 0 no reply is awaited and the result is
    // complete at once (Sent); otherwise it completes with the reply, the end of the connection
    // or the time-out of its Wait.
    PendingReply SendMessage(std::uint64_t clientId, std::span<const std::byte> body, std::uint32_t replyLength);

    // Sends the bytes as one record, as they are; nothing is awaited. A Win32 status.
    std::uint32_t SendRecord(std::uint64_t clientId, std::span<const std::byte> record);

    // Ends one connection as if the program had closed it.
    void Disconnect(std::uint64_t clientId);

    // Replies that matched no waiting message (unknown or expired ids, records too short to be
    // replies).
    std::uint64_t UnmatchedReplyCount() const;

    class Impl;

private:
    explicit PortServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace Morvane::Platform::FilterPort
