#pragma once

// Whether a Windows-form path names a network location: a UNC path ("\\server\share\x",
// "\\?\UNC\server\share\x") or a path on a drive that the volume table marks Remote (kind 4).
//
//   IsNetworkPath(L"\\\\server\\share\\a.txt")   -> true
//   IsNetworkPath(L"C:\\Data\\a.txt")            -> false (unless C: is a Remote entry)
//
// Device paths ("\\.\C:", "\\?\C:\x") count by their drive. Nothing is read from the network.

#include <string_view>

namespace Morvane::Platform::Fs {

bool IsNetworkPath(std::wstring_view windowsPath);

}  // namespace Morvane::Platform::Fs
