// Which file a session's file masks watch, and which keys its registry key masks cover.

#include "kernel/win/vardeno/sim/DriverSession.h"
#include "kernel/win/vardeno/sim/WatchLists.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

using namespace Morvane::Platform::DriverSim;

namespace {

TEST(WatchLists, MasksWatchTheirFilesAndTheFoldersTheyName)
{
    const struct {
        std::vector<FileMaskRecord> masks;
        const wchar_t* path;
        bool watched;
    } cases[] = {
        // A folder named without wildcards covers everything under it, in any letter case.
        {{{u"C:\\Users", 0}}, L"C:\\Users\\Public\\Documents\\Demo\\doc001.txt", true},
        {{{u"C:\\Users\\", 0}}, L"c:\\users\\a.txt", true},
        {{{u"C:\\Users", 0}}, L"C:\\Users", true},
        {{{u"C:\\Users", 0}}, L"C:\\UsersData\\a.txt", false},
        // A mask with wildcards matches the whole path as written.
        {{{u"C:\\Users\\*.txt", 0}}, L"C:\\Users\\Public\\a.txt", true},
        {{{u"C:\\Users\\*.txt", 0}}, L"C:\\Users\\Public\\a.doc", false},
        // A mask without a folder matches the file name.
        {{{u"*.docx", 2}}, L"D:\\x\\report.docx", true},
        {{{u"*.docx", 2}}, L"D:\\docx\\report.txt", false},
        {{{u"D:\\x", 0}, {u"*.docx", 2}}, L"C:\\Users\\a.docx", true},
        {{{u"D:\\x", 0}, {u"*.docx", 2}}, L"C:\\Users\\a.txt", false},
        // Exclude masks (types 1 and 3) leave out what they match, before or after an include.
        {{{u"C:\\Users", 0}, {u"C:\\Users\\Temp", 1}}, L"C:\\Users\\Temp\\a.txt", false},
        {{{u"C:\\Users\\Temp", 1}, {u"C:\\Users", 0}}, L"C:\\Users\\Temp\\a.txt", false},
        {{{u"C:\\Users", 0}, {u"C:\\Users\\Temp", 1}}, L"C:\\Users\\b.txt", true},
        {{{u"*.docx", 2}, {u"~$*", 3}}, L"C:\\Users\\~$a.docx", false},
        {{{u"*.docx", 2}, {u"~$*", 3}}, L"C:\\Users\\a.docx", true},
        {{{u"C:\\Users\\Temp", 1}}, L"C:\\Users\\a.txt", false},
    };
    const Morvane::Testing::ScopedMachineRoot root;
    for (const auto& test : cases) {
        DriverSession session(SessionId{}, {}, L"C:\\Snapshots", root.Path() / "snapshots", {});
        session.fileMasks = test.masks;
        EXPECT_EQ(WatchingMask(session, test.path) != nullptr, test.watched)
            << std::string(test.path, test.path + std::wcslen(test.path));
    }
}

// A client may send a hundred thousand masks (a user's exclusion list): each is found by its type
// and text, in any letter case, and a replaced mask keeps its place among the others.
TEST(WatchLists, FileMasksAreFoundByTypeAndTextAndKeepTheOrderOfTheirFirstAddition)
{
    const Morvane::Testing::ScopedMachineRoot root;
    DriverSession session(SessionId{}, {}, L"C:\\Snapshots", root.Path() / "snapshots", {});
    PutFileMask(session, FileMaskRecord{u"C:\\Users", 0, 0, 4096});
    constexpr int folders = 100000;
    for (int folder = 0; folder < folders; ++folder) {
        const std::string text = "C:\\Users\\Data\\Folder" + std::to_string(folder) + "\\*";
        PutFileMask(session, FileMaskRecord{std::u16string(text.begin(), text.end()), 1, 0, 0});
    }
    ASSERT_EQ(session.fileMasks.size(), folders + 1u);

    // Replaced in place, in another letter case; a mask of another type is another mask.
    PutFileMask(session, FileMaskRecord{u"c:\\users", 0, 16, 32});
    PutFileMask(session, FileMaskRecord{u"C:\\Users", 2, 0, 0});
    ASSERT_EQ(session.fileMasks.size(), folders + 2u);
    EXPECT_EQ(*session.fileMasks.begin(), (FileMaskRecord{u"c:\\users", 0, 16, 32}));
    EXPECT_EQ(std::next(session.fileMasks.begin())->mask, u"C:\\Users\\Data\\Folder0\\*");

    EXPECT_EQ(WatchingMask(session, L"C:\\Users\\Data\\Folder99999\\a.docx"), nullptr);
    const FileMaskRecord* watching = WatchingMask(session, L"C:\\Users\\Data\\Other\\a.docx");
    ASSERT_NE(watching, nullptr);
    EXPECT_EQ(watching->rangeStart, 16u) << "the first include mask that matches";

    EXPECT_TRUE(RemoveFileMask(session, u"C:\\USERS\\DATA\\FOLDER99999\\*", 1));
    EXPECT_FALSE(RemoveFileMask(session, u"C:\\Users\\Data\\Folder99999\\*", 1)) << "removed already";
    EXPECT_FALSE(RemoveFileMask(session, u"C:\\Users\\Data\\Folder5\\*", 3)) << "held with another type";
    EXPECT_NE(WatchingMask(session, L"C:\\Users\\Data\\Folder99999\\a.docx"), nullptr);

    // A copy (the state read-out's) finds its masks on its own.
    FileMaskList copy = session.fileMasks;
    EXPECT_TRUE(copy.Remove(u"C:\\Users", 2));
    EXPECT_EQ(copy.size(), session.fileMasks.size() - 1);
    EXPECT_TRUE(RemoveFileMask(session, u"C:\\Users", 2));
}

TEST(WatchLists, KeyMasksCoverTheirKeyAndTheKeysBelowIt)
{
    const std::u16string service = u"\\REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\MORVANETERVALISSERVICE";
    // A subkey as long as a driver reports one: 32,767 units in all.
    std::u16string deep = service + u"\\";
    deep.append(32767 - deep.size(), u'k');
    const struct {
        std::u16string mask;
        std::u16string key;
        bool covered;
    } cases[] = {
        {service, u"\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\MorvaneTervalisService", true},
        {service, service + u"\\Parameters", true},
        {service, deep, true},
        {service, service + u"Sibling", false},
        {service, u"\\REGISTRY\\MACHINE\\SYSTEM", false},
        // A mask with wildcards matches the whole key as written.
        {u"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE*", u"\\REGISTRY\\MACHINE\\Software\\Morvane\\x", true},
        {u"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE\\?", u"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE\\xy", false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(CoversRegistryKey(test.mask, test.key), test.covered)
            << std::string(test.key.begin(), test.key.begin() + std::min<std::size_t>(test.key.size(), 90));
    }
    EXPECT_TRUE(MatchesRegistryMask(u"*", u"0693441e-5359-45b7-95cb-19ae4a5437f0"));
    EXPECT_FALSE(MatchesRegistryMask(u"RUN", u"RunOnce")) << "value masks stay whole-name masks";
}

}  // namespace
