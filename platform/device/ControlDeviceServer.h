#pragma once

// The serving side of a control device: listens on <machine root>/run/NAME and hands every
// request to a handler, each at once on a thread of its own so that a request may wait for
// something (another request, a reply on another channel) without holding up the others. The
// threads are kept a while for the requests that follow (RequestThreads.h), so a client that
// keeps several requests in flight is answered without a thread started per request.
//
//   ControlDeviceServer server;
//   std::uint32_t status = server.Start("VardenoControl", handler, {});
//   ...
//   server.Stop();   // waits for every handler call to return
//
// Peers are checked on connection: only processes of the server's own user, and of the users
// named in the options, are served; others are disconnected at once.

#include "platform/device/ControlEndpoint.h"
#include "platform/device/RequestThreads.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

namespace Morvane::Platform::Device {

struct Message;

struct ControlRequest {
    std::uint32_t ioControlCode = 0;
    std::span<const std::byte> input;
    std::uint32_t outputCapacity = 0;  // the most bytes the answer may return
    PeerCredentials peer;
};

struct ControlAnswer {
    std::uint32_t status = 0;
    std::uint32_t bytesReturned = 0;
    std::vector<std::byte> output;  // at most outputCapacity bytes, written to the caller's buffer
};

class ControlRequestHandler {
public:
    // Called concurrently from the server's threads; must not throw.
    virtual ControlAnswer HandleControlRequest(const ControlRequest& request) = 0;

protected:
    ~ControlRequestHandler() = default;
};

struct ControlServerOptions {
    // Users served besides the server's own.
    std::vector<uid_t> allowedUsers;
    // Mode of the endpoint; 0600 unless other users are allowed.
    mode_t endpointMode = 0600;
};

class ControlDeviceServer {
public:
    ControlDeviceServer();
    ~ControlDeviceServer();
    ControlDeviceServer(const ControlDeviceServer&) = delete;
    ControlDeviceServer& operator=(const ControlDeviceServer&) = delete;

    // Creates the endpoint and starts serving: 0, 123 for a bad name, 183 when another server
    // already serves the name or a file that is not an endpoint is in the way, 5 for an unsafe
    // run folder, or the error of the socket calls. A stale endpoint is replaced.
    std::uint32_t Start(const std::string& name, ControlRequestHandler& handler, ControlServerOptions options);

    // Stops accepting and reading requests, waits for the handler calls in progress (their
    // answers are still sent), disconnects every client and removes the endpoint. Harmless when
    // not started.
    void Stop();

    bool IsServing() const;
    const std::string& Name() const noexcept { return name_; }

private:
    struct Connection;

    void AcceptLoop();
    void Serve(const std::shared_ptr<Connection>& connection);
    ControlAnswer Answer(const Message& request, const PeerCredentials& peer);
    bool IsAllowed(const PeerCredentials& peer) const;

    std::string name_;
    ControlRequestHandler* handler_ = nullptr;
    ControlServerOptions options_;
    int listener_ = -1;
    int wakeup_ = -1;  // eventfd that ends the accept loop
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Connection>> connections_;
    RequestThreads requestThreads_;
};

}  // namespace Morvane::Platform::Device
