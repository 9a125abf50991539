#pragma once

// The stand-in's command endpoint, <machine root>/run/VardenoDriverSim: the program's "replay" and
// "status" commands reach the serving instance through it. Only processes of the serving
// user are served. A client sends one request line and reads answer lines until the stand-in
// closes the connection; each connection is served on a thread of its own.
//
//   CommandEndpoint console;
//   console.Start([](std::string_view request, const CommandEndpoint::Emit& emit) { emit("{...}"); });
//   ...
//   console.Stop();   // ends every connection and removes the endpoint

#include "platform/driver_sim/CommandEndpointClient.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Morvane::Platform::DriverSim {

// The longest request line accepted.
inline constexpr std::size_t kMaxConsoleRequest = 16u << 20;

class CommandEndpoint {
public:
    // Sends one answer line (the end of line is added); false once the client has gone.
    using Emit = std::function<bool(std::string_view line)>;
    // Whether the client has closed its end (or ended): what it asked for may be given up.
    using Gone = std::function<bool()>;
    // Handles one request line; called on the connection's thread.
    using Handler = std::function<void(std::string_view request, const Emit& emit, const Gone& gone)>;

    CommandEndpoint() = default;
    ~CommandEndpoint();
    CommandEndpoint(const CommandEndpoint&) = delete;
    CommandEndpoint& operator=(const CommandEndpoint&) = delete;

    // Creates the endpoint (mode 0600) and serves it: a Win32 status (183 when another
    // instance serves it, 5 for an unsafe run folder).
    std::uint32_t Start(Handler handler);
    // Stops accepting, disconnects every client, waits for the handlers in progress (whose
    // emits then fail) and removes the endpoint. Harmless when not started.
    void Stop();

private:
    struct Client;

    void AcceptLoop();
    void Serve(const std::shared_ptr<Client>& client);

    Handler handler_;
    int listener_ = -1;
    int wakeup_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<std::shared_ptr<Client>> clients_;
};

}  // namespace Morvane::Platform::DriverSim
