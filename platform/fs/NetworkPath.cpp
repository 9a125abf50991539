/*
 * Decides from the text first: a UNC root is a network path without a table lookup. Other paths
 * count by their drive's entry, and a path with no drive letter or no entry is not a network path.
 */
#include "platform/fs/NetworkPath.h"

#include "platform/fs/VolumeTable.h"
#include "platform/paths/WindowsPath.h"
#include "platform/volumes/VolumeProbe.h"

namespace Morvane::Platform::Fs {

namespace {

bool IsUncRoot(std::wstring_view root)
{
    if (root.size() < 3 || !Paths::IsSeparator(root[0]) || !Paths::IsSeparator(root[1])) {
        return false;
    }
    // "\\?\UNC\server" has "UNC\" at positions 4 to 7 and is a UNC root; "\\?\C:" is not, and is
    // left to the drive check.
    if (root.size() >= 4 && (root[2] == L'?' || root[2] == L'.') && Paths::IsSeparator(root[3])) {
        return Paths::FoldCase(root.substr(4, 4)) == L"UNC\\";
    }
    return true;
}

}  // namespace

bool IsNetworkPath(std::wstring_view windowsPath)
{
    const std::wstring_view root = Paths::RootName(windowsPath);
    if (IsUncRoot(root)) {
        return true;
    }
    const wchar_t letter = Paths::DriveLetter(windowsPath);
    if (letter == 0) {
        return false;
    }
    const auto volume = FindVolume(letter);
    return volume && volume->kind == Volumes::DriveType::Remote;
}

}  // namespace Morvane::Platform::Fs
