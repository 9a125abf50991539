// Files put in place together: a death at any step (the folder as a kill leaves it, copied at each
// step), a death while the next start finishes, and a rename that fails at any step each leave
// every file new or every file as it was once the next start has finished.

#include "common/files/FileSetReplacement.h"

#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik {
namespace {

namespace fs = std::filesystem;

using Contents = std::map<std::string, std::string>;  // file name -> text; a file missing is absent

constexpr const char* JournalName = "set.json";

void Write(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Every file of the folder, journals and staged files included.
Contents ContentsOf(const fs::path& folder)
{
    Contents contents;
    for (const auto& entry : fs::directory_iterator(folder)) {
        contents[entry.path().filename().string()] = Testing::ReadFileText(entry.path());
    }
    return contents;
}

// A copy of the folder as a kill at this moment leaves it.
fs::path Snapshot(const fs::path& folder, const fs::path& into)
{
    fs::create_directories(into.parent_path());
    fs::copy(folder, into);
    return into;
}

// One set: the files before it and the texts it stages (a name twice replaces it twice; a name
// not in `before` is a new file).
struct Set {
    const char* what;
    Contents before;
    std::vector<std::pair<std::string, std::string>> staged;

    Contents After() const
    {
        Contents after = before;
        for (const auto& [name, text] : staged) {
            after[name] = text;
        }
        return after;
    }
};

const Set Sets[] = {
    {"two files and a new one", {{"a.xml", "old a"}, {"b.xml", "old b"}}, {{"a.xml", "new a"}, {"b.xml", "new b"}, {"c.xml", "new c"}}},
    {"one file", {{"a.xml", "old a"}, {"b.xml", "old b"}}, {{"b.xml", "new b"}}},
    {"a file replaced twice", {{"a.xml", "old a"}, {"b.xml", "old b"}}, {{"a.xml", "stopped"}, {"b.xml", "new b"}, {"a.xml", "started"}}},
};

// The set staged in a fresh folder.
struct World {
    explicit World(const Set& set)
    {
        for (const auto& [name, text] : set.before) {
            Write(folder.Path() / name, text);
        }
        for (const auto& [name, text] : set.staged) {
            staged.push_back(*StageFileContents(folder.Path() / name, text));
        }
    }
    std::vector<StagedFileContents*> Files()
    {
        std::vector<StagedFileContents*> files;
        for (StagedFileContents& file : staged) {
            files.push_back(&file);
        }
        return files;
    }
    fs::path Journal() const { return folder.Path() / JournalName; }

    Testing::TempDir folder;
    std::vector<StagedFileContents> staged;
};

// Finishes the folder as the next start does; then only the files of the set are left, all new
// or all as they were.
void ExpectWholeOrAbsentAfterTheNextStart(const fs::path& folder, const Set& set, const std::string& moment)
{
    FileSetReplacement(folder / JournalName).FinishInterrupted();
    const Contents left = ContentsOf(folder);
    // Staged files and second names left by a death are "<file>.<number>.tmp", which the
    // settings files' load removes; what matters is what the files hold.
    Contents files;
    for (const auto& [name, text] : left) {
        if (!name.ends_with(".tmp")) {
            files[name] = text;
        }
    }
    EXPECT_TRUE(files == set.before || files == set.After()) << set.what << ", death " << moment;
    EXPECT_FALSE(left.contains(JournalName)) << moment;
    EXPECT_FALSE(left.contains(std::string(JournalName) + ".back")) << moment;
}

TEST(FileSetReplacement, ADeathAtAnyStepOrWhileTheNextStartFinishesLeavesEveryFileNewOrEveryFileAsItWas)
{
    for (const Set& set : Sets) {
        World world(set);
        Testing::TempDir snapshots;
        std::vector<std::pair<std::string, fs::path>> moments;
        moments.emplace_back("before the first step", Snapshot(world.folder.Path(), snapshots.Path() / "0"));
        const FileSetReplacement together(world.Journal(), [&](std::string_view step) {
            const fs::path into = snapshots.Path() / std::to_string(moments.size());
            moments.emplace_back("after \"" + std::string(step) + "\" (" + std::to_string(moments.size()) + ")",
                                 Snapshot(world.folder.Path(), into));
        });
        ASSERT_TRUE(together.PutInPlace(world.Files())) << set.what;
        EXPECT_EQ(ContentsOf(world.folder.Path()), set.After()) << set.what << ": nothing else is left";
        for (const auto& file : world.staged) {
            EXPECT_TRUE(file.InPlace());
        }

        bool anyOld = false;
        bool anyNew = false;
        for (const auto& [moment, killed] : moments) {
            const fs::path folder = killed;  // a lambda takes it (not a structured binding)
            // A second death while the next start finishes, at each of its steps, then a third start.
            Testing::TempDir again;
            std::vector<fs::path> finishing;
            const FileSetReplacement finish(folder / JournalName, [&](std::string_view) {
                finishing.push_back(Snapshot(folder, again.Path() / std::to_string(finishing.size())));
            });
            const Contents before = ContentsOf(folder);
            finish.FinishInterrupted();
            for (std::size_t i = 0; i < finishing.size(); ++i) {
                ExpectWholeOrAbsentAfterTheNextStart(finishing[i], set,
                                                     moment + ", again while finishing (" + std::to_string(i) + ")");
            }
            ExpectWholeOrAbsentAfterTheNextStart(folder, set, moment);
            const Contents after = ContentsOf(folder);
            Contents files;
            for (const auto& [name, text] : after) {
                if (!name.ends_with(".tmp")) {
                    files[name] = text;
                }
            }
            anyOld = anyOld || files == set.before;
            anyNew = anyNew || files == set.After();
            // Once the journal was written, the set is finished forward.
            if (before.contains(JournalName)) {
                EXPECT_EQ(files, set.After()) << moment;
            }
        }
        EXPECT_TRUE(anyOld && anyNew) << set.what << ": deaths before the journal leave the files as they were";
    }
}

// A rename that fails (its staged file gone), at each file of the set: every file is as it was at
// once and after the next start, also when the process dies while it gives the files back.
TEST(FileSetReplacement, ARenameThatFailsAtAnyStepLeavesEveryFileAsItWas)
{
    for (const Set& set : Sets) {
        for (std::size_t failing = 0; failing < set.staged.size(); ++failing) {
            const std::string what = std::string(set.what) + ", rename " + std::to_string(failing) + " fails";
            Testing::TempDir snapshots;
            std::vector<fs::path> givingBack;
            {
                World world(set);
                std::size_t renamed = 0;
                bool turned = false;
                const FileSetReplacement together(world.Journal(), [&](std::string_view step) {
                    if (step == "journal turned back") {
                        turned = true;
                    }
                    if (turned) {
                        givingBack.push_back(
                            Snapshot(world.folder.Path(), snapshots.Path() / std::to_string(givingBack.size())));
                    }
                    if (step == "replaced") {
                        ++renamed;
                    }
                    if ((step == "journal written" || step == "replaced") && renamed == failing) {
                        fs::remove(world.staged[failing].Temporary());
                    }
                });
                Testing::ScopedLogCapture log;
                EXPECT_FALSE(together.PutInPlace(world.Files())) << what;
                EXPECT_TRUE(log.ContainsSubstring("could not be replaced")) << what;
                Contents files = ContentsOf(world.folder.Path());
                std::erase_if(files, [](const auto& entry) { return entry.first.ends_with(".tmp"); });
                EXPECT_EQ(files, set.before) << what << ": the journal goes too";
                world.staged.clear();
                EXPECT_EQ(ContentsOf(world.folder.Path()), set.before) << what << ": nothing else is left";
            }
            EXPECT_FALSE(givingBack.empty()) << what;
            for (std::size_t i = 0; i < givingBack.size(); ++i) {
                ExpectWholeOrAbsentAfterTheNextStart(givingBack[i], set, what + ", giving back (" + std::to_string(i) + ")");
                Contents files = ContentsOf(givingBack[i]);
                std::erase_if(files, [](const auto& entry) { return entry.first.ends_with(".tmp"); });
                EXPECT_EQ(files, set.before) << what << ", giving back (" << i << ")";
            }
        }
    }
}

// The next start's own rename fails (a folder holds the file's name): it turns to taking the set
// back; what cannot be given back yet waits for the start after, which finishes taking it back.
TEST(FileSetReplacement, ARenameThatFailsWhileTheNextStartFinishesTakesTheSetBack)
{
    const Set& set = Sets[0];
    World world(set);
    Testing::TempDir snapshots;
    fs::path journaled;
    const FileSetReplacement together(world.Journal(), [&](std::string_view step) {
        if (step == "journal written") {
            journaled = Snapshot(world.folder.Path(), snapshots.Path() / "journaled");
        }
    });
    ASSERT_TRUE(together.PutInPlace(world.Files()));
    fs::remove(journaled / "b.xml");
    fs::create_directories(journaled / "b.xml" / "inside");
    {
        Testing::ScopedLogCapture log;
        FileSetReplacement(journaled / JournalName).FinishInterrupted();
        EXPECT_TRUE(log.ContainsSubstring("are given their contents back"));
        EXPECT_TRUE(log.ContainsSubstring("the next start tries again"));
    }
    EXPECT_EQ(Testing::ReadFileText(journaled / "a.xml"), "old a");
    EXPECT_TRUE(fs::exists(std::string((journaled / JournalName).string()) + ".back"));

    fs::remove_all(journaled / "b.xml");
    ExpectWholeOrAbsentAfterTheNextStart(journaled, set, "after a start whose rename failed");
    EXPECT_EQ(Testing::ReadFileText(journaled / "b.xml"), "old b");
    EXPECT_FALSE(fs::exists(journaled / "c.xml"));
}

TEST(FileSetReplacement, AJournalThatDoesNotReadIsSetAsideAndNothingIsDone)
{
    Testing::TempDir folder;
    Write(folder.Path() / "a.xml", "old a");
    Write(folder.Path() / JournalName, "{\"version\":1,\"files\":[{\"file\":\"../a.xml\"");
    Testing::ScopedLogCapture log;
    FileSetReplacement(folder.Path() / JournalName).FinishInterrupted();
    EXPECT_TRUE(log.ContainsSubstring("does not read"));
    EXPECT_FALSE(fs::exists(folder.Path() / JournalName));
    EXPECT_EQ(Testing::ReadFileText(folder.Path() / "a.xml"), "old a");
    std::size_t setAside = 0;
    for (const auto& entry : fs::directory_iterator(folder.Path())) {
        setAside += entry.path().filename().string().starts_with(std::string(JournalName) + ".unreadable") ? 1 : 0;
    }
    EXPECT_EQ(setAside, 1u);
}

}  // namespace
}  // namespace Morvane::Dravik
