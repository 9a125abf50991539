#pragma once

// The client side of the local-RPC stand-in for COM.
//
//   CoInitialize();                                   // per-thread no-op, as the rest of COM here
//   std::unique_ptr<ObjectProxy> object;
//   std::uint32_t hr = CoCreateInstance(clsid, iid, object);
//   std::vector<Value> outs;
//   hr = object->Call(4, {Value::GuidPointer()}, &outs);
//   object.reset();                                    // releases the server's object
//
// Activation connects to the class's endpoint. When no server listens there it starts the
// class's Windows service through the service manager when the AppID names a LocalService, or
// else its LocalServer32 program (with "-Embedding", detached, without the caller's descriptors),
// and waits up to 10 s for the endpoint. Results: 0x80040154 for a class that is not registered,
// 0x80080005 for a server that does not come up, E_NOINTERFACE when the server's class has another
// interface, E_ACCESSDENIED when the endpoint or the server refuses this user, 0x800706BA for a lost connection.

#include "platform/com/ComMessage.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Morvane::Platform::Com {

inline constexpr std::chrono::milliseconds kActivationTimeout{10000};

// Apartments have no counterpart: both are per-thread no-ops; CoInitialize answers S_OK.
std::uint32_t CoInitialize() noexcept;
void CoUninitialize() noexcept;

// A connected object. Calls are serialised per proxy; destroying it releases the object.
class ObjectProxy {
public:
    explicit ObjectProxy(int socket) noexcept : socket_(socket) {}
    ~ObjectProxy();
    ObjectProxy(const ObjectProxy&) = delete;
    ObjectProxy& operator=(const ObjectProxy&) = delete;

    // The method's HRESULT; outs (when given) receive the out values. A lost or broken connection
    // gives 0x800706BA.
    std::uint32_t Call(std::uint32_t slot, const std::vector<Value>& arguments, std::vector<Value>* outs = nullptr);

private:
    std::mutex mutex_;
    int socket_;
};

std::uint32_t CoCreateInstance(const ComGuid& clsid, const ComGuid& iid, std::unique_ptr<ObjectProxy>& object);

// One request and its reply over a connected socket: the reply, or nothing when the connection
// is lost or the reply cannot be read.
std::optional<Message> Exchange(int socket, const Message& request);

}  // namespace Morvane::Platform::Com
