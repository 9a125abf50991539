/*
 * Keeps at most one session in a locked slot and hands out shared references to it, so that
 * emptying the slot and destroying the session are separate events.
 */
#include "kernel/win/vardeno/control/service/ServiceModule.h"

#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "platform/com/ComTypes.h"

namespace Morvane::Kernel::Vardeno::Control {

Service::~Service()
{
    Close();
}

void Service::Close()
{
    // Declared outside the locked block, so when this is the last reference the session's
    // destructor, which calls the driver API, runs after the lock is released.
    std::shared_ptr<Session> session;
    {
        const std::lock_guard lock(slotLock_);
        session.swap(session_);
    }
}

std::uint32_t Service::CreateSessionInstance(const std::wstring& storageVolume, const std::wstring& recoveredFilesFolder,
                                             std::uint64_t storageSize, std::uint32_t maxFiles,
                                             std::uint32_t maxFileSize)
{
    // Held through the whole construction, so two clients cannot both find the slot empty and each
    // build a session.
    const std::lock_guard lock(slotLock_);
    if (session_) {
        VARDENO_TRACE_E(L"Service[%p]: session already created\n", this);
        return Platform::Com::HResult::OutOfMemory;
    }
    std::uint32_t status = 0;
    auto session =
        std::make_shared<Session>(api_, storageVolume, recoveredFilesFolder, storageSize, maxFiles, maxFileSize, status);
    if (status != 0) {
        // The low 16 bits go into the Win32 facility: status 87 (0x57) becomes 0x80070057. The
        // failed session is destroyed on return and the slot stays empty.
        return 0x80070000u | (status & 0xFFFFu);
    }
    VARDENO_TRACE_T(L"Service[%p]: created session %ws\n", this, session->IdText());
    session_ = std::move(session);
    return Platform::Com::HResult::Ok;
}

std::uint32_t Service::DeleteSessionInstance()
{
    std::shared_ptr<Session> session;
    {
        const std::lock_guard lock(slotLock_);
        if (!session_) {
            VARDENO_TRACE_E(L"Service[%p]: no sessions found\n", this);
            return Contract::Results::NoSession;
        }
        session.swap(session_);
    }
    return Platform::Com::HResult::Ok;
}

std::shared_ptr<Session> Service::GetSessionInstance()
{
    const std::lock_guard lock(slotLock_);
    return session_;
}

}  // namespace Morvane::Kernel::Vardeno::Control
