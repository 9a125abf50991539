#pragma once

// What a port connection hands each checked notification packet to: the session, which answers
// it with a reply packet.

#include "kernel/win/vardeno/dll/Packet.h"

#include <cstddef>
#include <memory>
#include <span>

namespace Morvane::Kernel::Vardeno::Dll {

class PacketHandler {
public:
    // packet: the received packet, from its header to the end of the receive area (zero beyond
    // what the driver wrote), writable. Returns the reply, or null when none could be made. It
    // sets *closeRequested to ask the worker to stop the connection's pool.
    virtual std::unique_ptr<Driver::Api::PacketInterface> HandlePacket(std::span<std::byte> packet,
                                                                       bool* closeRequested) = 0;
    virtual ~PacketHandler() = default;
};

}  // namespace Morvane::Kernel::Vardeno::Dll
