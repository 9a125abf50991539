#pragma once

// The process-wide module of the test service: it owns the one session (the session slot) that
// the COM objects forward to. The slot is guarded by a lock; every method works on its own
// reference, so a session deleted during another call goes when that call has finished.

#include "kernel/win/vardeno/control/service/DriverApiInterface.h"
#include "kernel/win/vardeno/control/service/Session.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Morvane::Kernel::Vardeno::Control {

class Service {
public:
    explicit Service(DriverApiInterface& api) : api_(api) {}
    // Empties the slot, so a session the client never deleted is deleted in the driver.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // E_OUTOFMEMORY when a session exists; the driver API status as an HRESULT of the Win32
    // facility when the new session fails; S_OK.
    std::uint32_t CreateSessionInstance(const std::wstring& storageVolume, const std::wstring& recoveredFilesFolder,
                                        std::uint64_t storageSize, std::uint32_t maxFiles, std::uint32_t maxFileSize);
    // S_OK, or 0x80070490 without a session.
    std::uint32_t DeleteSessionInstance();
    std::shared_ptr<Session> GetSessionInstance();
    // Empties the slot without a trace: the session goes once no call holds it any longer.
    void Close();

private:
    DriverApiInterface& api_;
    std::mutex slotLock_;
    std::shared_ptr<Session> session_;
};

}  // namespace Morvane::Kernel::Vardeno::Control
