#pragma once

// Conversion of registry key paths between the form programs use ("HKEY_LOCAL_MACHINE\...") and
// the kernel's object path ("\REGISTRY\MACHINE\..."). Both work in place and answer a Win32
// status: 0 when the path is in the wanted form afterwards, 50 when no root matches. Only whole
// roots with their trailing backslash match: "HKEY_LOCAL_MACHINE" alone or "HKLM\" do not.

#include <cstdint>
#include <string>

namespace Morvane::Kernel::Vardeno::Dll {

// Client form to kernel form, for the key masks sent to the driver. The whole path is
// upper-cased first (with the C library's mapping of the current locale) and stays so, also
// when no root matches. "HKEY_CURRENT_USER\" becomes "\REGISTRY\USER\*\": every user's hive.
std::uint32_t ConvertRegistryPath(std::wstring& path);

// Kernel form to client form, for key paths the driver reports: "\REGISTRY\MACHINE\" and
// "\REGISTRY\USER\" (compared ignoring case) become "HKEY_LOCAL_MACHINE\" and "HKEY_USERS\"; the
// rest of the path keeps its case, and a path already in client form stays as it is.
std::uint32_t ConvertKernelRegistryPath(std::wstring& path);

}  // namespace Morvane::Kernel::Vardeno::Dll
