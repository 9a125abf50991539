/*
 * Checks how mounts and volume table entries turn into Windows answers: drive types, USB
 * detection, the mount points of each volume and the free space of a drive. The drive rules are
 * tested on a fake machine with known devices, so the host does not affect them. One test reads
 * the real mounts and asserts only what must hold on any host. Entries added with Fs::AddVolume
 * change later answers, which the tests use to give a folder a drive letter.
 */
#include "platform/volumes/VolumeProbe.h"
#include "platform/volumes/FreeSpace.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"

#include "common/testing/FakeVolumeMachine.h"
#include "common/testing/ScopedMachineRoot.h"
#include "platform/fs/VolumeTable.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

#include <iostream>

namespace Morvane::Platform::Volumes {
namespace {

namespace fs = std::filesystem;

TEST(MountTable, ParsesFieldsEscapesAndOptionalTags)
{
    // The number of tags before the lone dash varies: two in the first line, none in the third.
    // The escape \040 is octal for a space. The garbage line and the last one, which has no dash,
    // are dropped without ending the parse, so two of four remain.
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

class FakeMachineTest : public ::testing::Test {
protected:
    VolumeProbe Probe() { return machine_.Probe(); }

    // Order matters: members are initialised as declared, the machine needs the root's path, and
    // base_ refers into the machine.
    Morvane::Testing::ScopedMachineRoot root_;
    Morvane::Testing::FakeVolumeMachine machine_{root_.Path()};
    const fs::path& base_ = machine_.Base();
};

TEST_F(FakeMachineTest, DriveTypesFollowFileSystemsAndDevices)
{
    const VolumeProbe probe = Probe();
    // A root may be written in lower case and without its backslash, but a folder below it is not
    // a root. A letter without a volume gives NoRootDir, as does one whose folder is absent.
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
    // Added after the probe was built, and the probe still sees it, so the table is not fixed at
    // construction.
    ASSERT_EQ(Fs::AddVolume({L'K', L"\\Device\\FakeK", base_ / "disk", 2u}), 0u);
    EXPECT_EQ(probe.DriveType(L"K:\\"), DriveType::Removable);  // the table's kind wins
}

TEST_F(FakeMachineTest, UsbDisksAreFoundThroughTheDevicePath)
{
    const VolumeProbe probe = Probe();
    // Being USB is separate from the drive type: E: counts as fixed yet is USB, while F: is
    // removable and is not. Any path on the drive will do, and an empty one gives false.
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
    // With Z: mapped to the root folder, usb-again gains a Windows path below Z: and joins E: in
    // one volume, as a second mount point of the same device.
    ASSERT_EQ(Fs::AddVolume({L'Z', L"\\Device\\HarddiskVolume1", "/", std::nullopt}), 0u);
    const auto withZ = Probe().Volumes();
    // Only a lower bound, as it just guards the index below; the new letter may name further
    // mounts.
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
            // Printed for a person to read, since the drives differ from host to host and only
            // general rules can be asserted.
            std::cout << Text::WideToUtf8(mountPoint) << "  type " << probe.DriveType(mountPoint) << "  usb "
                      << probe.IsUsb(mountPoint) << "\n";
            // The two answers must fit together: whatever Volumes lists, DriveType has to accept
            // as a root.
            EXPECT_NE(probe.DriveType(mountPoint), DriveType::NoRootDir) << Text::WideToUtf8(mountPoint);
            rootListed = rootListed || mountPoint == L"Z:\\";
        }
    }
    EXPECT_TRUE(rootListed);
    EXPECT_NE(probe.DriveType(L"Z:\\"), DriveType::NoRootDir);
}

}  // namespace
}  // namespace Morvane::Platform::Volumes

namespace Morvane::Platform::Volumes {
namespace {

TEST(DiskFreeSpace, DriveRootsThroughTheVolumeTable)
{
    Morvane::Testing::ScopedMachineRoot root;
    const auto native = Fs::ToNativePath(L"C:\\");
    ASSERT_TRUE(native);
    // The folder has to exist, because a drive whose folder is missing answers PathNotFound, as
    // the last test shows.
    std::filesystem::create_directories(*native);

    DiskSpace space;
    ASSERT_EQ(GetDiskFreeSpace(L"C:\\", space), 0u);
    // Capacity can be compared exactly. Free space may change between the two calls, so it is only
    // held against the total.
    const auto expected = std::filesystem::space(*native);
    EXPECT_EQ(space.totalBytes, expected.capacity);
    EXPECT_GT(space.totalBytes, 0u);
    EXPECT_LE(space.freeBytes, space.totalBytes);

    // Recognisable values: after a failed query the total must still be 7, so callers keep what
    // they had.
    const DiskSpace untouched{7, 3};
    for (const wchar_t* unknown : {L"Q:\\", L"\\\\server\\share\\", L""}) {
        DiskSpace other = untouched;
        EXPECT_EQ(GetDiskFreeSpace(unknown, other), Error::PathNotFound) << Text::WideToUtf8(unknown);
        EXPECT_EQ(other.totalBytes, 7u);
    }
}

TEST(DiskFreeSpace, AMissingDriveFolderIsAPathNotFound)
{
    Morvane::Testing::ScopedMachineRoot root;
    // Succeeds whether or not the folder is there, so the drive surely has none when it is
    // queried.
    std::filesystem::remove_all(root.Path() / "drives" / "C");
    DiskSpace space;
    EXPECT_EQ(GetDiskFreeSpace(L"C:\\", space), Error::PathNotFound);
}

}  // namespace
}  // namespace Morvane::Platform::Volumes
