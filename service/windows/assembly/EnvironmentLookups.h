#pragma once

// The environment and folder look-ups of the backend build.
//
//   std::wstring data = GetProgramDataFolder();      // L"C:\\ProgramData"
//   std::wstring drive = GetSystemFolderPath();      // L"C:\\"
//
// Each throws std::runtime_error with its failure text: "Failed to get environment variable"
// for a variable that is missing or set to empty text, "Failed to get system directory".

#include <string>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Backend::Windows {

std::wstring GetEnvironmentVariableString(std::wstring_view name);
// "PROGRAMDATA".
std::wstring GetProgramDataFolder();
// "SYSTEMROOT".
std::wstring GetSystemRootFolder();
// The Windows system directory: "%SystemRoot%\System32".
std::wstring GetSystemDirectoryPath();
// The root of the drive of the system directory (L"C:\\"), empty when it holds no ":\".
std::wstring GetSystemFolderPath();
// The drive root of a directory text: up to and including the first ":\", else empty text.
std::wstring DriveRootOf(std::wstring_view directory);

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
