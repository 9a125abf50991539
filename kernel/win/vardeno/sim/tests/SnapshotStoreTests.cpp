// The snapshot store as a starting stand-in finds it: the folders of sessions it does not have
// are removed with their files, and what is no session's folder is left alone.

#include "kernel/win/vardeno/sim/SnapshotStore.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace Morvane::Platform::DriverSim {
namespace {

constexpr const char* kLeftSession = "0A1B2C3D-0001-0002-0304-05060708090A";
constexpr const char* kOtherLeftSession = "0a1b2c3d-0001-0002-0304-0506070809ff";
constexpr const char* kHeldSession = "11111111-2222-3333-4444-555555555555";

void PutFiles(const std::filesystem::path& folder, int count)
{
    std::filesystem::create_directories(folder);
    for (int i = 1; i <= count; ++i) {
        std::ofstream(folder / (std::to_string(i) + ".snapshot")) << "copy " << i;
    }
}

TEST(SnapshotStoreLeftovers, RemovesTheFoldersOfSessionsItDoesNotHaveAndLeavesTheRestAlone)
{
    Morvane::Testing::ScopedMachineRoot root;
    ASSERT_EQ(PrepareSnapshotStoreRoot(), 0u);
    const std::filesystem::path store = SnapshotStoreRoot();
    PutFiles(store / kLeftSession, 2);
    PutFiles(store / kOtherLeftSession, 3);
    PutFiles(store / kHeldSession, 1);
    PutFiles(store / "notes", 1);
    std::ofstream(store / "readme.txt") << "not a session";
    // A link named as a session: neither removed nor followed.
    const std::filesystem::path elsewhere = root.Path() / "elsewhere";
    PutFiles(elsewhere, 1);
    const std::string linkName = "22222222-2222-3333-4444-555555555555";
    std::filesystem::create_directory_symlink(elsewhere, store / linkName);

    const LeftSnapshots left = RemoveLeftSnapshotFolders({kHeldSession});

    EXPECT_EQ(left.sessions, 2u);
    EXPECT_EQ(left.files, 5u);
    EXPECT_TRUE(left.notRemoved.empty());
    std::set<std::string> others;
    for (const auto& other : left.others) {
        others.insert(other.filename().string());
    }
    EXPECT_EQ(others, (std::set<std::string>{"notes", "readme.txt", linkName}));
    EXPECT_FALSE(std::filesystem::exists(store / kLeftSession));
    EXPECT_FALSE(std::filesystem::exists(store / kOtherLeftSession));
    EXPECT_TRUE(std::filesystem::exists(store / kHeldSession / "1.snapshot"));
    EXPECT_TRUE(std::filesystem::exists(store / "notes" / "1.snapshot"));
    EXPECT_TRUE(std::filesystem::exists(store / "readme.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(store / linkName));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "1.snapshot"));

    // Found again by the next start: nothing more to remove.
    const LeftSnapshots again = RemoveLeftSnapshotFolders({kHeldSession});
    EXPECT_EQ(again.sessions, 0u);
    EXPECT_EQ(again.files, 0u);
}

// A store that is not the stand-in's own folder (here a link to another) is not looked into.
TEST(SnapshotStoreLeftovers, AStoreThatIsALinkIsLeftAlone)
{
    Morvane::Testing::ScopedMachineRoot root;
    const std::filesystem::path target = root.Path() / "target";
    PutFiles(target / kLeftSession, 1);
    std::filesystem::create_directories(SnapshotStoreRoot().parent_path());
    std::filesystem::create_directory_symlink(target, SnapshotStoreRoot());

    const LeftSnapshots left = RemoveLeftSnapshotFolders({});
    EXPECT_EQ(left.sessions, 0u);
    EXPECT_TRUE(left.others.empty());
    EXPECT_TRUE(std::filesystem::exists(target / kLeftSession / "1.snapshot"));

    // Nothing at all: nothing found.
    std::filesystem::remove(SnapshotStoreRoot());
    EXPECT_EQ(RemoveLeftSnapshotFolders({}).sessions, 0u);
}

}  // namespace
}  // namespace Morvane::Platform::DriverSim
