#pragma once

// Symbolic links on the native side of a path: whether a path is one, and removing one without
// touching what it points to.
//
//   if (IsLink(*ToNativePath(L"C:\\Restored\\server"))) RemoveLink(...);   // 0, or a Win32 status
//
// Stand-in: Windows counts symbolic links and directory junctions (mount-point reparse points)
// as links. Here a symbolic link is a link; a mount point (a bind or file-system mount) is an
// ordinary folder, not a link, and is never removed.

#include <cstdint>
#include <filesystem>

namespace Morvane::Platform::Fs {

// The path itself, not what it points to, is a symbolic link. False when it cannot be read.
bool IsLink(const std::filesystem::path& nativePath);

// Removes the link itself. 0; 4390 (not a reparse point) when the path is no link; otherwise
// the Win32 status of the failure. The last error is set on failure.
std::uint32_t RemoveLink(const std::filesystem::path& nativePath);

}  // namespace Morvane::Platform::Fs
