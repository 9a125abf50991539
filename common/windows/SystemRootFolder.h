#pragma once

// The Windows folder of the machine, as the SystemRoot environment variable names it.
//
//   std::wstring windows = GetSystemRootFolder();    // L"C:\\Windows" unless SystemRoot says otherwise
//
// Names compare case-insensitively (SYSTEMROOT is SystemRoot). A variable that is unset or empty
// gives the default C:\Windows of the environment layer (platform/environment/Environment.h);
// a terminating NUL is dropped. Never fails.

#include <string>

namespace Morvane::Dravik::Common::Windows {

std::wstring GetSystemRootFolder();

}  // namespace Morvane::Dravik::Common::Windows
