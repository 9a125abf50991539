#include "platform/volumes/VolumeProbe.h"

#include "common/testing/ScopedMachineRoot.h"
#include "platform/fs/VolumeTable.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

namespace Morvane::Platform::Volumes {
namespace {

namespace fs = std::filesystem;

TEST(MountTable, ParsesFieldsEscapesAndOptionalTags)
{
    const auto mounts = ParseMountInfo(
        "36 35 98:0 /mnt1 /mnt/with\\040space rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue\n"
        "garbage line\n"
        "37 36 0:5 / /proc rw - proc proc rw\n"
        "38 36 8:1 / /short\n");
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0].mountId, 36u);
    EXPECT_EQ(mounts[0].parentId, 35u);
    EXPECT_EQ(mounts[0].major, 98u);
    EXPECT_EQ(mounts[0].minor, 0u);
    EXPECT_EQ(mounts[0].root, "/mnt1");
    EXPECT_EQ(mounts[0].mountPoint, "/mnt/with space");
    EXPECT_EQ(mounts[0].fsType, "ext3");
    EXPECT_EQ(mounts[0].source, "/dev/root");
    EXPECT_EQ(mounts[1].fsType, "proc");
}

// A machine made of a fake mountinfo file and sysfs tree: an internal SATA disk, a USB hard
// disk mounted twice, a removable card, an optical drive, a share, a memory file system, proc
// and a bind mount.
class FakeMachineTest : public ::testing::Test {
protected:
    FakeMachineTest()
    {
        base_ = fs::canonical(root_.Path());
        sysfs_ = base_ / "sys";
        Device("8:1", "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda1", "0");
        Device("8:17", "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "sdb1", "0");
        Device("8:33", "devices/platform/mmc/mmc0/mmc0:0001/block/sdc", "sdc1", "1");
        Device("11:0", "devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "", "1");
        for (const char* folder : {"disk", "usb", "usb-again", "card", "cd", "share", "run", "proc", "bound"}) {
            fs::create_directories(base_ / folder);
        }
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
            EXPECT_EQ(Fs::AddVolume({drive.letter, L"\\Device\\Fake" + std::wstring(1, drive.letter), base_ / drive.folder, std::nullopt}), 0u);
        }
        EXPECT_EQ(Fs::RemoveVolume(L'Z'), 0u);
    }

    void Device(const std::string& number, const std::string& diskFolder, const std::string& partition, const std::string& removable)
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
        fs::create_symlink(target, sysfs_ / "dev" / "block" / number);
    }

    std::string Line(int id, const std::string& device, const std::string& root, const char* folder, const std::string& type)
    {
        return std::to_string(id) + " 1 " + device + " " + root + " " + (base_ / folder).string() + " rw shared:1 - " + type +
               " src rw\n";
    }

    VolumeProbe Probe() { return VolumeProbe({base_ / "mountinfo", sysfs_}); }

    Morvane::Testing::ScopedMachineRoot root_;
    fs::path base_;
    fs::path sysfs_;
};

TEST_F(FakeMachineTest, DriveTypesFollowFileSystemsAndDevices)
{
    const VolumeProbe probe = Probe();
    const struct {
        const wchar_t* root;
        std::uint32_t type;
    } cases[] = {
        {L"D:\\", DriveType::Fixed},    {L"d:", DriveType::Fixed},         {L"E:\\", DriveType::Fixed},
        {L"F:\\", DriveType::Removable}, {L"G:\\", DriveType::CdRom},      {L"H:\\", DriveType::Remote},
        {L"R:\\", DriveType::RamDisk},  {L"D:\\sub\\", DriveType::NoRootDir}, {L"Q:\\", DriveType::NoRootDir},
        {L"C:\\", DriveType::NoRootDir},  // the folder of C: does not exist in this machine root
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe.DriveType(c.root), c.type) << Text::WideToUtf8(c.root);
    }
    ASSERT_EQ(Fs::AddVolume({L'K', L"\\Device\\FakeK", base_ / "disk", 2u}), 0u);
    EXPECT_EQ(probe.DriveType(L"K:\\"), DriveType::Removable);  // the table's kind wins
}

TEST_F(FakeMachineTest, UsbDisksAreFoundThroughTheDevicePath)
{
    const VolumeProbe probe = Probe();
    const struct {
        const wchar_t* path;
        bool usb;
    } cases[] = {{L"E:\\", true},  {L"e:\\photos\\x.jpg", true}, {L"D:\\", false}, {L"F:\\", false},
                 {L"H:\\", false}, {L"Q:\\", false},             {L"", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(probe.IsUsb(c.path), c.usb) << Text::WideToUtf8(c.path);
    }
}

TEST_F(FakeMachineTest, VolumesGroupMountPointsAndSkipOtherFileSystems)
{
    const auto volumes = Probe().Volumes();
    std::vector<std::vector<std::wstring>> mountPoints;
    for (const auto& volume : volumes) {
        mountPoints.push_back(volume.mountPoints);
    }
    // usb-again has no drive letter and Z: is gone, so it has no Windows name.
    EXPECT_EQ(mountPoints, (std::vector<std::vector<std::wstring>>{{L"D:\\"}, {L"E:\\"}, {L"F:\\"}, {L"G:\\"}}));
    ASSERT_EQ(Fs::AddVolume({L'Z', L"\\Device\\HarddiskVolume1", "/", std::nullopt}), 0u);
    const auto withZ = Probe().Volumes();
    ASSERT_GE(withZ.size(), 2u);
    EXPECT_EQ(withZ[1].mountPoints,
              (std::vector<std::wstring>{L"E:\\", L"Z:" + Paths::MakePreferred(Text::Utf8ToWide((base_ / "usb-again").string())) + L"\\"}));
}

TEST(RealMachine, ListsTheMountPointsWithTheirKinds)
{
    Morvane::Testing::ScopedMachineRoot root;
    const VolumeProbe probe;
    ASSERT_FALSE(probe.Mounts().empty());
    bool rootListed = false;
    for (const auto& volume : probe.Volumes()) {
        for (const auto& mountPoint : volume.mountPoints) {
            std::cout << Text::WideToUtf8(mountPoint) << "  type " << probe.DriveType(mountPoint) << "  usb "
                      << probe.IsUsb(mountPoint) << "\n";
            EXPECT_NE(probe.DriveType(mountPoint), DriveType::NoRootDir) << Text::WideToUtf8(mountPoint);
            rootListed = rootListed || mountPoint == L"Z:\\";
        }
    }
    EXPECT_TRUE(rootListed);
    EXPECT_NE(probe.DriveType(L"Z:\\"), DriveType::NoRootDir);
}

}  // namespace
}  // namespace Morvane::Platform::Volumes
