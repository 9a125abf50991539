#pragma once

// What the framework needs of the machine: environment expansion, the mapping of Windows-form
// paths to native ones, text encodings and registry values. Everything goes through here so that
// the framework meets the platform layer in one place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Kernel::UserMode::System {

// Expands %NAME% references as Windows does (case-insensitive names, standard defaults such as
// ALLUSERSPROFILE = C:\ProgramData); nothing when the expansion fails.
std::optional<std::wstring> ExpandEnvironment(std::wstring_view text);

// The native path of a Windows-form path (drive letter or device), or nothing.
std::optional<std::filesystem::path> ToNativePath(std::wstring_view windowsPath);
// The native path of a path the driver-side tools take: a native absolute path as it is, or a
// Windows-form path through the drive table; nothing for relative paths.
std::optional<std::filesystem::path> ResolvePath(std::wstring_view path);
// The Windows form of a native path, or nothing.
std::optional<std::wstring> ToWindowsPath(const std::filesystem::path& nativePath);

std::string ToUtf8(std::wstring_view text);
// The little-endian UTF-16 bytes of the text, without terminator.
std::vector<std::uint8_t> ToUtf16LeBytes(std::wstring_view text);

// The Win32 error number of an errno value.
std::uint32_t Win32ErrorFromErrno(int errnoValue);

// The Win32 error of a failed call on the path: a missing name is ERROR_FILE_NOT_FOUND (2) when
// its folder exists and ERROR_PATH_NOT_FOUND (3) when the folder is missing, as Windows tells them apart.
std::uint32_t Win32ErrorForPath(int errnoValue, const std::filesystem::path& path);

// A REG_DWORD value under HKEY_LOCAL_MACHINE\<subKey>; nothing for a missing key or value or a
// value of another type.
std::optional<std::uint32_t> ReadMachineDword(std::wstring_view subKey, std::wstring_view valueName);

}  // namespace Morvane::Kernel::UserMode::System
