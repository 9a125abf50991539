#pragma once

// Whether a path lies on a fixed drive: the kind of the root of the path's drive letter
// (common/windows/Volumes.h) is Fixed. A USB disk counts as removable, so it is not fixed.
//
//   IsFixedDrive(L"C:\\Recovered")            -> true for the system disk
//   IsFixedDrive(L"\\\\server\\share\\x")     -> false (no drive letter)
//   IsFixedDrive(L"Q:\\x")                    -> false when the volume table has no Q:
//
// Header-only, so that users of the service host's interface call it without linking the
// service host. Logs nothing, throws nothing.

#include "common/windows/Volumes.h"
#include "platform/paths/WindowsPath.h"

#include <string>

namespace Morvane::Dravik::Tervalis {

// The root ("D:\") of the path's drive letter; empty when the path has no drive letter.
inline std::wstring DriveRootOf(const std::wstring& path)
{
    const wchar_t letter = Platform::Paths::DriveLetter(path);
    return letter == 0 ? std::wstring{} : std::wstring{letter, L':', L'\\'};
}

inline bool IsFixedDrive(const std::wstring& path, const Platform::Volumes::VolumeProbe& probe)
{
    const std::wstring root = DriveRootOf(path);
    return !root.empty() && Common::Windows::GetDriveKind(root, probe) == Common::Windows::DriveKind::Fixed;
}

inline bool IsFixedDrive(const std::wstring& path)
{
    const std::wstring root = DriveRootOf(path);
    return !root.empty() && Common::Windows::GetDriveKind(root) == Common::Windows::DriveKind::Fixed;
}

}  // namespace Morvane::Dravik::Tervalis
