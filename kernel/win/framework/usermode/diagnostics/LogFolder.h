#pragma once

// The per-component log folder under the machine-wide program-data folder, its creation, and the
// removal of links planted in its path.

#include <string>

namespace Morvane::Kernel::UserMode::Diagnostics {

// "%ALLUSERSPROFILE%\Morvane\" expanded, then the component with its first letter in upper case
// and "Logs\": C:\ProgramData\Morvane\VardenoLogs\ for "Vardeno". Empty when the expansion fails.
std::wstring GetLogFolder(const std::wstring& component);

// The product's own folder, "%ALLUSERSPROFILE%\Morvane" expanded, without a final backslash.
std::wstring GetProductDataFolder();

// Creates every directory of a drive-letter path ("X:\a\b", separators '\' and '/'). True when
// every level exists afterwards; false for a path without a drive or when a level cannot be made.
bool CreateDirectories(const std::wstring& path);
inline bool CreateDirectoryTree(const std::wstring& path)
{
    return CreateDirectories(path);
}

// Removes a symbolic link found at the path and reports it to the debugger output as
// "Deleted symlink for "<path>", Win32 error = <result>".
void RemoveReparsePoint(const std::wstring& path);

// RemoveReparsePoint on every prefix of the path, shortest first, from the product's own folder
// down; prefixes above that folder, and paths outside it, are left alone.
void RemoveReparsePointsAlongPath(const std::wstring& path);

}  // namespace Morvane::Kernel::UserMode::Diagnostics
