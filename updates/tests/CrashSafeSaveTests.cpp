// Saves replace the file whole or not at all: a process killed while saving never leaves a
// file that fails to load, and a save that cannot write reports it and keeps the old file.

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/fsuid.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updates/ConfigurationUpdaters.h"
#include "updates/tests/SettingsFolder.h"

#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"

namespace Morvane::Dravik::Tervalis {
namespace {

namespace fs = std::filesystem;
using Testing::SettingsFolder;

// Drives the list updater through two kinds of trouble while it writes its file. Each test first
// loads and commits, so that a complete file is on disk before anything goes wrong, and then
// publishes documents built by this helper, whose length and version the caller picks. One test
// forks a child that saves without pause and kills it at a random moment, after which new updaters
// have to load what is left. The other drops root's file access around a single save and compares
// the file's text before and after.
std::shared_ptr<Cfg::PathFilteringList> ListOf(std::size_t entries, std::uint32_t version)
{
    auto list = std::make_shared<Cfg::PathFilteringList>();
    list->Version = version;
    for (std::size_t i = 0; i < entries; ++i) {
        list->PathInfos.push_back({"C:\\Users\\anna\\Documents\\folder " + std::to_string(i), Cfg::FilterReason::MANUAL});
    }
    return list;
}

TEST(CrashSafeSave, AProcessKilledWhileSavingNeverLeavesAFileThatFailsToLoad)
{
    SettingsFolder folder;
    auto updaters = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    auto& updater = *updaters.userWhitePathList;
    ASSERT_TRUE(updater.LoadConfigurationFile());
    updater.CommitUpdate();  // the file exists from here on

    std::mt19937 random(std::random_device{}());
    // The unit is microseconds, so a child lives for up to about 40 ms and the kill lands at a
    // different point of its saves in each round.
    std::uniform_int_distribution<int> delay(0, 40000);
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no exit: the child ends by SIGKILL alone and so never runs on into the
            // parent's checks.
            for (std::uint32_t i = 0;; ++i) {
                // The length runs from 50 entries (i = 0) to 249 (i = 199) and starts again at 50,
                // so successive saves differ in size.
                updater.SetConfiguration(ListOf(50 + i % 200, i));
            }
        }
        ::usleep(static_cast<useconds_t>(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting ends the round's writer for certain before the file is read, and reaps the
        // child.
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        // New updaters have to read the disk; the parent's own still hold the document from before
        // the fork.
        auto reader = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
        Morvane::Testing::ScopedLogCapture capture;
        EXPECT_TRUE(reader.userWhitePathList->LoadConfigurationFile());
        // The result alone would not show a broken file: the load on the new folder above succeeds
        // as well, before any file was committed.
        EXPECT_FALSE(capture.ContainsSubstring("Failed to load existing")) << "round " << round;
    }
    // A killed save may leave its temporary file behind; the load that follows is expected to
    // clear it away.
    for (const auto& entry : fs::directory_iterator(folder.NativePath())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path() << " stays after the load";
    }
}

// Acts as the user "nobody" for file access on this thread: root's override of permissions
// is gone while it lives.
class FileAccessAsNobody {
public:
    // These calls change just the ids used for file access. The effective user stays root, which
    // is what lets the destructor go back to 0.
    FileAccessAsNobody()
    {
        ::setfsgid(65534);
        ::setfsuid(65534);
    }
    // Sets 0 rather than remembered ids, so the class fits only a thread that ran as root before.
    ~FileAccessAsNobody()
    {
        ::setfsuid(0);
        ::setfsgid(0);
    }
};

TEST(CrashSafeSave, ASaveIntoAReadOnlyFolderReportsFailureAndKeepsTheOldFile)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user for file access";
    }
    SettingsFolder folder;
    auto updaters = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    auto& updater = *updaters.userWhitePathList;
    ASSERT_TRUE(updater.LoadConfigurationFile());
    updater.CommitUpdate();
    const fs::path file = folder.NativeFile("user_white_path_list.xml");
    const std::string before = Morvane::Testing::ReadFileText(file);
    // Mode 0755: others may enter and read the folder but create nothing in it, so a save cannot
    // put a new file there.
    fs::permissions(folder.NativePath(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);

    Morvane::Testing::ScopedLogCapture capture;
    const auto replacement = ListOf(3, 5);
    {
        // The scope ends before the checks, which read the file as root again.
        FileAccessAsNobody nobody;
        EXPECT_FALSE(updater.SetConfiguration(replacement));
    }
    EXPECT_EQ(updater.GetConfiguration(), replacement);  // published all the same
    EXPECT_TRUE(capture.ContainsSubstring("Permission denied"));
    EXPECT_TRUE(capture.Contains(
        "Failed to save UserWhitePathList configuration to \"C:\\ProgramData\\Morvane\\Tervalis\\user_white_path_list.xml\""));
    EXPECT_EQ(Morvane::Testing::ReadFileText(file), before);

    // Publishing no document leaves the file alone too.
    capture.Clear();
    EXPECT_FALSE(updater.SetConfiguration(nullptr));
    EXPECT_TRUE(capture.Contains("Failed to save UserWhitePathList configuration: there is no document"));
    EXPECT_EQ(Morvane::Testing::ReadFileText(file), before);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
