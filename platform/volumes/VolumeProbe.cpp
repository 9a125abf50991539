/*
 * Groups the machine's mounts into volumes and tells what kind of drive a path or mount is. The
 * constructor reads the mount table once and the queries work on that snapshot, so a mount made
 * later is not seen by them. A drive-type query turns the Windows path into a native one, picks
 * its mount and classifies that by file system first and by its sysfs device second. The USB query
 * goes the same way from drive to mount to sysfs folder.
 */
#include "platform/volumes/VolumeProbe.h"

#include "platform/fs/PathMapping.h"
#include "platform/fs/VolumeTable.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

namespace Morvane::Platform::Volumes {

namespace {

const std::set<std::string> kNetworkTypes = {"nfs",  "nfs4",   "cifs",      "smb3",  "smbfs", "sshfs", "fuse.sshfs",
                                             "9p",   "ceph",   "glusterfs", "fuse.glusterfs", "davfs", "fuse.davfs2",
                                             "afs",  "ncpfs",  "fuse.rclone"};
const std::set<std::string> kMemoryTypes = {"tmpfs", "ramfs"};
const std::set<std::string> kOpticalTypes = {"iso9660", "udf"};
// Needed for types such as overlay and btrfs, which report device major 0 and so cannot be told
// from proc or sysfs by their number.
const std::set<std::string> kLocalTypes = {"ext2",  "ext3",    "ext4",  "xfs",   "btrfs", "zfs",  "overlay", "vfat",
                                           "exfat", "ntfs",    "ntfs3", "fuseblk", "f2fs", "jfs", "reiserfs", "msdos",
                                           "hfsplus", "bcachefs", "nilfs2", "squashfs", "erofs"};

// Resolves symbolic links in the part of the path that exists and keeps the rest, so a path that
// is not there yet can still be compared with mount points. On an error the path is only
// normalized as text.
std::filesystem::path Normal(const std::filesystem::path& path)
{
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    return (error ? path : canonical).lexically_normal();
}

// Compares whole components: /mnt/usb relative to /mnt is "usb", while /mntx gives "../mntx" and
// is refused. Equal paths give "." and count as below.
bool IsBelow(const std::filesystem::path& path, const std::filesystem::path& folder)
{
    const auto relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

std::string ReadFirstLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool IsVolume(const MountEntry& mount)
{
    if (kNetworkTypes.count(mount.fsType) != 0 || kMemoryTypes.count(mount.fsType) != 0) {
        return false;
    }
    // Btrfs is exempt because its subvolumes are mounted with a root such as /@ and would
    // otherwise be taken for bind mounts.
    if (mount.root != "/" && mount.fsType != "btrfs") {
        return false;  // a bind mount of part of a file system, not a volume of its own
    }
    return mount.major != 0 || kLocalTypes.count(mount.fsType) != 0;
}

std::wstring WithTrailingSeparator(std::wstring path)
{
    if (path.empty() || !Paths::IsSeparator(path.back())) {
        path += L'\\';
    }
    return path;
}

}  // namespace

// sources_ has to stay declared before mounts_: members are initialized in declaration order, and
// the table is read from the path already moved into sources_.
VolumeProbe::VolumeProbe(SystemSources sources) : sources_(std::move(sources)), mounts_(ReadMountTable(sources_.mountInfo)) {}

std::vector<VolumeInfo> VolumeProbe::Volumes() const
{
    std::vector<VolumeInfo> volumes;
    for (const auto& mount : mounts_) {
        if (!IsVolume(mount)) {
            continue;
        }
        auto windows = Fs::ToWindowsPath(mount.mountPoint);
        auto it = std::find_if(volumes.begin(), volumes.end(), [&](const VolumeInfo& volume) {
            return volume.major == mount.major && volume.minor == mount.minor;
        });
        // The entry is made before the Windows path is looked at, so a volume without a nameable
        // mount point is still listed, with no mount points.
        if (it == volumes.end()) {
            VolumeInfo volume;
            volume.major = mount.major;
            volume.minor = mount.minor;
            volume.name = L"\\\\?\\Volume{" + std::to_wstring(mount.major) + L"-" + std::to_wstring(mount.minor) + L"}\\";
            volumes.push_back(std::move(volume));
            // push_back may move the storage, so the iterator is taken afresh.
            it = volumes.end() - 1;
        }
        if (windows) {
            const std::wstring mountPoint = WithTrailingSeparator(*windows);
            if (std::find(it->mountPoints.begin(), it->mountPoints.end(), mountPoint) == it->mountPoints.end()) {
                it->mountPoints.push_back(mountPoint);
            }
        }
    }
    return volumes;
}

std::optional<MountEntry> VolumeProbe::MountOf(const std::filesystem::path& nativePath) const
{
    const std::filesystem::path path = Normal(nativePath);
    const MountEntry* best = nullptr;
    std::size_t bestDepth = 0;
    for (const auto& mount : mounts_) {
        const std::filesystem::path point = mount.mountPoint.lexically_normal();
        if (path != point && !IsBelow(path, point)) {
            continue;
        }
        const auto depth = static_cast<std::size_t>(std::distance(point.begin(), point.end()));
        // Depth counts components, 1 for / and 3 for /mnt/usb. On equal depth the later mount
        // wins, because it covers the earlier one at the same point.
        if (best == nullptr || depth >= bestDepth) {
            best = &mount;
            bestDepth = depth;
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return *best;
}

std::optional<std::filesystem::path> VolumeProbe::DeviceFolder(std::uint32_t major, std::uint32_t minor) const
{
    if (major == 0) {
        return std::nullopt;
    }
    const auto link = sources_.sysfs / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    std::error_code error;
    // The link, such as dev/block/8:1, must be resolved to the real device folder: TypeOfMount
    // goes up to its parent and IsUsb reads its components.
    auto folder = std::filesystem::canonical(link, error);
    if (error) {
        return std::nullopt;
    }
    return folder;
}

std::uint32_t VolumeProbe::TypeOfMount(const MountEntry& mount) const
{
    if (kNetworkTypes.count(mount.fsType) != 0) {
        return DriveType::Remote;
    }
    if (kMemoryTypes.count(mount.fsType) != 0) {
        return DriveType::RamDisk;
    }
    if (kOpticalTypes.count(mount.fsType) != 0) {
        return DriveType::CdRom;
    }
    if (auto device = DeviceFolder(mount.major, mount.minor)) {
        // A partition's removable flag and kind live on its disk.
        const std::filesystem::path disk = std::filesystem::exists(*device / "partition") ? device->parent_path() : *device;
        const std::string name = disk.filename().string();
        if (name.rfind("sr", 0) == 0) {
            return DriveType::CdRom;
        }
        if (name.rfind("zram", 0) == 0 || name.rfind("ram", 0) == 0) {
            return DriveType::RamDisk;
        }
        // A missing or unreadable file gives an empty line and therefore Fixed.
        return ReadFirstLine(disk / "removable") == "1" ? DriveType::Removable : DriveType::Fixed;
    }
    // Reached when sysfs has no folder for the device. An overlay with major 0 is Fixed by its
    // type, while proc stays Unknown.
    if (mount.major != 0 || kLocalTypes.count(mount.fsType) != 0) {
        return DriveType::Fixed;
    }
    return DriveType::Unknown;
}

std::uint32_t VolumeProbe::DriveType(std::wstring_view rootPath) const
{
    const std::wstring root = Paths::RemoveTrailingSeparators(Paths::MakePreferred(rootPath));
    const wchar_t letter = Paths::DriveLetter(root);
    if (letter != 0 && Paths::RootName(root).size() + 1 >= root.size()) {
        auto volume = Fs::FindVolume(letter);
        std::error_code error;
        if (!volume || !std::filesystem::is_directory(volume->nativeRoot, error)) {
            // Before :: the name DriveType means the namespace, as lookup there ignores functions,
            // although this method is called the same.
            return DriveType::NoRootDir;
        }
        if (volume->kind) {
            return *volume->kind;
        }
        // A drive root may be a plain folder inside a mount, so the containing mount decides and
        // no exact match is asked for.
        auto mount = MountOf(volume->nativeRoot);
        return mount ? TypeOfMount(*mount) : DriveType::Unknown;
    }
    auto native = Fs::ToNativePath(root);
    if (!native) {
        return DriveType::NoRootDir;
    }
    const std::filesystem::path path = Normal(*native);
    // Searches backwards so that the last mount on a point answers, as in MountOf. Only an exact
    // mount point counts; a folder inside a mount ends as NoRootDir.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
        if (it->mountPoint.lexically_normal() == path) {
            return TypeOfMount(*it);
        }
    }
    return DriveType::NoRootDir;
}

bool VolumeProbe::IsUsb(std::wstring_view path) const
{
    if (path.empty()) {
        return false;
    }
    auto volume = Fs::FindVolume(path[0]);
    if (!volume) {
        return false;
    }
    auto mount = MountOf(volume->nativeRoot);
    if (!mount) {
        return false;
    }
    auto device = DeviceFolder(mount->major, mount->minor);
    if (!device) {
        return false;
    }
    // The resolved folder lists each step to the device, so a disk on USB has a component such as
    // usb1 above it. Mounts with major 0 have no folder and were answered false before.
    for (const auto& part : *device) {
        const std::string name = part.string();
        if (name.rfind("usb", 0) == 0) {
            return true;  // a USB bus or port on the way from the controller to the disk
        }
    }
    return false;
}

}  // namespace Morvane::Platform::Volumes
