/*
 * Builds a component's registry key path once and looks up DWORD settings under it.
 */
#include "kernel/win/framework/usermode/diagnostics/RegistrySettings.h"

#include "kernel/win/framework/usermode/system/MachineAccess.h"

namespace Morvane::Kernel::UserMode::Diagnostics {

RegistrySettings::RegistrySettings(const std::wstring& component) : keyPath_(L"SOFTWARE\\Morvane\\" + component) {}

std::uint32_t RegistrySettings::GetDword(std::wstring_view valueName, std::uint32_t defaultValue) const
{
    // A stored 0 counts as a value; only an empty optional gives the default.
    return System::ReadMachineDword(keyPath_, valueName).value_or(defaultValue);
}

}  // namespace Morvane::Kernel::UserMode::Diagnostics
