#pragma once

// CVardenoService: the COM object of IVardenoService. It holds no data of its own and forwards
// every method to the module's session; no failure escapes it as an exception. A Common::Error
// raised inside a call (the driver API cannot be bound) answers the HRESULT it carries (E_FAIL
// when it carries none) and the server stays up.

#include "kernel/win/vardeno/control/service/ServiceModule.h"
#include "platform/com/ComServer.h"

namespace Morvane::Kernel::Vardeno::Control {

class CVardenoService final : public Platform::Com::ServerObject {
public:
    explicit CVardenoService(Service& module);
    ~CVardenoService() override;

    std::uint32_t Invoke(std::uint32_t slot, const std::vector<Platform::Com::Value>& arguments,
                         std::vector<Platform::Com::Value>& outs) noexcept override;

private:
    std::uint32_t CreateSession(const Contract::SessionParameters& parameters);
    std::uint32_t GetSession(const Platform::Com::Value& session, std::vector<Platform::Com::Value>& outs);
    std::uint32_t DeleteSession();
    // Track, Protect, Trust, StartSession, StopSession and RestoreFiles.
    std::uint32_t OnSession(Contract::Slot slot, const std::vector<Platform::Com::Value>& arguments);

    Service& module_;
};

// The served class of the test service.
Platform::Com::ServedClass VardenoServiceClass(Service& module);

}  // namespace Morvane::Kernel::Vardeno::Control
