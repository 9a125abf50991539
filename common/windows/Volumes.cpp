/*
 * Merges the probe's mount points with the platform's drive table and sorts the results into drive
 * kinds. ListFixedVolumes filters ListVolumeMountPoints through GetDriveKind, which in turn asks
 * IsUsbDrive, all with the same probe. The overloads without a probe build a fresh one for each
 * call.
 */
#include "common/windows/Volumes.h"

#include "platform/fs/VolumeTable.h"
#include "platform/text/CaseFolding.h"

#include <set>

namespace Morvane::Dravik::Common::Windows {

namespace Vol = Platform::Volumes;

std::vector<std::wstring> ListVolumeMountPoints(const Vol::VolumeProbe& probe)
{
    std::vector<std::wstring> results;
    std::set<wchar_t> lettersSeen;
    for (const auto& volume : probe.Volumes()) {
        for (const auto& mountPoint : volume.mountPoints) {
            if (mountPoint.size() >= 2 && mountPoint[1] == L':') {
                lettersSeen.insert(Platform::Text::ToUpper(mountPoint[0]));
            }
            results.push_back(mountPoint);
        }
    }
    for (const auto& drive : Platform::Fs::Volumes()) {
        if (lettersSeen.count(drive.letter) == 0) {
            results.push_back(std::wstring(1, drive.letter) + L":\\");
        }
    }
    return results;
}

std::vector<std::wstring> ListVolumeMountPoints()
{
    return ListVolumeMountPoints(Vol::VolumeProbe());
}

bool IsUsbDrive(const std::wstring& path, const Vol::VolumeProbe& probe)
{
    // An empty path has no drive letter to ask about.
    return !path.empty() && probe.IsUsb(path);
}

bool IsUsbDrive(const std::wstring& path)
{
    return IsUsbDrive(path, Vol::VolumeProbe());
}

DriveKind GetDriveKind(const std::wstring& rootPath, const Vol::VolumeProbe& probe)
{
    const std::uint32_t type = probe.DriveType(rootPath);
    // USB disks that report themselves as fixed become removable here, which also keeps them out
    // of ListFixedVolumes.
    if (type == Vol::DriveType::Fixed && IsUsbDrive(rootPath, probe)) {
        return DriveKind::Removable;
    }
    // The enum shares the platform's numbers, so a cast is enough; a number above RamDisk has no
    // enumerator and becomes Unknown.
    return type <= Vol::DriveType::RamDisk ? static_cast<DriveKind>(type) : DriveKind::Unknown;
}

DriveKind GetDriveKind(const std::wstring& rootPath)
{
    return GetDriveKind(rootPath, Vol::VolumeProbe());
}

std::vector<std::wstring> ListFixedVolumes(const Vol::VolumeProbe& probe)
{
    std::vector<std::wstring> fixed;
    for (auto& mountPoint : ListVolumeMountPoints(probe)) {
        if (GetDriveKind(mountPoint, probe) == DriveKind::Fixed) {
            // Moving is fine because the loop owns the temporary list, but mountPoint must not be
            // used afterwards.
            fixed.push_back(std::move(mountPoint));
        }
    }
    return fixed;
}

std::vector<std::wstring> ListFixedVolumes()
{
    return ListFixedVolumes(Vol::VolumeProbe());
}

}  // namespace Morvane::Dravik::Common::Windows
