#include "restoration/icons/IconExtractor.h"
#include "restoration/testing/RecordingIconExtractor.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/PngCheck.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/icons/FileTypeIcon.h"

#include <gtest/gtest.h>

#include <fstream>

using Morvane::Dravik::Tervalis::PngIcon;
using Morvane::Dravik::Tervalis::Windows::IconExtractor;
using Morvane::Dravik::Common::Windows::QuotedForLog;
using Morvane::Testing::CheckPng;
using Morvane::Testing::RgbaWord;
using Morvane::Testing::ScopedLogCapture;
namespace Icons = Morvane::Platform::Icons;

namespace {

constexpr int Warning = static_cast<int>(Morvane::Dravik::Logging::Severity::Warning);

class IconExtractorTest : public ::testing::Test {
protected:
    // A 32x32 icon whose top half is red and bottom half blue, with the given alpha byte, and a
    // mask that leaves the left column as background.
    static Icons::IconImage TwoColours(std::uint32_t alpha)
    {
        // The colour plane starts present but empty, so the loop can append to it row by row;
        // pixel (x, y) ends up at index y * 32 + x in both planes.
        Icons::IconImage icon{32, 32, std::vector<std::uint32_t>{}, {}};
        for (std::uint32_t y = 0; y < 32; ++y) {
            for (std::uint32_t x = 0; x < 32; ++x) {
                icon.colour->push_back(alpha << 24 | (y < 16 ? 0x00FF0000 : 0x000000FF));
                icon.mask.push_back(x == 0 ? 0x00FFFFFF : 0);
            }
        }
        return icon;
    }

    // Declared before the extractor so that it is constructed first and destroyed last.
    Morvane::Testing::ScopedMachineRoot root;
    IconExtractor extractor;
};

}  // namespace

TEST_F(IconExtractorTest, FilesOfOneTypeGetOneIconAndAMissingPathItsTypesIcon)
{
    Morvane::Testing::TempDir dir;
    // The contents differ on purpose: equal icons then show that the extension decides, not the
    // bytes.
    std::ofstream(dir.Path() / "one.exe") << "MZ one";
    std::ofstream(dir.Path() / "two.exe") << "quite another content";
    const auto one = extractor.ExtractIconPng(L"Z:" + (dir.Path() / "one.exe").wstring());
    const auto two = extractor.ExtractIconPng(L"Z:" + (dir.Path() / "two.exe").wstring());
    // The upper-case extension also checks that the type lookup ignores case.
    const auto missing = extractor.ExtractIconPng(L"C:\\no\\such\\folder\\three.EXE");
    const auto text = extractor.ExtractIconPng(L"C:\\no\\such\\notes.txt");
    // Stops the test before the dereferences below if any of the four is empty.
    ASSERT_TRUE(one && two && missing && text);
    EXPECT_EQ(*one, *two);
    EXPECT_EQ(*one, *missing);
    EXPECT_NE(one->Png, text->Png);
    EXPECT_EQ(one->Width, 32u);
    EXPECT_EQ(one->Height, 32u);
}

TEST_F(IconExtractorTest, ThePngHoldsThePixelsWithAlphaKeptOrMadeFromTheMask)
{
    struct Case {
        const char* name;
        std::uint32_t alpha;
        // The expected 0xAARRGGBB of the left column (background in the mask) and of the others.
        std::uint32_t leftRed, otherRed;
    };
    const Case cases[] = {
        {"alpha kept", 0x80, 0x80FF0000, 0x80FF0000},
        {"alpha from the mask", 0x00, 0x00FF0000, 0xFFFF0000},
    };
    for (const Case& c : cases) {
        // Both cases register the same extension, so the second relies on its icon replacing the
        // first.
        ASSERT_EQ(Icons::SetFileTypeIcon(L".img", TwoColours(c.alpha)), 0u);
        ScopedLogCapture capture;
        const auto icon = extractor.ExtractIconPng(L"C:\\pictures\\a.img");
        ASSERT_TRUE(icon) << c.name;
        const auto png = CheckPng(icon->Png);
        ASSERT_EQ(png.failure, "") << c.name;
        EXPECT_EQ(png.width, 32u);
        EXPECT_EQ(png.height, 32u);
        ASSERT_EQ(png.pixels.size(), 32u * 32u);
        for (std::uint32_t i = 0; i < 32 * 32; ++i) {
            // Only the alpha byte of the expected values is used, since the colour depends on the
            // row. In the mask case, pixel 33 (row 1, column 1) expects 0xFFFF0000, while pixel
            // 512 (row 16, column 0) expects 0x000000FF.
            const std::uint32_t alpha = (i % 32 == 0 ? c.leftRed : c.otherRed) & 0xFF000000;
            const std::uint32_t colour = i / 32 < 16 ? 0x00FF0000 : 0x000000FF;
            ASSERT_EQ(png.pixels[i], RgbaWord(alpha | colour)) << c.name << ", pixel " << i;
        }
        EXPECT_TRUE(capture.Contains("Extracted icon from file " + QuotedForLog(L"C:\\pictures\\a.img") +
                                     ": 32x32 size: " + std::to_string(icon->Png.size())))
            << c.name;
    }
}

TEST_F(IconExtractorTest, AMonochromeIconGivesNoneAfterItsTwoWarnings)
{
    Icons::IconImage monochrome = TwoColours(0);
    // Without a colour plane only the mask is left, which makes the icon monochrome.
    monochrome.colour.reset();
    ASSERT_EQ(Icons::SetFileTypeIcon(L".mono", monochrome), 0u);
    ScopedLogCapture capture;
    EXPECT_FALSE(extractor.ExtractIconPng(L"C:\\a.mono"));
    const auto records = capture.Records();
    // Must hold before the records are indexed, and also rules out further log entries.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].severity, Warning);
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // text after the colon open.
    EXPECT_EQ(records[0].message.rfind("Failed to extract icon. Failed to get bitmap: ", 0), 0u) << records[0].message;
    EXPECT_EQ(records[1].severity, Warning);
    EXPECT_EQ(records[1].message.rfind("Failed to extract HICON from " + QuotedForLog(L"C:\\a.mono") + ": ", 0), 0u)
        << records[1].message;
}

TEST_F(IconExtractorTest, AnEmptyPathGivesNoneWithItsWarning)
{
    ScopedLogCapture capture;
    EXPECT_FALSE(extractor.ExtractIconPng(L""));
    EXPECT_TRUE(capture.ContainsSubstring("Failed to extract icon from \"\": "));
}

TEST(RecordingIconExtractor, RecordsPathsAndAnswersFromItsMembers)
{
    Morvane::Dravik::Tervalis::Testing::RecordingIconExtractor icons;
    // An entry holding none forces a failure for that path, while a path without an entry still
    // gets an icon. Both calls are recorded, in call order.
    icons.byPath[L"C:\\b.exe"] = boost::none;
    EXPECT_TRUE(icons.ExtractIconPng(L"C:\\a.exe"));
    EXPECT_FALSE(icons.ExtractIconPng(L"C:\\b.exe"));
    EXPECT_EQ(icons.Paths(), (std::vector<std::wstring>{L"C:\\a.exe", L"C:\\b.exe"}));
}
