#pragma once

// The checks of a path that a client asks to put on a user path list, and of a folder that it
// asks the service to write recovered files to.
//
//   IsInvalidPath(L"C:")                    -> false (a drive alone is valid)
//   IsInvalidPath(L"C:\\tools\\a?.exe")     -> true  (a wildcard after the drive)
//   IsInvalidPath(L"tools\\a.exe")          -> true  (no drive letter)
//   IsInvalidPath(L"\\\\server\\share\\a")  -> true  (no drive letter; the network test comes first)
//
//   IsValidRecoveredFilesFolder(L"D:\\Recovered", probe)      -> true on a fixed disk
//   IsValidRecoveredFilesFolder(L"D:\\a\\..\\Windows", probe) -> false
//   IsValidRecoveredFilesFolder(L"Z:\\etc", probe)            -> false (the host's /etc)
//
// Nothing logs or throws.

#include "platform/volumes/VolumeProbe.h"

#include <string>

namespace Morvane::Dravik::Tervalis::Protocol {

// True (refused) for a path without a drive letter, and for a longer path that has one of
// < > : " / | ? * after its first two characters.
bool IsInvalidPath(const std::wstring& path);

// True when one of the path's elements between separators is "." or "..".
bool HasDotElement(const std::wstring& path);

// True when the folder lies on a data drive of the machine: not on a drive that is the host's
// whole file system (Z:), and not in one of the host's system folders (/etc, /usr, /proc, ...)
// whatever drive names it.
bool IsOnDataDrive(const std::wstring& folder);

// A folder on a fixed data drive without a "." or ".." element. The service writes restored
// files there with full rights, so a folder that names its way out of itself, or into the
// host's own files, is refused too.
bool IsValidRecoveredFilesFolder(const std::wstring& folder, const Platform::Volumes::VolumeProbe& probe);

}  // namespace Morvane::Dravik::Tervalis::Protocol
