#pragma once

// Whether a process may touch one of the protected registry keys and values (the service's
// stop-flag values and the trusted vendors' items), asked by the registry monitor on the driver
// API's callback threads (protection/decisions/RegistryProtector.h).
//
//   protector.CheckKeyAccess(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso", accessor);
//   protector.CheckValueAccess(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso", L"Licence", accessor);

#include "common/identity/ProcessInfo.h"

#include <string>

namespace Morvane::Dravik::Tervalis::Protection {

class RegistryProtectorInterface {
public:
    virtual ~RegistryProtectorInterface() = default;

    // True allows.
    virtual bool CheckKeyAccess(const std::wstring& key, const ProcessInfo& accessor) = 0;
    virtual bool CheckValueAccess(const std::wstring& key, const std::wstring& valueName,
                                  const ProcessInfo& accessor) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
