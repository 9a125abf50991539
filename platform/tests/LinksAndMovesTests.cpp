// Symbolic links found and removed without their targets; files moved without replacing, also
// across file systems.

#include "platform/fs/Links.h"
#include "platform/fs/MoveFile.h"

#include "common/testing/FileText.h"
#include "common/testing/TempDir.h"
#include "platform/errors/Win32Error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

namespace Morvane::Platform::Fs {
namespace {

namespace fs = std::filesystem;
using Morvane::Testing::ReadFileText;

// A fresh folder in /dev/shm, removed with its content.
class ShmFolder {
public:
    ShmFolder()
    {
        std::string pattern = "/dev/shm/morvane-move-XXXXXX";
        // mkdtemp writes the final name into the pattern itself. If it fails, the path stays empty
        // and the destructor removes nothing.
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~ShmFolder()
    {
        std::error_code ignored;
        // The error code overload does not report failures of the file system by exceptions, which
        // must not leave a destructor.
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// Each test gets its own temporary folder, so fixed names such as a.exe cannot meet between tests.
class LinksAndMovesTest : public ::testing::Test {
protected:
    fs::path Dir() const { return dir_.Path(); }
    Morvane::Testing::TempDir dir_;
};

TEST_F(LinksAndMovesTest, OnlySymbolicLinksAreLinksAndRemovingOneLeavesItsTarget)
{
    fs::create_directories(Dir() / "target" / "inner");
    std::ofstream(Dir() / "target" / "inner" / "a.txt") << "kept";
    std::ofstream(Dir() / "file.txt") << "x";
    fs::create_directory_symlink(Dir() / "target", Dir() / "folderLink");
    fs::create_symlink(Dir() / "file.txt", Dir() / "fileLink");
    // The target never exists, so a check that followed the link would find nothing and miss the
    // link itself.
    fs::create_symlink(Dir() / "missing", Dir() / "danglingLink");

    EXPECT_TRUE(IsLink(Dir() / "folderLink"));
    EXPECT_TRUE(IsLink(Dir() / "fileLink"));
    EXPECT_TRUE(IsLink(Dir() / "danglingLink"));
    EXPECT_FALSE(IsLink(Dir() / "target"));
    EXPECT_FALSE(IsLink(Dir() / "file.txt"));
    EXPECT_FALSE(IsLink(Dir() / "missing"));
    // Only the last part of the path counts: folderLink is a link, but inner is a real folder
    // behind it.
    EXPECT_FALSE(IsLink(Dir() / "folderLink" / "inner")) << "a folder reached through a link is no link";

    EXPECT_EQ(RemoveLink(Dir() / "folderLink"), 0u);
    EXPECT_EQ(RemoveLink(Dir() / "danglingLink"), 0u);
    // symlink_status looks at the link itself instead of following it to the target, which is
    // still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Dir() / "folderLink")));
    EXPECT_EQ(ReadFileText(Dir() / "target" / "inner" / "a.txt"), "kept");

    // What exists but is no link gives 4390, whether folder or file, and a name that does not
    // exist gives FileNotFound. The two checks at the end show that the refused entries were left
    // in place.
    EXPECT_EQ(RemoveLink(Dir() / "target"), 4390u) << "a folder is not removed";
    EXPECT_EQ(RemoveLink(Dir() / "file.txt"), 4390u);
    EXPECT_EQ(RemoveLink(Dir() / "missing"), Error::FileNotFound);
    EXPECT_TRUE(fs::exists(Dir() / "target"));
    EXPECT_TRUE(fs::exists(Dir() / "file.txt"));
}

TEST_F(LinksAndMovesTest, AMoveNeverReplacesAnExistingFile)
{
    std::ofstream(Dir() / "a.exe") << "first";
    std::ofstream(Dir() / "b.exe") << "second";
    // A plain rename would replace a.exe without a word. The refusal has to leave both files as
    // they were, so both contents are read again.
    EXPECT_EQ(MoveFile(Dir() / "b.exe", Dir() / "a.exe"), Error::AlreadyExists);
    EXPECT_EQ(ReadFileText(Dir() / "a.exe"), "first");
    EXPECT_EQ(ReadFileText(Dir() / "b.exe"), "second");

    EXPECT_EQ(MoveFile(Dir() / "b.exe", Dir() / "c.exe"), 0u);
    EXPECT_FALSE(fs::exists(Dir() / "b.exe"));
    EXPECT_EQ(ReadFileText(Dir() / "c.exe"), "second");
    EXPECT_EQ(MoveFile(Dir() / "missing", Dir() / "d.exe"), Error::FileNotFound);
}

TEST_F(LinksAndMovesTest, AMoveToAnotherFileSystemCopiesSyncsAndRemovesTheSource)
{
    struct stat here {}, shm {};
    // A differing device number means that a rename between the two folders cannot work, so the
    // move must take its copying path. On one file system the test would only repeat the one
    // above, and is skipped.
    if (::stat(Dir().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
        GTEST_SKIP() << "needs /dev/shm on a file system other than the temporary folder's";
    }
    ShmFolder other;
    // Writes 3 MiB, or 3145728 bytes. The temporary stream closes at the end of the statement, so
    // the file is complete before it is moved.
    std::ofstream(Dir() / "a.exe") << std::string(3 << 20, 'z');
    // A mode that a newly created file would not have by default, so a copy that forgot to carry
    // the permissions over would show.
    fs::permissions(Dir() / "a.exe", fs::perms(0751));
    std::ofstream(other.Path() / "taken.exe") << "earlier";

    // The rule against replacing holds for a copying move too, and the source must survive the
    // refusal.
    EXPECT_EQ(MoveFile(Dir() / "a.exe", other.Path() / "taken.exe"), Error::AlreadyExists);
    EXPECT_TRUE(fs::exists(Dir() / "a.exe"));
    EXPECT_EQ(ReadFileText(other.Path() / "taken.exe"), "earlier");

    EXPECT_EQ(MoveFile(Dir() / "a.exe", other.Path() / "a.exe"), 0u);
    EXPECT_FALSE(fs::exists(Dir() / "a.exe"));
    EXPECT_EQ(ReadFileText(other.Path() / "a.exe"), std::string(3 << 20, 'z'));
    EXPECT_EQ(fs::status(other.Path() / "a.exe").permissions(), fs::perms(0751));
    // Counts what is in the target folder: taken.exe and the moved a.exe make two, so a leftover
    // temporary copy would be a third.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(other.Path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 2) << "no temporary copy is left";
}

}  // namespace
}  // namespace Morvane::Platform::Fs
