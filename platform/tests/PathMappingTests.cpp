#include "platform/fs/PathMapping.h"
#include "platform/fs/VolumeTable.h"

#include "common/testing/ScopedMachineRoot.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

namespace Morvane::Platform::Fs {
namespace {

class PathMappingTest : public ::testing::Test {
protected:
    std::filesystem::path Drive(const char* letter) { return root_.Path() / "drives" / letter; }
    Morvane::Testing::ScopedMachineRoot root_;
};

TEST_F(PathMappingTest, WindowsToNative)
{
    const struct {
        const wchar_t* windows;
        std::optional<std::filesystem::path> native;
    } cases[] = {
        {L"C:\\ProgramData\\x.txt", Drive("C") / "ProgramData" / "x.txt"},
        {L"c:/ProgramData/x.txt", Drive("C") / "ProgramData" / "x.txt"},
        {L"C:\\", Drive("C")},
        {L"C:", Drive("C")},
        {L"C:\\a\\..\\..\\..\\etc\\passwd", Drive("C") / "etc" / "passwd"},
        {L"C:\\a\\.\\b\\", Drive("C") / "a" / "b"},
        {L"\\\\?\\C:\\x", Drive("C") / "x"},
        {L"\\??\\c:\\x", Drive("C") / "x"},
        {L"\\Device\\HarddiskVolume2\\Windows", Drive("C") / "Windows"},
        {L"\\device\\harddiskvolume2", Drive("C")},
        {L"Z:\\usr\\bin\\python3", std::filesystem::path("/usr/bin/python3")},
        {L"Z:\\", std::filesystem::path("/")},
        {L"D:\\x", std::nullopt},
        {L"\\Device\\HarddiskVolume9\\x", std::nullopt},
        {L"\\\\server\\share\\x", std::nullopt},
        {L"relative\\x", std::nullopt},
    };
    const auto driveC = FindVolume(L'c');
    ASSERT_TRUE(driveC);
    for (const auto& c : cases) {
        EXPECT_EQ(ToNativePath(c.windows), c.native) << Text::WideToUtf8(c.windows);
        // Under a volume found by the caller: the same for a path on its letter, nothing else.
        const bool onC = Paths::DriveLetter(c.windows) == L'C' || Paths::DriveLetter(c.windows) == L'c';
        EXPECT_EQ(ToNativePath(*driveC, c.windows), onC ? c.native : std::nullopt) << Text::WideToUtf8(c.windows);
    }
}

TEST_F(PathMappingTest, NativeToWindowsAndDevices)
{
    const struct {
        std::filesystem::path native;
        std::optional<std::wstring> windows;
    } cases[] = {
        {"/usr/bin/python3", L"Z:\\usr\\bin\\python3"},
        {"/", L"Z:\\"},
        {"/usr/../etc/./hosts", L"Z:\\etc\\hosts"},
        {Drive("C") / "Windows" / "notepad.exe", L"C:\\Windows\\notepad.exe"},
        {Drive("C"), L"C:\\"},
        {Drive("C").string() + "2/x", L"Z:" + Text::Utf8ToWide(Drive("C").string() + "2/x")},
        {"relative/x", std::nullopt},
        {"/tmp/back\\slash", std::nullopt},
    };
    for (auto c : cases) {
        if (c.windows && c.windows->rfind(L"Z:/", 0) == 0) {
            for (auto& ch : *c.windows) {
                ch = ch == L'/' ? L'\\' : ch;
            }
        }
        EXPECT_EQ(ToWindowsPath(c.native), c.windows) << c.native;
    }
    EXPECT_EQ(ToDevicePath(L"C:\\Windows\\x"), L"\\Device\\HarddiskVolume2\\Windows\\x");
    EXPECT_EQ(ToDevicePath(L"c:"), L"\\Device\\HarddiskVolume2\\");
    EXPECT_EQ(FromDevicePath(L"\\Device\\HarddiskVolume2\\Windows\\x"), L"C:\\Windows\\x");
    EXPECT_EQ(FromDevicePath(L"C:\\x"), std::nullopt);
}

TEST_F(PathMappingTest, ExistingNamesAreFoundInAnyCase)
{
    std::filesystem::create_directories(Drive("C") / "ProgramData" / "Morvane");
    EXPECT_EQ(ToNativePath(L"C:\\PROGRAMDATA\\morvane\\New\\file.TXT"),
              Drive("C") / "ProgramData" / "Morvane" / "New" / "file.TXT");
}

TEST_F(PathMappingTest, TheTableCanAddReplaceAndRemoveDrives)
{
    std::filesystem::create_directories(root_.Path() / "usb");
    ASSERT_EQ(AddVolume({L'e', L"\\Device\\HarddiskVolume7", root_.Path() / "usb", 2u}), 0u);
    ASSERT_EQ(AddVolume({L'C', L"\\Device\\HarddiskVolume3", root_.Path() / "otherc", std::nullopt}), 0u);
    ASSERT_EQ(RemoveVolume(L'Z'), 0u);

    const auto volumes = Volumes();
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].letter, L'C');
    EXPECT_EQ(volumes[0].device, L"\\Device\\HarddiskVolume3");
    EXPECT_EQ(volumes[1].letter, L'E');
    EXPECT_EQ(volumes[1].kind, std::optional<std::uint32_t>(2));

    EXPECT_EQ(ToNativePath(L"E:\\photo.jpg"), root_.Path() / "usb" / "photo.jpg");
    EXPECT_EQ(ToWindowsPath(root_.Path() / "usb" / "a"), L"E:\\a");
    EXPECT_EQ(FromDevicePath(L"\\Device\\HarddiskVolume7\\a"), L"E:\\a");
    EXPECT_EQ(ToNativePath(L"Z:\\usr"), std::nullopt);
    EXPECT_EQ(ToWindowsPath("/usr"), std::nullopt);
}

}  // namespace
}  // namespace Morvane::Platform::Fs
