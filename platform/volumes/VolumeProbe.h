#pragma once

// Volumes and drive types of this machine, from the mount table and sysfs, in Windows terms.
//
//   VolumeProbe probe;                               // /proc/self/mountinfo and /sys
//   for (const VolumeInfo& volume : probe.Volumes()) // each volume with its mount points
//       for (const std::wstring& mountPoint : volume.mountPoints) ...   // L"Z:\\boot\\efi\\"
//   std::uint32_t type = probe.DriveType(L"C:\\");   // DriveType::Fixed
//   bool usb = probe.IsUsb(L"E:\\");
//
// Windows paths come from the volume table (platform/fs). A volume is a mounted file system
// that stores files locally (a block device, or a local file system such as overlay or
// btrfs); pseudo, memory and network file systems are not volumes. Tests pass a fake
// mountinfo file and sysfs tree.

#include "platform/volumes/MountTable.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Platform::Volumes {

// The drive types of GetDriveTypeW.
namespace DriveType {
inline constexpr std::uint32_t Unknown = 0;
inline constexpr std::uint32_t NoRootDir = 1;
inline constexpr std::uint32_t Removable = 2;
inline constexpr std::uint32_t Fixed = 3;
inline constexpr std::uint32_t Remote = 4;
inline constexpr std::uint32_t CdRom = 5;
inline constexpr std::uint32_t RamDisk = 6;
}  // namespace DriveType

struct SystemSources {
    std::filesystem::path mountInfo = "/proc/self/mountinfo";
    std::filesystem::path sysfs = "/sys";
};

struct VolumeInfo {
    std::wstring name;                      // "\\?\Volume{major-minor}\" style name of our own
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::vector<std::wstring> mountPoints;  // Windows form, each ending in '\'
};

class VolumeProbe {
public:
    explicit VolumeProbe(SystemSources sources = {});

    const std::vector<MountEntry>& Mounts() const { return mounts_; }
    // Volumes in the order their first mount appears; mount points in mount-table order.
    // Mount points that no Windows path can name are left out.
    std::vector<VolumeInfo> Volumes() const;
    // GetDriveTypeW for a root path ("C:\", "Z:\mnt\usb\"); NoRootDir when the path is not the
    // root of a drive or of a mounted file system.
    std::uint32_t DriveType(std::wstring_view rootPath) const;
    // True when the drive of the path (its first character) lives on a block device attached
    // over USB.
    bool IsUsb(std::wstring_view path) const;

    // The mount that holds a native path (the last of the longest matching mount points).
    std::optional<MountEntry> MountOf(const std::filesystem::path& nativePath) const;
    // The type that a mount's file system and device give.
    std::uint32_t TypeOfMount(const MountEntry& mount) const;

private:
    std::optional<std::filesystem::path> DeviceFolder(std::uint32_t major, std::uint32_t minor) const;

    SystemSources sources_;
    std::vector<MountEntry> mounts_;
};

}  // namespace Morvane::Platform::Volumes
