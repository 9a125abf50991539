#pragma once

// The Windows system directory of the machine, where the system's own programs live.
//
//   std::wstring system = GetSystemDirectoryPath();   // L"C:\\Windows\\System32" unless SystemRoot says otherwise
//   JoinPath(system, L"conhost.exe");                 // L"C:\\Windows\\System32\\conhost.exe"
//
// Stand-in: Windows asks the kernel for the directory; we expand %SystemRoot%\System32 through
// the environment layer (platform/environment/Environment.h), whose SystemRoot defaults to
// C:\Windows. A SystemRoot that does not give an absolute path (an empty value) throws
// std::runtime_error("Failed to get system directory").

#include <string>

namespace Morvane::Dravik::Common::Windows {

std::wstring GetSystemDirectoryPath();

}  // namespace Morvane::Dravik::Common::Windows
