#pragma once

// One protection session of a client: its id, its own copy of the client's parameters, and while
// it runs the connection to the driver's communication port, whose workers hand every
// notification to HandlePacket, which calls the client's callbacks.
//
//   auto session = std::make_shared<Session>(id, &parameters);   // the client's block is copied
//   if (Common::Error error = session->Start(); !error.IsEmpty()) ...
//   std::uint64_t connectionId = session->GetConnectionId();     // sent with the start request
//   ... callbacks run on up to 16 worker threads ...
//   session->Stop();   // returns once no callback of the session runs any more

#include "core/common/Error.h"
#include "kernel/win/framework/usermode/CriticalSection.h"
#include "kernel/win/framework/usermode/objects/Guid.h"
#include "kernel/win/vardeno/dll/Connection.h"
#include "kernel/win/vardeno/dll/PacketHandler.h"
#include "contracts/vardeno/VardenoDriverApi.h"

#include <cstdint>
#include <memory>

namespace Morvane::Kernel::Vardeno::Dll {

// The Win32 error of a stop asked for by one of the session's own callbacks, which would wait
// for itself: ERROR_POSSIBLE_DEADLOCK.
inline constexpr std::uint32_t kStopFromOwnCallbackError = 1131;

class Session final : public PacketHandler {
public:
    // Copies the id and the whole parameter block; the client's block is not read afterwards.
    Session(const Shared::Guid& id, const VardenoSessionParameters* parameters);
    // Stops the session.
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Connects a new connection to the driver's port. "Connection already exists" with Windows
    // error 183 while running (the running connection is untouched); the connect's error when
    // it fails (the session stays stopped).
    Common::Error Start();

    // Ends the connection and waits until every worker has finished its callback; then no
    // callback of the session runs any more. Nothing to do when stopped. Called on a thread
    // that is running one of the session's callbacks, it would wait for itself: it fails with
    // code 1 and Windows error 1131 and changes nothing.
    Common::Error Stop();

    // The id of the running connection, 0 when stopped.
    std::uint64_t GetConnectionId() const;
    const Shared::Guid& GetId() const noexcept { return id_; }
    const VardenoSessionParameters& GetParameters() const noexcept { return parameters_; }

    // True on a thread that is running one of this session's callbacks.
    bool IsInOwnCallback() const noexcept;
    // True on a thread that is running a callback of any session.
    static bool IsCallbackThread() noexcept;

    // Calls the client's callback for the packet and returns the reply (Part of the dispatch);
    // null when no reply could be made. Takes no lock.
    std::unique_ptr<Driver::Api::PacketInterface> HandlePacket(std::span<std::byte> packet,
                                                               bool* closeRequested) override;

private:
    const Shared::Guid id_;
    const VardenoSessionParameters parameters_;
    std::unique_ptr<Connection> connection_;  // guarded by lock_
    mutable UserMode::CriticalSection lock_;
};

}  // namespace Morvane::Kernel::Vardeno::Dll
