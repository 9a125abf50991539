/*
 * Starts and stops a session's single connection and runs the client's callbacks for the packets
 * that reach HandlePacket. HandlePacket marks its thread with the session while the dispatch runs,
 * and Stop reads that mark to refuse a call that would wait for its own thread. The lock guards
 * only the connection pointer; the parameters are const and are read without it.
 */
#include "kernel/win/vardeno/dll/Session.h"

#include "kernel/win/vardeno/dll/NotificationDispatch.h"

#include <new>

namespace Morvane::Kernel::Vardeno::Dll {

namespace {

// The session whose packet the calling thread is handling, if any.
thread_local const Session* dispatchingSession = nullptr;

// Puts back the former mark instead of null, so a dispatch nested in another on the same thread
// leaves the outer session's mark intact, also when an exception passes through.
class DispatchScope {
public:
    explicit DispatchScope(const Session* session) : previous_(dispatchingSession) { dispatchingSession = session; }
    ~DispatchScope() { dispatchingSession = previous_; }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

private:
    const Session* previous_;
};

}  // namespace

Session::Session(const Shared::Guid& id, const VardenoSessionParameters* parameters)
    : id_(id), parameters_(*parameters)
{
}

Session::~Session()
{
    Stop();
}

Common::Error Session::Start()
{
    UserMode::CriticalSectionLock lock(lock_);
    if (connection_) {
        return Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure, "Connection already exists")
            .AddWindowsError(183);
    }
    auto connection = std::unique_ptr<Connection>(new (std::nothrow) Connection(this));
    if (!connection) {
        return Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure, "Connection allocation failed")
            .AddWindowsError(8);
    }
    if (Common::Error error = connection->Connect(); !error.IsEmpty()) {
        return error;
    }
    // Stored only once connected, so a failed start leaves the session stopped and Start can be
    // called again.
    connection_ = std::move(connection);
    return {};
}

Common::Error Session::Stop()
{
    // Tested before taking the lock: another thread may already be in Stop, holding the lock while
    // it waits for this very callback.
    if (IsInOwnCallback()) {
        return Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure,
                             "Session stopped from its own callback")
            .AddWindowsError(kStopFromOwnCallbackError);
    }
    UserMode::CriticalSectionLock lock(lock_);
    if (connection_) {
        connection_->Terminate();
        // Destroying the connection waits for its workers.
        connection_.reset();
    }
    return {};
}

std::uint64_t Session::GetConnectionId() const
{
    UserMode::CriticalSectionLock lock(lock_);
    return connection_ ? connection_->GetId() : 0;
}

bool Session::IsInOwnCallback() const noexcept
{
    return dispatchingSession == this;
}

bool Session::IsCallbackThread() noexcept
{
    return dispatchingSession != nullptr;
}

std::unique_ptr<Driver::Api::PacketInterface> Session::HandlePacket(std::span<std::byte> packet, bool* closeRequested)
{
    *closeRequested = false;
    // Taking lock_ here would deadlock with Stop, which holds it until the workers are done.
    DispatchScope scope(this);
    try {
        return DispatchNotification(parameters_, packet);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace Morvane::Kernel::Vardeno::Dll
