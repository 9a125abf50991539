/*
 * Checks the path functions against literal Windows paths. The first test runs one table of rows
 * through functions with a shared signature, the second joins paths and splits them into elements,
 * and the third compares paths and asks what kind they are. The tests share no state and use
 * EXPECT macros, so a failing case does not stop the ones after it.
 */
#include "platform/paths/WindowsPath.h"

#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

#include <functional>

namespace Morvane::Platform::Paths {
namespace {

TEST(WindowsPath, Decomposition)
{
    using Fn = std::function<std::wstring(std::wstring_view)>;
    // The lambda turns the result of RootName into the std::wstring that the function type shared
    // by the rows returns.
    const Fn root = [](std::wstring_view p) { return std::wstring(RootName(p)); };
    const struct {
        const char* what;
        Fn fn;
        const wchar_t* input;
        const wchar_t* expected;
    } cases[] = {
        {"root", root, L"C:\\a\\b", L"C:"},
        {"root", root, L"\\\\srv\\share\\dir", L"\\\\srv\\share"},
        {"root", root, L"\\\\?\\C:\\x", L"\\\\?\\C:"},
        {"root", root, L"\\\\?\\UNC\\srv\\share\\x", L"\\\\?\\UNC\\srv\\share"},
        {"root", root, L"\\??\\D:\\x", L"\\??\\D:"},
        {"root", root, L"\\Device\\HarddiskVolume2\\x", L"\\Device\\HarddiskVolume2"},
        {"root", root, L"relative\\x", L""},
        {"parent", ParentPath, L"C:\\Data\\a.txt", L"C:\\Data"},
        {"parent", ParentPath, L"C:\\Data\\", L"C:\\"},
        {"parent", ParentPath, L"C:\\a", L"C:\\"},
        {"parent", ParentPath, L"C:\\", L""},
        {"parent", ParentPath, L"\\\\srv\\share\\x", L"\\\\srv\\share\\"},
        {"parent", ParentPath, L"a/b//c", L"a/b"},
        {"name", FileName, L"C:\\Data\\a.txt", L"a.txt"},
        {"name", FileName, L"C:\\Data\\", L""},
        {"name", FileName, L"C:", L""},
        {"name", FileName, L"x/y.tar.gz", L"y.tar.gz"},
        {"ext", Extension, L"C:\\Data\\Report.DOCX", L".DOCX"},
        {"ext", Extension, L"C:\\Data\\noext", L""},
        {"ext", Extension, L"C:\\dir.d\\file", L""},
        {"ext", Extension, L"C:\\a\\..", L""},
        {"ext", Extension, L"archive.tar.gz", L".gz"},
        {"stem", Stem, L"archive.tar.gz", L"archive.tar"},
        {"preferred", MakePreferred, L"C:/a/b", L"C:\\a\\b"},
        {"fold", FoldCase, L"c:\\Program Files", L"C:\\PROGRAM FILES"},
        {"trim", RemoveTrailingSeparators, L"C:\\a\\\\", L"C:\\a"},
        {"trim", RemoveTrailingSeparators, L"C:\\", L"C:\\"},
    };
    for (const auto& c : cases) {
        // All rows fail at this same source line, so the label and the input are what identify the
        // row.
        EXPECT_EQ(c.fn(c.input), c.expected) << c.what << " of " << Text::WideToUtf8(c.input);
    }
}

TEST(WindowsPath, JoinAndElements)
{
    // C: joined with x stays C:x, because adding a separator would turn a drive-relative path into
    // an absolute one. A leading separator on the right side does not discard the left side.
    const struct {
        const wchar_t* left;
        const wchar_t* right;
        const wchar_t* joined;
    } joins[] = {
        {L"C:\\Data", L"a.txt", L"C:\\Data\\a.txt"}, {L"C:\\Data\\", L"a", L"C:\\Data\\a"},
        {L"C:", L"x", L"C:x"},                       {L"", L"x", L"x"},
        {L"C:\\a", L"\\b", L"C:\\a\\b"},             {L"C:\\a", L"", L"C:\\a"},
    };
    for (const auto& j : joins) {
        EXPECT_EQ(JoinPath(j.left, j.right), j.joined);
    }
    // The root name and the root separator are separate elements, and a trailing separator shows
    // up as a final dot.
    EXPECT_EQ(PathElements(L"C:\\Windows\\System32\\"), (std::vector<std::wstring>{L"C:", L"\\", L"Windows", L"System32", L"."}));
    EXPECT_EQ(PathElements(L"a/b"), (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_EQ(PathElements(L"\\\\srv\\share\\x"), (std::vector<std::wstring>{L"\\\\srv\\share", L"\\", L"x"}));
    EXPECT_TRUE(PathElements(L"").empty());
}

TEST(WindowsPath, ComparisonAndKinds)
{
    EXPECT_TRUE(PathsEqual(L"c:/DATA\\x", L"C:\\data/X"));
    EXPECT_FALSE(PathsEqual(L"C:\\data", L"C:\\data2"));
    EXPECT_TRUE(IsSameOrBelow(L"C:\\Data\\x\\y", L"c:\\data"));
    EXPECT_TRUE(IsSameOrBelow(L"C:\\Data", L"C:\\DATA\\"));
    EXPECT_TRUE(IsSameOrBelow(L"C:\\x", L"C:\\"));
    // A shared text prefix is not enough: the match has to end at a component boundary.
    EXPECT_FALSE(IsSameOrBelow(L"C:\\Database", L"C:\\Data"));
    EXPECT_EQ(DriveLetter(L"d:\\x"), L'D');
    EXPECT_EQ(DriveLetter(L"\\\\?\\e:\\x"), L'E');
    EXPECT_EQ(DriveLetter(L"\\\\srv\\share"), 0);
    EXPECT_TRUE(IsAbsolute(L"C:\\x"));
    EXPECT_FALSE(IsAbsolute(L"C:x"));
    EXPECT_FALSE(IsAbsolute(L"x\\y"));
    EXPECT_TRUE(IsAbsolute(L"\\\\srv\\share\\x"));
}

}  // namespace
}  // namespace Morvane::Platform::Paths
