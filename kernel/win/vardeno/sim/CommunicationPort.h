#pragma once

// The stand-in's end of the communication port: it admits the sessions of the driver API
// library by their connect context, sends them notification packets and waits for their
// replies, allowing what gets no answer in time.
//
//   CommunicationPort port;
//   port.Open();
//   NotificationResult result = port.Send(LocalConnection(session.GetConnectionId()), notification);
//   if (result.answer.decision == 0) { ... denied ... }

#include "contracts/vardeno/Notification.h"
#include "kernel/win/vardeno/sim/PendingNotification.h"
#include "kernel/win/vardeno/sim/PortConnection.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Morvane::Platform::DriverSim {

inline constexpr std::chrono::milliseconds kDefaultReplyTimeout{10000};

struct CommunicationPortOptions {
    std::wstring portName = kCommunicationPortName;
    // How long a notification waits for its reply unless its send says otherwise.
    std::chrono::milliseconds replyTimeout = kDefaultReplyTimeout;
    // Users besides the stand-in's own and root whose programs may connect.
    std::vector<uid_t> extraAllowedUsers;
};

struct SendOptions {
    // The port message's ReplyLength: by default 16 + the reply packet of the notification's
    // type, as the driver offers it; 0 sends without awaiting a reply.
    std::optional<std::uint32_t> replyLength;
    std::optional<std::chrono::milliseconds> timeout;
};

class CommunicationPort {
public:
    explicit CommunicationPort(CommunicationPortOptions options = {});
    // Closes the port.
    ~CommunicationPort();
    CommunicationPort(const CommunicationPort&) = delete;
    CommunicationPort& operator=(const CommunicationPort&) = delete;

    // Creates the port's socket: a Win32 status (183 when another stand-in serves the port).
    std::uint32_t Open();
    // Ends every connection (failing the notifications that wait for replies) and removes the
    // socket. Harmless when not open.
    void Close();

    // Called on a port thread when a connection is admitted (before the connecting program
    // learns it is connected), and when it ends (after its waiting notifications have failed,
    // before WaitForDisconnect sees it gone). Set before Open.
    void SetConnectionHandlers(std::function<void(const PortConnection&)> connected,
                               std::function<void(const PortConnection&)> disconnected);

    std::vector<PortConnection> Connections() const;
    std::optional<PortConnection> FindConnection(const ConnectionKey& key) const;
    // Waits until the connection has ended (true) or the time-out has passed while it lives.
    bool WaitForDisconnect(const ConnectionKey& key, std::chrono::nanoseconds timeout) const;
    // Ends a connection as if its program had closed it.
    void Disconnect(const ConnectionKey& key);

    // Sends the notification's packet and waits for the reply.
    NotificationResult Send(const ConnectionKey& key, const Kernel::Vardeno::Driver::Api::Notification& notification,
                            const SendOptions& options = {});
    // Sends it and returns at once; Wait on the result for the reply.
    PendingNotification SendAsync(const ConnectionKey& key,
                                  const Kernel::Vardeno::Driver::Api::Notification& notification,
                                  const SendOptions& options = {});
    // Sends a message body as it is (a packet of any shape), read back as a reply to the type.
    PendingNotification SendBody(const ConnectionKey& key, std::span<const std::byte> body, std::uint32_t type,
                                 const SendOptions& options = {});
    // Sends bytes as one port record, without the port's message header. A Win32 status.
    std::uint32_t SendRecord(const ConnectionKey& key, std::span<const std::byte> record);

    // Replies that matched no waiting notification.
    std::uint64_t UnmatchedReplyCount() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace Morvane::Platform::DriverSim
