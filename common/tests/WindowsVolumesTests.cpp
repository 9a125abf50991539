/*
 * Checks how drives are classified and listed. The fixture's tests pass a probe from a fake
 * machine to each query, so the expected letters and kinds are fixed; the last test calls the same
 * functions without a probe and checks just a few letters.
 */
#include "common/windows/Volumes.h"

#include "common/logging/Logger.h"
#include "common/testing/FakeVolumeMachine.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "platform/fs/VolumeTable.h"

#include <gtest/gtest.h>

#include <iostream>

namespace Morvane::Dravik::Common::Windows {
namespace {

using Texts = std::vector<std::wstring>;

class WindowsVolumesTest : public ::testing::Test {
protected:
    // Must come before machine_, whose initialiser takes the path from it.
    Morvane::Testing::ScopedMachineRoot root_;
    Morvane::Testing::FakeVolumeMachine machine_{root_.Path()};
};

TEST_F(WindowsVolumesTest, KindsCountUsbDisksAsRemovable)
{
    const auto probe = machine_.Probe();
    // The second D: entry is a folder on an existing drive: it is not a root, so it yields
    // NoRootDir instead of Fixed.
    const struct {
        const wchar_t* root;
        DriveKind kind;
    } cases[] = {
        {L"D:\\", DriveKind::Fixed},  {L"E:\\", DriveKind::Removable}, {L"F:\\", DriveKind::Removable},
        {L"G:\\", DriveKind::CdRom},  {L"H:\\", DriveKind::Remote},    {L"R:\\", DriveKind::RamDisk},
        {L"Q:\\", DriveKind::NoRootDir}, {L"D:\\folder\\", DriveKind::NoRootDir},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetDriveKind(c.root, probe), c.kind) << Logging::ToUtf8(c.root);
    }
    EXPECT_TRUE(IsUsbDrive(L"E:\\", probe));
    // The letter's case and the path behind it do not matter; an empty path, checked last, is not
    // a USB drive.
    EXPECT_TRUE(IsUsbDrive(L"e:\\photos", probe));
    EXPECT_FALSE(IsUsbDrive(L"D:\\", probe));
    EXPECT_FALSE(IsUsbDrive(L"", probe));
}

TEST_F(WindowsVolumesTest, MountPointsComeFirstThenOtherLetters)
{
    const auto probe = machine_.Probe();
    ASSERT_EQ(Platform::Fs::AddVolume({L'C', L"\\Device\\HarddiskVolume2", machine_.Base() / "disk", std::nullopt}), 0u);
    // C: and D: are the same volume; its mount points come in mount-table order, and the
    // letters that no volume reported follow (H:, R: and the C: that was seen are not repeated).
    EXPECT_EQ(ListVolumeMountPoints(probe), (Texts{L"C:\\", L"E:\\", L"F:\\", L"G:\\", L"D:\\", L"H:\\", L"R:\\"}));
    // Keeps the order of the full list and drops the other kinds, so C: still precedes D:.
    EXPECT_EQ(ListFixedVolumes(probe), (Texts{L"C:\\", L"D:\\"}));
}

TEST(WindowsVolumesOfThisMachine, ListedWithTheirKinds)
{
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::ScopedLogCapture capture;
    const Texts mountPoints = ListVolumeMountPoints();
    ASSERT_FALSE(mountPoints.empty());
    for (const auto& mountPoint : mountPoints) {
        // The kinds are printed for the reader of the test output and not compared.
        std::cout << Logging::ToUtf8(mountPoint) << " kind " << static_cast<int>(GetDriveKind(mountPoint)) << "\n";
    }
    EXPECT_NE(std::find(mountPoints.begin(), mountPoints.end(), L"Z:\\"), mountPoints.end());
    EXPECT_NE(std::find(mountPoints.begin(), mountPoints.end(), L"C:\\"), mountPoints.end());
    // The capture spans the listing and the kind queries, so neither may write a record.
    EXPECT_TRUE(capture.Records().empty());
}

}  // namespace
}  // namespace Morvane::Dravik::Common::Windows
