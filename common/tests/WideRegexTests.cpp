/*
 * Compares a wide-character regex class with the standard library's engine on short texts, then
 * runs it on texts around the driver's maximum length using a small stack. The first part takes
 * its expected answers from std::wregex at run time, so the two engines must agree on whole-text
 * matching and on searching. The long-text part has fixed expectations, since the standard engine
 * could not serve as a reference there.
 */
#include "common/matching/WideRegex.h"

#include "common/testing/SmallStack.h"
#include "common/windows/StopFlagItems.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

namespace Morvane::Dravik::Common::Matching {
namespace {

using Morvane::Testing::RunOnSmallStack;

// The longest path or key a driver reports.
constexpr std::size_t DriverMaximum = 32767;

// Cuts each wide character down to one byte, which is enough for the ASCII patterns and texts it
// puts into failure messages.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// On the short texts of everyday use the answers are those of the standard library's ECMAScript
// engine, which the patterns were written for.
TEST(WideRegex, AnswersAsTheStandardEngineOnOrdinaryText)
{
    // Some rows separate matching from searching: "a|ab" must try its second branch to match all
    // of "ab", while a search is content with "a". The row with a newline inside the key fails
    // because a dot does not match a line end.
    const struct {
        const wchar_t* pattern;
        WideRegex::Case letterCase;
        const wchar_t* text;
    } cases[] = {
        {L"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\(.*)ControlSet(.*)\\\\Services\\\\MorvaneTervalisService", WideRegex::Case::Ignored,
         L"hkey_local_machine\\SYSTEM\\ControlSet001\\Services\\MorvaneTervalisService"},
        {L"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\(.*)ControlSet(.*)\\\\Services\\\\MorvaneTervalisService", WideRegex::Case::Ignored,
         L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService\\Sub"},
        {L"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\(.*)ControlSet(.*)\\\\Services\\\\MorvaneTervalisService", WideRegex::Case::Sensitive,
         L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\morvanetervalisservice"},
        {L"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\(.*)ControlSet(.*)\\\\Services\\\\MorvaneTervalisService", WideRegex::Case::Ignored,
         L"HKEY_LOCAL_MACHINE\\SYSTEM\\Current\nControlSet\\Services\\MorvaneTervalisService"},
        {L".*\\\\notepad\\.exe", WideRegex::Case::Ignored, L"C:\\Windows\\NOTEPAD.EXE"},
        {L".*\\\\notepad\\.exe", WideRegex::Case::Ignored, L"C:\\Windows\\notepad.exe.bak"},
        {L"^C:\\\\Data$", WideRegex::Case::Sensitive, L"C:\\Data"},
        {L"^C:\\\\Data$", WideRegex::Case::Sensitive, L"X\nC:\\Data"},
        {L"C:\\\\Data\\\\(.*)\\.log", WideRegex::Case::Sensitive, L"D:\\Copy\\C:\\Data\\sub\\a.log.txt"},
        {L"C:\\\\Data\\\\(.*)\\.log", WideRegex::Case::Sensitive, L"c:\\data\\a.log"},
        {L"a|ab", WideRegex::Case::Sensitive, L"ab"},
    };
    for (const auto& c : cases) {
        auto flags = std::regex_constants::ECMAScript;
        if (c.letterCase == WideRegex::Case::Ignored) {
            flags |= std::regex_constants::icase;
        }
        const std::wregex reference(c.pattern, flags);
        const WideRegex ours(c.pattern, c.letterCase);
        EXPECT_EQ(ours.Matches(c.text), std::regex_match(c.text, reference)) << Narrow(c.pattern) << " / " << Narrow(c.text);
        EXPECT_EQ(ours.FoundIn(c.text), std::regex_search(c.text, reference)) << Narrow(c.pattern) << " / " << Narrow(c.text);
    }
    // Group 1 keeps the drive and Users part, and the rest up to the next backslash is replaced,
    // so "ann" becomes "xxxx" and "\Documents" stays.
    const WideRegex userFolder(LR"(\b([a-zA-Z]:\\Users\\)[^\\]*)", WideRegex::Case::Sensitive);
    EXPECT_EQ(userFolder.Replace(L"C:\\Users\\ann\\Documents", L"$1xxxx"), L"C:\\Users\\xxxx\\Documents");
}

TEST(WideRegex, AMalformedPatternThrowsNamingTheFault)
{
    try {
        WideRegex(L"([", WideRegex::Case::Sensitive);
        FAIL() << "compiled";
    } catch (const std::runtime_error& error) {
        // Checks only that some message is present, not its wording.
        EXPECT_NE(std::string(error.what()), "");
    }
}

// The standard engine recurses once per character and overflows a thread's stack long before
// the driver's maximum; these run on a 256 KiB stack.
TEST(WideRegex, TextsOfTheDriversMaximumLengthAreMatchedOnASmallStack)
{
    const std::wstring filler(DriverMaximum, L'a');
    const std::wstring serviceKey = L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService";
    // The patterns constructed in this lambda are compiled on the small stack as well, not just
    // matched there.
    RunOnSmallStack([&] {
        const auto& own = Tervalis::GetServiceKeyRegex();
        // The key itself is present, but a whole-text match must fail because of the long tail
        // after it.
        EXPECT_FALSE(own.Matches((serviceKey + L"\\" + filler).substr(0, DriverMaximum)));
        // 26 characters before the filler, 32687 of filler and 42 after it make 32755, just under
        // the maximum.
        EXPECT_TRUE(own.Matches(L"HKEY_LOCAL_MACHINE\\SYSTEM\\" + filler.substr(0, DriverMaximum - 80) +
                                L"ControlSet\\Services\\MorvaneTervalisService"));

        const WideRegex vendorPath(L"C:\\\\Data\\\\(.*)\\.log", WideRegex::Case::Sensitive);
        // 8 + 32755 + 4 gives exactly 32767 characters, with the required ending at the very end.
        EXPECT_TRUE(vendorPath.FoundIn(L"C:\\Data\\" + filler.substr(0, DriverMaximum - 12) + L".log"));
        // Same length without ".log": the search has to give up after running through the whole
        // text, which is the costly case for a backtracking engine.
        EXPECT_FALSE(vendorPath.FoundIn(L"C:\\Data\\" + filler.substr(0, DriverMaximum - 8)));

        const WideRegex image(L".*\\\\notepad\\.exe", WideRegex::Case::Ignored);
        // 3 + 32752 + 12 is again 32767, and the leading ".*" has to cover nearly all of it.
        EXPECT_TRUE(image.Matches(L"C:\\" + filler.substr(0, DriverMaximum - 15) + L"\\NOTEPAD.EXE"));

        const WideRegex userFolder(LR"(\b([a-zA-Z]:\\Users\\)[^\\]*)", WideRegex::Case::Sensitive);
        // The folder name alone is 32767 characters long, so the text is 9 over the maximum, and
        // all of the name collapses to "xxxx".
        EXPECT_EQ(userFolder.Replace(L"C:\\Users\\" + filler, L"$1xxxx"), L"C:\\Users\\xxxx");
    });
}

}  // namespace
}  // namespace Morvane::Dravik::Common::Matching
