#pragma once

// Maps Windows-form paths to native ones and back through the volume table (VolumeTable.h).
// Never hand a Windows-form path to std::filesystem: map it first.
//
//   ToNativePath(L"C:\\ProgramData\\x")             -> <machine root>/drives/C/ProgramData/x
//   ToNativePath(L"\\Device\\HarddiskVolume2\\x")  -> <machine root>/drives/C/x
//   ToWindowsPath("/usr/bin/python3")               -> L"Z:\\usr\\bin\\python3"
//   ToDevicePath(L"C:\\x")                          -> L"\\Device\\HarddiskVolume2\\x"
//   FromDevicePath(L"\\Device\\HarddiskVolume2\\x") -> L"C:\\x"
//
// "." and ".." are resolved by name and never climb above the drive's root. Accepted forms:
// "C:\...", "\\?\C:\...", "\??\C:\...", "\\.\C:\..." and device paths. A name that exists on
// disk under another case is found (Windows names are case-insensitive); missing names keep
// the spelling given. Nothing (std::nullopt) when the drive or device is not in the table, for
// relative and UNC paths, and for native paths that a Windows path cannot express.

#include "platform/fs/VolumeTable.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Platform::Fs {

std::optional<std::filesystem::path> ToNativePath(std::wstring_view windowsPath);
// The same for a path on a drive letter, under the volume of that letter the caller has found
// (FindVolume): the volume table is not read again. Nothing for a path on another drive.
std::optional<std::filesystem::path> ToNativePath(const Volume& volume, std::wstring_view windowsPath);
std::optional<std::wstring> ToWindowsPath(const std::filesystem::path& nativePath);
std::optional<std::wstring> ToDevicePath(std::wstring_view windowsPath);
std::optional<std::wstring> FromDevicePath(std::wstring_view devicePath);

// SetCurrentDirectoryW: makes the folder of the Windows-form path the process's current
// directory. Returns 0, or the Win32 error (also stored as the last error): PathNotFound for a
// path on no drive of the table, else the error of the native call (a missing folder: 2).
std::uint32_t SetCurrentDirectory(std::wstring_view windowsPath);

}  // namespace Morvane::Platform::Fs
