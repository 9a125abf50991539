// Which paths are network paths and which name a user's recycle-bin folder.

#include "platform/fs/NetworkPath.h"
#include "platform/fs/RecycleBin.h"
#include "platform/fs/VolumeTable.h"

#include "common/testing/ScopedMachineRoot.h"
#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace Morvane::Platform::Fs {
namespace {

// A machine root for each test keeps the volumes it adds away from the other tests.
class PathKindTest : public ::testing::Test {
protected:
    Morvane::Testing::ScopedMachineRoot root_;
};

TEST_F(PathKindTest, UncPathsAndRemoteDrivesAreNetworkPaths)
{
    // N and E differ in device and kind, and only N is expected to count as a network drive, so
    // having been added to the table is not enough.
    ASSERT_EQ(AddVolume({L'N', L"\\Device\\Mup\\server\\share", root_.Path() / "net", 4u}), 0u);
    ASSERT_EQ(AddVolume({L'E', L"\\Device\\HarddiskVolume7", root_.Path() / "usb", 2u}), 0u);
    const struct {
        const wchar_t* path;
        bool network;
    } cases[] = {
        {L"\\\\server\\share\\dir\\a.txt", true},
        {L"//server/share/a.txt", true},
        {L"\\\\server", true},
        {L"\\\\?\\UNC\\server\\share\\a.txt", true},
        {L"\\\\?\\unc\\server\\share", true},
        {L"N:\\Documents\\a.txt", true},
        {L"n:", true},
        {L"\\\\?\\N:\\x", true},
        {L"C:\\Data\\a.txt", false},
        {L"E:\\a.txt", false},
        {L"Q:\\a.txt", false},  // no such drive
        {L"\\\\?\\C:\\x", false},
        {L"\\\\.\\C:", false},
        {L"\\Device\\HarddiskVolume2\\x", false},
        {L"relative\\a.txt", false},
        {L"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsNetworkPath(c.path), c.network) << Text::WideToUtf8(c.path);
    }
}

TEST_F(PathKindTest, ARecycleBinFolderIsAnExistingFolderTwoLevelsBelowTheDriveRoot)
{
    // The native folder behind C: in a fresh machine root, so what is created here is what the
    // Windows paths below refer to.
    const auto drive = root_.Path() / "drives" / "C";
    std::filesystem::create_directories(drive / "$Recycle.Bin" / "S-1-5-21-1001");
    // The same layout under another first name, so only the missing $Recycle.Bin can be the reason
    // for its refusal.
    std::filesystem::create_directories(drive / "Recycle" / "S-1-5-21-1001");
    std::filesystem::create_directories(drive / "$Recycle.Bin" / "S-1-5-21-1001" / "sub");
    // Puts an existing name at the right depth that is a file, to show that existence alone does
    // not suffice.
    std::ofstream(drive / "$Recycle.Bin" / "file.txt") << "x";
    // Case, slash direction and a closing separator make no difference, but the depth does: the
    // bin itself is one level too high and sub one too low. The path with ".." leads to
    // C:\Recycle, which exists, and must not pass because $Recycle.Bin appears in its text.
    const struct {
        const wchar_t* path;
        bool recycleBin;
    } cases[] = {
        {L"C:\\$Recycle.Bin\\S-1-5-21-1001\\", true},
        {L"C:\\$Recycle.Bin\\S-1-5-21-1001", true},
        {L"c:\\$RECYCLE.BIN\\s-1-5-21-1001\\", true},
        {L"C:/$Recycle.Bin/S-1-5-21-1001/", true},
        {L"C:\\$Recycle.Bin\\S-1-5-21-1002\\", false},  // missing
        {L"C:\\$Recycle.Bin\\file.txt", false},         // not a folder
        {L"C:\\$Recycle.Bin\\", false},                 // the drive's bin, one level only
        {L"C:\\$Recycle.Bin\\S-1-5-21-1001\\sub\\", false},
        {L"C:\\Recycle\\S-1-5-21-1001\\", false},
        {L"C:\\$Recycle.Bin\\..\\Recycle\\", false},
        {L"C:\\dir\\file.txt", false},
        {L"\\\\server\\share\\$Recycle.Bin\\x\\", false},
        {L"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsRecycleBinFolder(c.path), c.recycleBin) << Text::WideToUtf8(c.path);
    }
}

}  // namespace
}  // namespace Morvane::Platform::Fs
