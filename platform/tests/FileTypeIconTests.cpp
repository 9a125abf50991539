/*
 * Checks which icon a path gets, how a table entry replaces the built-in choice, and that icon
 * pixels survive being written as PNG. The icon tests compare whole images, so size, colour and
 * mask must all agree. The PNG tests decode the written bytes with a separate checker instead of
 * the writer's own code.
 */
#include "platform/errors/Win32Error.h"
#include "platform/icons/FileTypeIcon.h"
#include "platform/icons/PngWriter.h"

#include "common/testing/PngCheck.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

using namespace Morvane::Platform::Icons;
using Morvane::Testing::CheckPng;
using Morvane::Testing::RgbaWord;

namespace {

// Pixels are stored row by row, so index i is column i % size and row i / size. With size 4, index
// 5 is column 1, row 1; the sum 2 is even, which gives colour 0x000000FF and mask 0x00FFFFFF.
IconImage Checkerboard(std::uint32_t size, bool withColour)
{
    IconImage icon{size, size, std::nullopt, {}};
    if (withColour) icon.colour.emplace();
    for (std::uint32_t i = 0; i < size * size; ++i) {
        const bool odd = (i % size + i / size) % 2 != 0;
        if (withColour) icon.colour->push_back(odd ? 0x00FF0000 : 0x000000FF);
        icon.mask.push_back(odd ? 0 : 0x00FFFFFF);
    }
    return icon;
}

}  // namespace

TEST(FileTypeIcon, TheTypeChoosesTheIconWithoutOpeningTheFile)
{
    Morvane::Testing::ScopedMachineRoot root;
    const std::pair<const wchar_t*, IconImage> cases[] = {
        {L"C:\\Tools\\app.exe", ExecutableIcon()},
        {L"Z:\\no\\such\\folder\\SETUP.EXE", ExecutableIcon()},
        {L"C:\\run.cmd", ExecutableIcon()},
        {L"C:\\notes.txt", DefaultIcon()},
        {L"Z:\\usr\\bin\\python3", DefaultIcon()},
        {L"C:\\archive.tar.gz", DefaultIcon()},
    };
    for (const auto& [path, icon] : cases) {
        const auto found = FileTypeIcon(path);
        ASSERT_TRUE(found) << std::wstring(path).size();
        EXPECT_EQ(*found, icon) << std::wstring(path).size();
    }
    EXPECT_NE(DefaultIcon(), ExecutableIcon());
    for (const IconImage& icon : {DefaultIcon(), ExecutableIcon()}) {
        EXPECT_EQ(icon.width, LargeIconSize);
        ASSERT_TRUE(icon.colour);
        EXPECT_EQ(icon.colour->size(), 32u * 32u);
        EXPECT_EQ(icon.mask.size(), 32u * 32u);
    }

    // Clearing the last error first proves that the value read below was set by this call.
    Morvane::Platform::SetLastError(0);
    EXPECT_FALSE(FileTypeIcon(L""));
    EXPECT_EQ(Morvane::Platform::GetLastError(), Morvane::Platform::Error::InvalidParameter);
}

TEST(FileTypeIcon, TheTableReplacesAnExtensionsIconWithOrWithoutColour)
{
    Morvane::Testing::ScopedMachineRoot root;
    // The second round overwrites the first round's entry, so an icon with colour must give way
    // fully to one with a mask only. Setting .TXT and asking for .txt also shows that letter case
    // is ignored.
    for (const bool withColour : {true, false}) {
        const IconImage icon = Checkerboard(16, withColour);
        ASSERT_EQ(SetFileTypeIcon(L".TXT", icon), 0u);
        EXPECT_EQ(FileTypeIcon(L"C:\\a.txt"), icon) << withColour;
        EXPECT_EQ(FileTypeIcon(L"C:\\a.exe"), ExecutableIcon());
    }
    ASSERT_EQ(SetFileTypeIcon(L".exe", Checkerboard(32, true)), 0u);
    EXPECT_EQ(FileTypeIcon(L"C:\\a.exe"), Checkerboard(32, true));
    ASSERT_EQ(RemoveFileTypeIcon(L".txt"), 0u);
    EXPECT_EQ(FileTypeIcon(L"C:\\a.txt"), DefaultIcon());

    IconImage wrong = Checkerboard(4, true);
    // The mask now has 15 entries for 4 x 4 pixels while the colour still has 16.
    wrong.mask.pop_back();
    EXPECT_EQ(SetFileTypeIcon(L".bad", wrong), Morvane::Platform::Error::InvalidParameter);
    EXPECT_EQ(SetFileTypeIcon(L"", Checkerboard(4, true)), Morvane::Platform::Error::InvalidParameter);
}

TEST(PngWriter, AnIndependentReaderSeesTheSamePixels)
{
    const IconImage icon = ExecutableIcon();
    const auto png = EncodePng(icon.width, icon.height, *icon.colour);
    ASSERT_TRUE(png);
    const auto checked = CheckPng(*png);
    ASSERT_EQ(checked.failure, "");
    EXPECT_EQ(checked.width, 32u);
    EXPECT_EQ(checked.height, 32u);
    ASSERT_EQ(checked.pixels.size(), icon.colour->size());
    for (std::size_t i = 0; i < checked.pixels.size(); ++i) {
        ASSERT_EQ(checked.pixels[i], RgbaWord((*icon.colour)[i])) << "pixel " << i;
    }

    // The input words carry alpha in the top byte, while the checker reports red, green, blue,
    // alpha: 0x80FF0000 comes back as FF000080.
    const std::vector<std::uint32_t> two = {0x80FF0000, 0x0000FF00};
    const auto wide = CheckPng(*EncodePng(2, 1, two));
    EXPECT_EQ(wide.pixels, (std::vector<std::string>{"FF000080", "00FF0000"}));

    EXPECT_FALSE(EncodePng(0, 1, {}));
    EXPECT_FALSE(EncodePng(2, 2, two));
}

TEST(PngWriter, TheReaderRefusesACorruptedChunk)
{
    auto png = *EncodePng(2, 1, std::vector<std::uint32_t>{1, 2});
    // IHDR's data starts at byte 16, after the 8-byte signature, the length and the type, so this
    // flips a bit of the height and leaves the stored CRC as it was.
    png[20] ^= 0x01;  // inside IHDR's data
    EXPECT_NE(CheckPng(png).failure.find("bad CRC in IHDR"), std::string::npos);
}
