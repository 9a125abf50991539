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
//   IsValidRecoveredFilesFolder(L"D:\\a\0b", probe)            -> false (a control character)
//   IsValidRecoveredFilesFolder(L"C:\\ProgramData\\Morvane\\Tervalis\\Logs\\R", probe,
//                               {L"C:\\ProgramData\\Morvane\\Tervalis"})   -> false (inside the service's own)
//
// Nothing logs or throws.

#include "platform/volumes/VolumeProbe.h"

#include <string>
#include <vector>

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

// True when the text holds a control character (U+0000 to U+001F, U+007F to U+009F). No file
// system path of the settings may hold one: the settings file could not be written with it.
bool HasControlCharacter(const std::wstring& text);

// True when the folder is one of the given folders or lies inside one: compared as Windows paths
// element by element without regard to case, and as the native folders they map to (so another
// drive name of the same folder is caught too).
bool IsWithinAny(const std::wstring& folder, const std::vector<std::wstring>& folders);

// A folder on a fixed data drive without a "." or ".." element or a control character, and not
// one of the service's own folders (its program, data and log folders) nor inside one. The
// service writes restored files there with full rights, so a folder that names its way out of
// itself, into the host's own files or into the service's own, is refused too.
bool IsValidRecoveredFilesFolder(const std::wstring& folder, const Platform::Volumes::VolumeProbe& probe,
                                 const std::vector<std::wstring>& serviceFolders = {});

// What the request handler checks a recovered-files folder against besides its text.
struct RecoveredFolderRules {
    // The service's own folders, Windows form (program, data and log folders).
    std::vector<std::wstring> serviceFolders;
    // Where the drive kinds are read (the system's mount table and sysfs by default).
    Platform::Volumes::SystemSources volumeSources;
};

bool IsValidRecoveredFilesFolder(const std::wstring& folder, const RecoveredFolderRules& rules);

}  // namespace Morvane::Dravik::Tervalis::Protocol
