// The data folder and the current directory of the build.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/ScopedCurrentFolder.h"
#include "common/testing/ScopedMachineRoot.h"
#include "platform/environment/Environment.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "service/windows/assembly/DataFolder.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

namespace fs = std::filesystem;

// Checks how the data folder path is formed from PROGRAMDATA and what happens when a folder is
// made the current directory. The tests run in a scoped machine root where a drive such as C: is
// the native folder drives/C, so a folder made with std::filesystem can be reached by its Windows
// path. Tests that change the current directory also hold a ScopedCurrentFolder, as that directory
// belongs to the whole process.
TEST(DataFolderTest, TheDataFolderBecomesCurrentWhenItExists)
{
    const Morvane::Testing::ScopedCurrentFolder current;
    const Morvane::Testing::ScopedMachineRoot root;
    EXPECT_EQ(GetDataFolder(), L"C:\\ProgramData\\Morvane\\Tervalis");
    // No step has created the folder yet, so the call must throw. ADD_FAILURE does not end the
    // test, so a wrong success is recorded and the later checks still run.
    try {
        InitializePaths();
        ADD_FAILURE() << "a missing data folder was made current";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to initialize paths");
    }
    // The failed call must not have created the folder on the way.
    EXPECT_FALSE(fs::exists(root.Path() / "drives" / "C" / "ProgramData" / "Morvane" / "Tervalis"));

    const auto native = *Platform::Fs::ToNativePath(L"C:\\ProgramData\\Morvane\\Tervalis");
    fs::create_directories(native);
    EXPECT_EQ(InitializePaths(), L"C:\\ProgramData\\Morvane\\Tervalis");
    EXPECT_TRUE(fs::equivalent(fs::current_path(), native));
}

TEST(DataFolderTest, SetCurrentDirectoryGivesWin32Statuses)
{
    const Morvane::Testing::ScopedCurrentFolder current;
    const Morvane::Testing::ScopedMachineRoot root;
    EXPECT_EQ(Platform::Fs::SetCurrentDirectory(L"Q:\\Nowhere"), Platform::Error::PathNotFound);
    // A relative path is refused with PathNotFound instead of being resolved against the current
    // directory.
    EXPECT_EQ(Platform::Fs::SetCurrentDirectory(L"relative\\path"), Platform::Error::PathNotFound);
    EXPECT_EQ(Platform::Fs::SetCurrentDirectory(L"C:\\Missing"), Platform::Error::FileNotFound);
    EXPECT_EQ(Platform::GetLastError(), Platform::Error::FileNotFound);
    fs::create_directories(root.Path() / "drives" / "C" / "Data");
    // The folder was created as "Data" and is asked for as "data", so the look-up has to ignore
    // case.
    EXPECT_EQ(Platform::Fs::SetCurrentDirectory(L"C:\\data"), Platform::Error::Success);
    EXPECT_TRUE(fs::equivalent(fs::current_path(), root.Path() / "drives" / "C" / "Data"));
}

TEST(DataFolderTest, ProgramDataComesFromTheEnvironment)
{
    const Morvane::Testing::ScopedMachineRoot root;
    Platform::Environment::SetVariable(L"PROGRAMDATA", L"D:\\Data");
    EXPECT_EQ(GetDataFolder(), L"D:\\Data\\Morvane\\Tervalis");
    // With the variable removed, the path falls back to C:\ProgramData.
    Platform::Environment::SetVariable(L"PROGRAMDATA", std::nullopt);
    EXPECT_EQ(GetDataFolder(), L"C:\\ProgramData\\Morvane\\Tervalis");
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
