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

// Makes a log folder (as GetLogFolder gives it) ready for files that only this process's user
// reads: the trace holds what the protection acts on and where it does not look. Each folder
// from the product's own folder down to the log folder's parent must be a folder of this
// process's user or of root that group and others cannot write, else the log folder is not
// used. The log folder is created with mode 0700; an existing one of this process's user is
// narrowed to 0700 and its files to 0600 (as an earlier version left them 0755 and 0644); one
// of another user, one that group or others can write, or anything else at its place, is moved
// aside to "<name>.untrusted-<seconds since 1970>" and made afresh. Call it after
// RemoveReparsePointsAlongPath. What it changed or refused goes to the debugger output, one line
// each: "Log folder C:\...\VardenoLogs\ was made by user 1000: moved aside to ...". True when
// the folder is ready.
bool PreparePrivateLogFolder(const std::wstring& folder);

// Removes a symbolic link found at the path and reports it to the debugger output as
// "Deleted symlink for "<path>", Win32 error = <result>".
void RemoveReparsePoint(const std::wstring& path);

// RemoveReparsePoint on every prefix of the path, shortest first, from the product's own folder
// down; prefixes above that folder, and paths outside it, are left alone.
void RemoveReparsePointsAlongPath(const std::wstring& path);

}  // namespace Morvane::Kernel::UserMode::Diagnostics
