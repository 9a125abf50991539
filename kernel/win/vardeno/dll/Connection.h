#pragma once

// A session's connection to the driver's communication port: it names the port after the
// library's build number, identifies the session to the driver by its connection context,
// checks each message's packet header, hands the packet to the session and sends the session's
// reply back when the driver offers room for it.
//
//   Connection connection(&session);
//   if (Common::Error error = connection.Connect(); !error.IsEmpty()) ...
//   ... packets reach session.HandlePacket on 16 worker threads ...
//   connection.Terminate();   // wakes the workers
//   // destroying the connection waits for them

#include "core/common/Error.h"
#include "kernel/win/framework/usermode/CriticalSection.h"
#include "kernel/win/vardeno/dll/FltConnection.h"
#include "kernel/win/vardeno/dll/FltMessageHandler.h"
#include "kernel/win/vardeno/dll/Packet.h"
#include "kernel/win/vardeno/dll/PacketHandler.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Morvane::Kernel::Vardeno::Dll {

inline constexpr std::uint32_t kConnectionThreadCount = 16;

// "\VardenoServer" followed by the build number.
std::wstring CommunicationPortName();

class Connection final : public Usermode::Minifilter::FltMessageHandler {
public:
    // The connection id is new for every connection made in the process.
    explicit Connection(PacketHandler* handler);
    // Terminates, then waits for every worker thread. Must not run on a worker.
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to the port with the context {process id, connection id, "VdCm"} and starts the
    // workers. The transport's error on failure ("Flt server connection failed", ...).
    Common::Error Connect();

    // Wakes the workers and ends the port connection; does not wait for them. Harmless when not
    // connected and when called again.
    void Terminate();

    std::uint64_t GetId() const noexcept { return id_; }

    // Sends the reply packet: "Pool allocation for reply packet failed" (8) without one, "Reply
    // size mismatch" (87) when replyLength is not its size, "Connection already terminated"
    // once the transport is gone, or the transport's error.
    Common::Error SendReply(Driver::Api::PacketInterface* reply, std::uint32_t replyLength, std::uint64_t messageId);

    Common::Error PrepareMessageHandler() override;
    void HandleMessage(std::uint64_t messageId, std::uint32_t replyLength, std::byte* body, std::uint32_t bodySize,
                       bool* closeRequested) override;
    void FinalizeMessageHandler() override;

private:
    // The transport as it stands once no connect is under way; workers use it only while it
    // lives, since destroying it waits for them.
    Usermode::Minifilter::FltConnection* Transport();

    const std::uint32_t threadCount_ = kConnectionThreadCount;
    const std::uint64_t id_;
    std::shared_ptr<Usermode::Minifilter::FltConnection> transport_;  // guarded by lock_
    // The transport once connected, for the replies of the workers without the lock: null
    // before the connect has finished and once the transport is being destroyed.
    std::atomic<Usermode::Minifilter::FltConnection*> connected_{nullptr};
    UserMode::CriticalSection lock_;
    PacketHandler* const handler_;
};

}  // namespace Morvane::Kernel::Vardeno::Dll
