/*
 * Checks which log files retention picks for deletion, and the helpers it rests on: name patterns,
 * file times and the creation and cleaning of the log folder. Selection is tested on made-up file
 * records with a fixed present time, so neither the disk nor the clock has a part in it. The
 * listing and folder tests work on real files below a ScopedMachineRoot, where C: is the folder
 * drives/C; it has to exist before paths are used, so each of these tests declares it first.
 */
#include "common/testing/ScopedMachineRoot.h"
#include "core/common/ErrorText.h"
#include "kernel/win/framework/usermode/diagnostics/LogFolder.h"
#include "kernel/win/framework/usermode/diagnostics/LogRetention.h"
#include "kernel/win/framework/usermode/diagnostics/TraceTime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <vector>

using namespace Morvane::Kernel::UserMode::Diagnostics;
namespace fs = std::filesystem;

namespace {

// A fixed time in FILETIME units of 100 ns, so that the ages in the cases are exact.
constexpr std::uint64_t kNow = 133'000'000'000'000'000ULL;

LogFileInfo File(const wchar_t* name, std::uint64_t size, double ageInDays)
{
    return {name, size, static_cast<std::uint64_t>(static_cast<double>(kNow) - ageInDays * kFileTimePerDay)};
}

// Keeps the order of the selection, so the cases check the order of deletion as well as the
// choice.
std::vector<std::wstring> Names(const std::vector<LogFileInfo>& files)
{
    std::vector<std::wstring> names;
    for (const LogFileInfo& file : files) {
        names.push_back(file.path);
    }
    return names;
}

}  // namespace

TEST(LogRetention, SelectsExpiredFilesThenThoseOverTheBudget)
{
    struct Case {
        const char* what;
        std::list<LogFileInfo> files;
        std::uint64_t expiryDays;
        std::uint64_t budget;
        std::vector<std::wstring> deleted;
    };
    // A file is expired once its age reaches the limit, and one is over the budget once the
    // running total, newest first, reaches it. With sizes 3, 3, 3 and budget 9 the totals are 3, 6
    // and 9, so the oldest goes. In the mixed case x and y are expired; then r makes 5 and stays,
    // q makes 10 and p 15, so both go. In the last case a size cut to 32 bits would be 0 and the
    // file would be kept.
    const std::vector<Case> cases{
        {"within limits", {File(L"a", 3, 2), File(L"b", 3, 1)}, 30, 10, {}},
        {"whole days count", {File(L"old", 1, 30.0), File(L"young", 1, 29.99)}, 30, 100, {L"old"}},
        {"expiry 0 takes every file not in the future", {File(L"a", 1, 0), File(L"future", 1, -1)}, 0, 100, {L"a"}},
        {"future files count towards the budget", {File(L"future", 6, -1), File(L"old", 6, 1)}, 30, 10, {L"old"}},
        {"newest stay while the total is below the budget",
         {File(L"mid", 3, 2), File(L"oldest", 3, 3), File(L"newest", 3, 1)}, 30, 9, {L"oldest"}},
        {"a file exactly as large as the budget", {File(L"only", 10, 1)}, 30, 10, {L"only"}},
        {"budget 0 selects everything", {File(L"a", 0, 2), File(L"b", 1, 1)}, 30, 0, {L"b", L"a"}},
        {"expired first in listing order, then newest first",
         {File(L"x", 1, 40), File(L"p", 5, 3), File(L"y", 1, 35), File(L"q", 5, 2), File(L"r", 5, 1)}, 30, 10,
         {L"x", L"y", L"q", L"p"}},
        {"equal times keep listing order", {File(L"first", 5, 1), File(L"second", 5, 1)}, 30, 5, {L"second", L"first"}},
        {"budgets beyond 32 bits", {File(L"big", 5ULL << 32, 1)}, 30, 4096ULL << 20, {L"big"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Names(LogRetention::SelectForDeletion(c.files, kNow, c.expiryDays, c.budget)), c.deleted) << c.what;
    }
}

TEST(LogRetention, DefaultsComeFromTheSettings)
{
    Morvane::Testing::ScopedMachineRoot root;
    // The test stores no settings, so the defaults apply: 30 days and 10 * 1,048,576 bytes.
    const LogRetention retention(RegistrySettings(L"Vardeno"), L"Vardeno*.log", GetLogFolder(L"Vardeno"));
    EXPECT_EQ(retention.ExpiryDays(), 30u);
    EXPECT_EQ(retention.BudgetBytes(), 10u << 20);
}

TEST(LogRetention, ListsMatchingFilesOfTheFolderOnly)
{
    Morvane::Testing::ScopedMachineRoot root;
    const std::wstring folder = GetLogFolder(L"Vardeno");
    const LogRetention retention(RegistrySettings(L"Vardeno"), L"Vardeno*.log", folder);
    // A folder that does not exist yet gives an empty list and no error, unlike one that exists
    // but cannot be read.
    EXPECT_TRUE(retention.GetFiles().empty());

    ASSERT_TRUE(CreateDirectories(folder));
    const fs::path native = root.Path() / "drives" / "C" / "ProgramData" / "Morvane" / "VardenoLogs";
    std::ofstream(native / "Vardeno-1.log") << "12345";
    // The star may stand for nothing and case is ignored, so this name matches Vardeno*.log.
    std::ofstream(native / "VARDENO.LOG") << "1";
    std::ofstream(native / "Vardeno.txt") << "1";
    fs::create_directories(native / "sub");
    // Fits the pattern but lies one level down, and the listing does not descend.
    std::ofstream(native / "sub" / "Vardeno-2.log") << "1";

    std::vector<std::wstring> names;
    for (const LogFileInfo& file : retention.GetFiles()) {
        names.push_back(file.path);
        if (file.path.ends_with(L"Vardeno-1.log")) {
            EXPECT_EQ(file.size, 5u);
        }
    }
    // The order of a directory listing is not fixed, so the names are sorted; capitals come before
    // small letters.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{folder + L"VARDENO.LOG", folder + L"Vardeno-1.log"}));
}

TEST(LogRetention, NothingIsDeletedThroughALinkedFolder)
{
    Morvane::Testing::ScopedMachineRoot root;
    const fs::path elsewhere = root.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "Vardeno-1.log") << "1";
    // 400 days is well past the default limit of 30, so the file would be deleted if the link were
    // followed.
    fs::last_write_time(elsewhere / "Vardeno-1.log", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    const fs::path product = root.Path() / "drives" / "C" / "ProgramData" / "Morvane";
    fs::create_directories(product);
    fs::create_directory_symlink(elsewhere, product / "VardenoLogs");

    LogRetention retention(RegistrySettings(L"Vardeno"), L"Vardeno*.log", GetLogFolder(L"Vardeno"));
    // The linked folder counts as having no log files, and Run must finish without an exception.
    EXPECT_TRUE(retention.GetFiles().empty());
    retention.Run();
    EXPECT_TRUE(fs::exists(elsewhere / "Vardeno-1.log"));
}

TEST(LogRetention, AFolderThatCannotBeReadRaisesAnError)
{
    Morvane::Testing::ScopedMachineRoot root;
    const fs::path programData = root.Path() / "drives" / "C" / "ProgramData";
    fs::create_directories(programData);
    // A link on the way that points to itself: the folder is neither missing nor readable.
    fs::create_symlink("Morvane", programData / "Morvane");
    const LogRetention retention(RegistrySettings(L"Vardeno"), L"Vardeno*.log", GetLogFolder(L"Vardeno"));
    try {
        // The list is not used; the call has to throw, and FAIL is reached if it does not.
        retention.GetFiles();
        FAIL() << "an unreadable folder was listed";
    } catch (const Morvane::Common::Error& error) {
        EXPECT_EQ(error.Code(), 1u);
        EXPECT_TRUE(Morvane::Common::FormatError(error).starts_with(L"Error 0x1: Failed to acquire the log files\n"));
        // The outer error names the operation that failed, and the next one in the chain carries
        // the Windows error behind it.
        EXPECT_EQ(error.Next().Code(), Morvane::Common::kErrorWindowsErrorRecord);
    }
}

TEST(LogRetention, FilePatternsMatchLikeWindowsNames)
{
    struct Case {
        const wchar_t* name;
        const wchar_t* pattern;
        bool matches;
    };
    // The pattern has to cover the whole name, so an ending after .log or a letter in front
    // prevents a match. The question mark stands for exactly one character, while the star also
    // matches an empty name. Files of VardenoService match the pattern of Vardeno as well.
    const std::vector<Case> cases{
        {L"Vardeno-20240101-000000-000.0.log", L"Vardeno*.log", true},
        {L"vardeno.LOG", L"Vardeno*.log", true},
        {L"VardenoService-1.log", L"Vardeno*.log", true},
        {L"Vardeno.log.old", L"Vardeno*.log", false},
        {L"xVardeno.log", L"Vardeno*.log", false},
        {L"a.log", L"?.log", true},
        {L"ab.log", L"?.log", false},
        {L"", L"*", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchesFilePattern(c.name, c.pattern), c.matches) << c.name << " " << c.pattern;
    }
}

TEST(TraceTime, FileTimesCountFrom1601)
{
    EXPECT_EQ(ToFileTime({1601, 1, 1, 0, 0, 0, 0}), 0u);
    // The distance from 1601 to 1970. One second adds 10,000,000 units and 5 ms add 50,000, hence
    // the 10,050,000 in the next check.
    EXPECT_EQ(ToFileTime({1970, 1, 1, 0, 0, 0, 0}), 116444736000000000u);
    EXPECT_EQ(ToFileTime({1970, 1, 1, 0, 0, 1, 5}), 116444736010050000u);
    // 2023 has no 29 February, there is no month 13, and the last day of 1600 lies before the
    // start of the count.
    for (const TraceTime& impossible : {TraceTime{2023, 2, 29, 0, 0, 0, 0}, TraceTime{2024, 13, 1, 0, 0, 0, 0},
                                        TraceTime{1600, 12, 31, 0, 0, 0, 0}}) {
        try {
            ToFileTime(impossible);
            FAIL() << impossible.year << "-" << impossible.month << "-" << impossible.day;
        } catch (const Morvane::Common::Error& error) {
            EXPECT_TRUE(Morvane::Common::FormatError(error).starts_with(L"Error 0x1: Failed to convert to FILETIME\n"));
        }
    }
    // 500 ns are 5 units, added to the 10,000,000 of the one second.
    EXPECT_EQ(FileTimeOf(timespec{1, 500}), 116444736010000005u);
}

TEST(LogFolder, FoldersAreNamedAfterTheComponent)
{
    Morvane::Testing::ScopedMachineRoot root;
    EXPECT_EQ(GetLogFolder(L"Vardeno"), L"C:\\ProgramData\\Morvane\\VardenoLogs\\");
    // Just the first letter is raised and the rest stays as given; the accented letter below is
    // left as it is.
    EXPECT_EQ(GetLogFolder(L"vardenoService"), L"C:\\ProgramData\\Morvane\\VardenoServiceLogs\\");
    EXPECT_EQ(GetLogFolder(L"Driver"), L"C:\\ProgramData\\Morvane\\DriverLogs\\");
    EXPECT_EQ(GetLogFolder(L"\u00E9lan"), L"C:\\ProgramData\\Morvane\\\u00E9lanLogs\\");
}

TEST(LogFolder, CreatesEveryLevelOfADrivePath)
{
    Morvane::Testing::ScopedMachineRoot root;
    const fs::path drive = root.Path() / "drives" / "C";
    fs::create_directories(drive);
    std::ofstream(drive / "file") << "x";
    struct Case {
        std::wstring path;
        bool created;
    };
    // The cases share one drive and run in order: the fifth creates a, b and c despite the doubled
    // and the forward slash, so the sixth finds its folder present and still reports success. The
    // last fails because a regular file stands where a folder is needed.
    const std::vector<Case> cases{
        {L"", false},
        {L"relative\\folder", false},
        {L"\\\\server\\share", false},
        {L"C:", true},
        {L"C:\\a\\\\b/c\\", true},
        {L"C:\\a\\b", true},
        {L"C:\\file\\below", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CreateDirectories(c.path), c.created) << c.path;
    }
    EXPECT_TRUE(fs::is_directory(drive / "a" / "b" / "c"));
}

TEST(LogFolder, LinksAreRemovedOnlyWithinTheProductFolder)
{
    Morvane::Testing::ScopedMachineRoot root;
    const fs::path drive = root.Path() / "drives" / "C";
    const fs::path target = root.Path() / "target";
    fs::create_directories(target);
    fs::create_directories(drive / "ProgramData" / "Morvane");
    fs::create_directory_symlink(target, drive / "Linked");
    fs::create_directory_symlink(target, drive / "ProgramData" / "Morvane" / "VardenoLogs");

    // This link lies outside C:\ProgramData\Morvane and has to stay, though folder names below it
    // look like those of the product.
    RemoveReparsePointsAlongPath(L"C:\\Linked\\Morvane\\VardenoLogs");
    RemoveReparsePointsAlongPath(L"C:\\ProgramData\\Morvane\\VardenoLogs\\Vardeno.log");

    EXPECT_TRUE(fs::is_symlink(drive / "Linked"));
    // symlink_status looks at the link itself. A plain exists would follow it and answer for the
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(drive / "ProgramData" / "Morvane" / "VardenoLogs")));
    // Removing the link must leave the folder it pointed to in place.
    EXPECT_TRUE(fs::is_directory(target));
}
