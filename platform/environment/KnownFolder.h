#pragma once

// The shell's known folders that the settings can name, by their CSIDL numbers.
//
//   GetKnownFolderPath(KnownFolder::ProgramFilesX86)   -> L"C:\\Program Files (x86)"
//   GetKnownFolderPath(0x0005)                         -> nothing (not one of ours)
//
// Stand-in: SHGetFolderPathW asks the shell; here each folder is the value of its environment
// variable (LOCALAPPDATA, ProgramFiles, ProgramFiles(x86), SystemRoot), whose defaults the
// environment layer has. Nothing for an unknown id or a variable that is unset or empty.

#include <cstdint>
#include <optional>
#include <string>

namespace Morvane::Platform::Environment {

namespace KnownFolder {
inline constexpr std::uint32_t LocalAppData = 0x001C;     // CSIDL_LOCAL_APPDATA
inline constexpr std::uint32_t Windows = 0x0024;          // CSIDL_WINDOWS
inline constexpr std::uint32_t ProgramFiles = 0x0026;     // CSIDL_PROGRAM_FILES
inline constexpr std::uint32_t ProgramFilesX86 = 0x002A;  // CSIDL_PROGRAM_FILESX86
}  // namespace KnownFolder

std::optional<std::wstring> GetKnownFolderPath(std::uint32_t folderId);

}  // namespace Morvane::Platform::Environment
