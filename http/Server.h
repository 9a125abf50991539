#pragma once

// The HTTP/1.1 server: listens on one endpoint, gives every accepted connection to a server
// session and routes each request read to a handler by method and path. A request that no route
// takes goes to the default handler as soon as its header is in, its body never read.
//
//   Executor http("http");
//   Server server(http, "127.0.0.1", 8080);
//   server.AddHandler("^/api/health$", Method::Get, [](auto session) { session->SendResponse({200, "ok", {}}); });
//   server.Start();   // "[http] REST http server started successfully at: 127.0.0.1:8080"
//   http.Run();
//
// Owns no thread: accepts, reads, writes and handlers run on the thread that runs the
// executor's I/O loop. Destroy the server only once that loop no longer runs (after Stop, or
// after the executor's runner has returned): live sessions dispatch into it.
//
// Each local user that is neither root nor the server process's own user holds at most
// limits.connectionsPerPeerUser connections at once, those users together at most limits.connections
// less the room kept for root and the server's own user, and all users, root included, at most
// limits.connections (ServerLimits.h): a further one is closed as soon as it is accepted, with one
// warning a minute for each bound ("[http] Refused a connection of user 65534: it holds 256
// connections, ...", "... of user 65534: users other than root and the server's own hold 61184
// connections, ...", "... of user 0: the server holds 61440 connections, ..."), so that no number
// of users can take every descriptor of the process.

// After an accept error other than the aborted one the server logs it and accepts again after
// a pause of 100 ms, doubling to 1 s while errors repeat. A port in use at Start (another program
// listens on it, or its closed connections wait out TIME-WAIT, which SO_REUSEADDR passes only
// for sockets that set it too) is tried again every second on the I/O loop, with one error line a
// minute ("[http] Failed to bind to server address (system:98): trying again every second"),
// until the bind succeeds and the success line is written.

#include "http/ServerInterface.h"
#include "http/ServerLimits.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Morvane::Dravik::Async {
class Executor;
}

namespace Morvane::Dravik::Http {

class Server final : public ServerInterface {
public:
    // address: an IPv4 or IPv6 literal; port 0 takes a free port (see LocalPort).
    // Throws std::invalid_argument for an address that is not a literal.
    Server(Async::Executor& executor, const std::string& address, std::uint16_t port, ServerLimits limits = {});
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void Start() override;
    void Stop() override;
    using ServerInterface::AddHandler;
    bool AddHandler(const std::string& pattern, Method method, SessionHandler handler, HeaderCheck check) override;
    void SetDefaultHandler(SessionHandler handler) override;
    void ClearHandlers() override;

    // The port the acceptor is bound to, or 0 before a successful Start.
    std::uint16_t LocalPort() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace Morvane::Dravik::Http
