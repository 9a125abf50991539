/*
 * Builds on disk what a volume probe reads: a mountinfo file, a sysfs tree and volume table
 * entries that give some of the mount folders a letter. Two keys tie them together: the device
 * number, which stands in a mountinfo line and names a link under sys/dev/block, and the mount
 * folder, which is also the root of a drive. The constructor does all the building, and Probe and
 * Sources just point at the result. A change to one drive therefore has to be made in each place
 * that carries its number or folder.
 */
#include "common/testing/FakeVolumeMachine.h"

#include "platform/fs/VolumeTable.h"

#include <fstream>
#include <stdexcept>

namespace Morvane::Testing {

namespace fs = std::filesystem;

// canonical throws when the folder is missing and resolves links, so mountinfo and the drive roots
// carry the same real path. sysfs_ is made from base_, so base_ must stay declared first.
FakeVolumeMachine::FakeVolumeMachine(const fs::path& folder) : base_(fs::canonical(folder)), sysfs_(base_ / "sys")
{
    Device("8:1", "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda1", "0");
    // The removable file says 0, as for sda, so the usb2 part of the path is what sets this disk
    // apart.
    Device("8:17", "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "sdb1", "0");
    Device("8:33", "devices/platform/mmc/mmc0/mmc0:0001/block/sdc", "sdc1", "1");
    Device("11:0", "devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "", "1");
    for (const char* name : {"disk", "usb", "usb-again", "card", "cd", "share", "run", "proc", "bound"}) {
        fs::create_directories(base_ / name);
    }
    // Devices 0:40, 0:30 and 0:5 get no sysfs entry.
    std::ofstream(base_ / "mountinfo") << Line(20, "8:1", "/", "disk", "ext4") << Line(21, "8:17", "/", "usb", "vfat")
                                      << Line(22, "8:17", "/", "usb-again", "vfat") << Line(23, "8:33", "/", "card", "exfat")
                                      << Line(24, "11:0", "/", "cd", "iso9660") << Line(25, "0:40", "/", "share", "cifs")
                                      << Line(26, "0:30", "/", "run", "tmpfs") << Line(27, "0:5", "/", "proc", "proc")
                                      << Line(28, "8:1", "/var/data", "bound", "ext4");
    const struct {
        wchar_t letter;
        const char* folder;
    } drives[] = {{L'D', "disk"}, {L'E', "usb"}, {L'F', "card"}, {L'G', "cd"}, {L'H', "share"}, {L'R', "run"}};
    for (const auto& drive : drives) {
        if (Platform::Fs::AddVolume({drive.letter, L"\\Device\\Fake" + std::wstring(1, drive.letter), base_ / drive.folder,
                                     std::nullopt}) != 0) {
            throw std::runtime_error("cannot add a fake drive");
        }
    }
    if (Platform::Fs::RemoveVolume(L'Z') != 0) {
        throw std::runtime_error("cannot remove drive Z");
    }
}

Platform::Volumes::VolumeProbe FakeVolumeMachine::Probe() const
{
    return Platform::Volumes::VolumeProbe(Sources());
}

Platform::Volumes::SystemSources FakeVolumeMachine::Sources() const
{
    return {base_ / "mountinfo", sysfs_};
}

void FakeVolumeMachine::Device(const std::string& number, const std::string& diskFolder, const std::string& partition,
                               const std::string& removable) const
{
    const fs::path disk = sysfs_ / diskFolder;
    fs::create_directories(disk);
    std::ofstream(disk / "removable") << removable << "\n";
    fs::path target = disk;
    if (!partition.empty()) {
        target = disk / partition;
        fs::create_directories(target);
        std::ofstream(target / "partition") << "1\n";
    }
    fs::create_directories(sysfs_ / "dev" / "block");
    // For 8:1 the link leads to sda/sda1, with the removable file one folder up; for 11:0, without
    // a partition, it leads to sr0 itself.
    fs::create_symlink(target, sysfs_ / "dev" / "block" / number);
}

std::string FakeVolumeMachine::Line(int id, const std::string& device, const std::string& root, const char* folder,
                                    const std::string& type) const
{
    return std::to_string(id) + " 1 " + device + " " + root + " " + (base_ / folder).string() + " rw shared:1 - " + type + " src rw\n";
}

}  // namespace Morvane::Testing
