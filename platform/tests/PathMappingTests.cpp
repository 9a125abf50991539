/*
 * Checks how Windows paths, device paths and native paths are turned into one another by way of
 * the volume table, which ties a drive letter to a device name and a native root. The first tests
 * use the table a fresh machine root starts with, where C: is a folder of that root and Z: is the
 * native root. The later ones change the table through its own calls, through another process and
 * by moving the registry folders, and expect the conversions or lookups that follow to show the
 * change.
 */
#include "platform/fs/PathMapping.h"
#include "platform/fs/VolumeTable.h"

#include "common/testing/ScopedMachineRoot.h"
#include "platform/paths/WindowsPath.h"
#include "platform/tests/RegistryTestSupport.h"
#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace Morvane::Platform::Fs {
namespace {

class PathMappingTest : public ::testing::Test {
protected:
    // The folder that stands for a drive unless the table says otherwise. It only builds the path
    // and creates nothing.
    std::filesystem::path Drive(const char* letter) { return root_.Path() / "drives" / letter; }
    Morvane::Testing::ScopedMachineRoot root_;
};

TEST_F(PathMappingTest, WindowsToNative)
{
    // Steps upwards stop at the drive's root: in C:\a\..\..\..\etc\passwd the first ".." cancels a
    // and the other two have no effect, so the result stays under C's folder instead of reaching
    // the native /etc. Drives and devices missing from the table, server paths and relative paths
    // have no native form.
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
    // Asked for with a small letter, though the table lists its letters as capitals.
    const auto driveC = FindVolume(L'c');
    ASSERT_TRUE(driveC);
    for (const auto& c : cases) {
        EXPECT_EQ(ToNativePath(c.windows), c.native) << Text::WideToUtf8(c.windows);
        // Under a volume found by the caller: the same for a path on its letter, nothing else.
        const bool onC = Paths::DriveLetter(c.windows) == L'C' || Paths::DriveLetter(c.windows) == L'c';
        // The form that takes a volume answers only for paths on that volume's letter, so a path
        // on Z: gives nothing here although the table could map it.
        EXPECT_EQ(ToNativePath(*driveC, c.windows), onC ? c.native : std::nullopt) << Text::WideToUtf8(c.windows);
    }
}

TEST_F(PathMappingTest, NativeToWindowsAndDevices)
{
    // C's folder also lies below "/", the root of Z:, and the closer root has to win. The match
    // must end at a whole folder name: a sibling whose name is C's folder followed by "2" shares
    // its beginning but belongs to Z:. A backslash inside a native name is refused, as it would
    // turn into a separator in the Windows form.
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
    // Taken by copy because the expected text is changed below.
    for (auto c : cases) {
        // Only the row built from the test folder's own path still has forward slashes after Z:,
        // and they are turned round here to give the form expected.
        if (c.windows && c.windows->rfind(L"Z:/", 0) == 0) {
            for (auto& ch : *c.windows) {
                ch = ch == L'/' ? L'\\' : ch;
            }
        }
        EXPECT_EQ(ToWindowsPath(c.native), c.windows) << c.native;
    }
    EXPECT_EQ(ToDevicePath(L"C:\\Windows\\x"), L"\\Device\\HarddiskVolume2\\Windows\\x");
    // A bare drive gains the closing backslash of its root.
    EXPECT_EQ(ToDevicePath(L"c:"), L"\\Device\\HarddiskVolume2\\");
    EXPECT_EQ(FromDevicePath(L"\\Device\\HarddiskVolume2\\Windows\\x"), L"C:\\Windows\\x");
    // A path that starts with a letter is not a device path and is not passed through unchanged.
    EXPECT_EQ(FromDevicePath(L"C:\\x"), std::nullopt);
}

TEST_F(PathMappingTest, ExistingNamesAreFoundInAnyCase)
{
    std::filesystem::create_directories(Drive("C") / "ProgramData" / "Morvane");
    // Folders that exist are found whatever the case asked for and come back spelled as on disk.
    // New and file.TXT do not exist, so they keep the spelling they were given.
    EXPECT_EQ(ToNativePath(L"C:\\PROGRAMDATA\\morvane\\New\\file.TXT"),
              Drive("C") / "ProgramData" / "Morvane" / "New" / "file.TXT");
}

TEST_F(PathMappingTest, TheTableCanAddReplaceAndRemoveDrives)
{
    std::filesystem::create_directories(root_.Path() / "usb");
    // The small letter is stored as a capital, as the listing below shows.
    ASSERT_EQ(AddVolume({L'e', L"\\Device\\HarddiskVolume7", root_.Path() / "usb", 2u}), 0u);
    // C is already in the table, so this replaces its device and root instead of adding a second
    // entry.
    ASSERT_EQ(AddVolume({L'C', L"\\Device\\HarddiskVolume3", root_.Path() / "otherc", std::nullopt}), 0u);
    ASSERT_EQ(RemoveVolume(L'Z'), 0u);

    const auto volumes = Volumes();
    // Of the starting C and Z and the added E, only C and E remain. They are listed by letter, not
    // in the order they were written.
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].letter, L'C');
    EXPECT_EQ(volumes[0].device, L"\\Device\\HarddiskVolume3");
    EXPECT_EQ(volumes[1].letter, L'E');
    EXPECT_EQ(volumes[1].kind, std::optional<std::uint32_t>(2));

    EXPECT_EQ(ToNativePath(L"E:\\photo.jpg"), root_.Path() / "usb" / "photo.jpg");
    EXPECT_EQ(ToWindowsPath(root_.Path() / "usb" / "a"), L"E:\\a");
    EXPECT_EQ(FromDevicePath(L"\\Device\\HarddiskVolume7\\a"), L"E:\\a");
    EXPECT_EQ(ToNativePath(L"Z:\\usr"), std::nullopt);
    // With Z: gone no remaining root contains /usr, so it has no Windows form.
    EXPECT_EQ(ToWindowsPath("/usr"), std::nullopt);
}

// The table is kept between readings: every change of the registry shows in the next reading,
// whoever made it, and so does a registry folder put in place of the one read.
TEST_F(PathMappingTest, EachReadingOfTheTableShowsTheRegistryAsItIsNow)
{
    // Looks the volume up anew on each call, so that each check below is a reading of its own. An
    // empty result means the letter is not in the table.
    const auto nativeRootOf = [](wchar_t letter) {
        const auto volume = FindVolume(letter);
        return volume ? std::optional(volume->nativeRoot) : std::nullopt;
    };
    // A machine root of its own beneath the test's, so that it can be moved.
    const std::filesystem::path machine = root_.Path() / "machine";
    ::setenv("MORVANE_ROOT", machine.c_str(), 1);
    ASSERT_EQ(AddVolume({L'E', L"\\Device\\HarddiskVolume7", machine / "usb1", std::nullopt}), 0u);
    EXPECT_EQ(nativeRootOf(L'E'), machine / "usb1");
    // Repeated with nothing changed in between, so a table that was kept has to give the same
    // answer as one just read.
    EXPECT_EQ(nativeRootOf(L'E'), machine / "usb1");

    // Written by another process, to a value of the same length.
    const auto written = Testing::RunRegProgram({"add", "HKLM\\SYSTEM\\Morvane\\Volumes\\E", "/v", "NativePath", "/t",
                                                 "REG_SZ", "/d", (machine / "usb2").string(), "/f"});
    ASSERT_EQ(written.exitCode, 0) << written.output;
    // usb1 and usb2 have the same length, so the change has to be noticed even if the size of the
    // stored data stays the same.
    EXPECT_EQ(nativeRootOf(L'E'), machine / "usb2");
    ASSERT_EQ(RemoveVolume(L'E'), 0u);
    EXPECT_EQ(nativeRootOf(L'E'), std::nullopt);

    // Another machine's registry moved in with its parent folder, the earlier one moved away.
    const std::filesystem::path other = root_.Path() / "other";
    ::setenv("MORVANE_ROOT", other.c_str(), 1);
    // Written to the registry of the other root while it is current. The native path names a place
    // under machine, but it is only stored data here and need not exist.
    ASSERT_EQ(AddVolume({L'F', L"\\Device\\HarddiskVolume8", machine / "card", std::nullopt}), 0u);
    ::setenv("MORVANE_ROOT", machine.c_str(), 1);
    // Back on the first root, which has no F. This reading also comes before the folders are
    // exchanged, so a kept table would now be out of date.
    EXPECT_EQ(nativeRootOf(L'F'), std::nullopt);
    std::filesystem::rename(machine, root_.Path() / "moved");
    // The path in MORVANE_ROOT stays the same while another registry appears behind it, so
    // comparing paths is not enough to notice the change.
    std::filesystem::rename(other, machine);
    EXPECT_EQ(nativeRootOf(L'F'), machine / "card");

    // The registry folder removed: the defaults; made again by the next write.
    std::filesystem::remove_all(machine / "registry");
    // Entries read earlier must not outlive their registry: F is gone and C is back at its default
    // folder.
    EXPECT_EQ(nativeRootOf(L'F'), std::nullopt);
    EXPECT_EQ(nativeRootOf(L'C'), machine / "drives" / "C");
    ASSERT_EQ(AddVolume({L'G', L"\\Device\\HarddiskVolume9", machine / "stick", std::nullopt}), 0u);
    EXPECT_EQ(nativeRootOf(L'G'), machine / "stick");
    ::setenv("MORVANE_ROOT", root_.Path().c_str(), 1);
}

}  // namespace
}  // namespace Morvane::Platform::Fs
