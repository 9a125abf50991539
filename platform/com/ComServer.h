#pragma once

// The server side of the local-RPC stand-in for COM: a local server that serves its classes on
// their endpoints (ClassRegistration.h).
//
//   LocalServer server({{clsid, iid, [] { return std::make_shared<MyObject>(); }}});
//   server.Start();                       // listens; connections are served on threads of their own
//   server.RunUntilIdle(kShutdownDelay, kShutdownPause);   // as a local server
//   // or, in a service: server.Stop() when the stop control arrives
//
// Only the server's own user may call: a peer (SO_PEERCRED) of another user gets E_ACCESSDENIED
// for its activation and is disconnected; no object is made for it. A connection carries one
// object, which lives until the client releases it or the connection drops.

#include "platform/com/ComMessage.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Morvane::Platform::Com {

// A local server ends this long after its last object went, then pauses.
inline constexpr std::chrono::milliseconds kShutdownDelay{5000};
inline constexpr std::chrono::milliseconds kShutdownPause{1000};

// An object of a served class. Invoke runs one method: the slot and the decoded arguments in,
// the HRESULT and the out values back. It must not throw.
class ServerObject {
public:
    virtual ~ServerObject() = default;
    virtual std::uint32_t Invoke(std::uint32_t slot, const std::vector<Value>& arguments,
                                 std::vector<Value>& outs) noexcept = 0;
};

struct ServedClass {
    ComGuid clsid;
    ComGuid iid;
    // Makes the object of an activation; null answers E_OUTOFMEMORY.
    std::function<std::shared_ptr<ServerObject>()> create;
};

class LocalServer {
public:
    explicit LocalServer(std::vector<ServedClass> classes);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Listens on the endpoint of every class. 0 or the Win32 error (nothing stays open then).
    std::uint32_t Start();
    // Stops listening, drops every connection (releasing its object) and waits for the threads.
    void Stop();
    // Returns when Stop was called, or when no object has lived for the delay; then stops and
    // sleeps for the pause.
    void RunUntilIdle(std::chrono::milliseconds delay, std::chrono::milliseconds pause);
    // Returns when Stop was called.
    void Wait();

    std::size_t ObjectCount() const;

private:
    struct Listener;
    struct Connection;

    void Accept(Listener& listener, int socket);
    void Serve(const ServedClass& served, Connection& connection);
    void ObjectGone();

    std::vector<ServedClass> classes_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::mutex stopMutex_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Connection> connections_;
    std::size_t objects_ = 0;
    std::chrono::steady_clock::time_point lastActivity_;
    bool stopped_ = false;
};

}  // namespace Morvane::Platform::Com
