#pragma once

// The entry point that names a packaged application's user model id (GetApplicationUserModelId,
// looked up by name in "Kernel32.dll" on Windows): (process id, length in/out, buffer) -> Win32
// status, 122 when the process has a package identity and the buffer is too small.
//
//   if (ApplicationUserModelIdEntry entry = FindApplicationUserModelIdEntry()) ...   // never here
//
// Stand-in: there are no packaged applications here, so the entry is null, as on a Windows that
// lacks the function, and no process is ever a packaged (UWP) one.

#include <cstdint>

namespace Morvane::Platform {

using ApplicationUserModelIdEntry = std::uint32_t (*)(std::uint32_t processId, std::uint32_t* length, wchar_t* buffer);

inline ApplicationUserModelIdEntry FindApplicationUserModelIdEntry() noexcept
{
    return nullptr;
}

}  // namespace Morvane::Platform
