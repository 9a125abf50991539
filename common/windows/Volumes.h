#pragma once

// Volumes and drive kinds of the machine in Windows terms (over platform/volumes).
//
//   for (const std::wstring& root : ListFixedVolumes()) ...   // L"Z:\\", ...
//   DriveKind kind = GetDriveKind(L"E:\\");                    // Removable for a USB disk
//
// Each function also takes a VolumeProbe, so that tests can use a fake mount table and sysfs.
// They log nothing and throw nothing.

#include "platform/volumes/VolumeProbe.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Morvane::Dravik::Common::Windows {

// The Windows drive types, except that a fixed disk on a USB bus counts as removable. The
// numbers are those of Platform::Volumes::DriveType.
enum class DriveKind : std::uint32_t {
    Unknown = Platform::Volumes::DriveType::Unknown,
    NoRootDir = Platform::Volumes::DriveType::NoRootDir,
    Removable = Platform::Volumes::DriveType::Removable,
    Fixed = Platform::Volumes::DriveType::Fixed,
    Remote = Platform::Volumes::DriveType::Remote,
    CdRom = Platform::Volumes::DriveType::CdRom,
    RamDisk = Platform::Volumes::DriveType::RamDisk,
};

// Every mount point of every volume, then the root of every other lettered drive.
std::vector<std::wstring> ListVolumeMountPoints();
std::vector<std::wstring> ListVolumeMountPoints(const Platform::Volumes::VolumeProbe& probe);

// True when the storage device of the drive named by the path's first character is on USB.
bool IsUsbDrive(const std::wstring& path);
bool IsUsbDrive(const std::wstring& path, const Platform::Volumes::VolumeProbe& probe);

DriveKind GetDriveKind(const std::wstring& rootPath);
DriveKind GetDriveKind(const std::wstring& rootPath, const Platform::Volumes::VolumeProbe& probe);

// The mount points of ListVolumeMountPoints whose kind is Fixed, in the same order.
std::vector<std::wstring> ListFixedVolumes();
std::vector<std::wstring> ListFixedVolumes(const Platform::Volumes::VolumeProbe& probe);

}  // namespace Morvane::Dravik::Common::Windows
